// The engine's C ABI for JavaScript: plain functions, bytes through the wasm heap. The TypeScript
// wrapper owns every pointer it passes in and frees what it is handed back.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crdt/encoding.h"

extern "C" {

// Reads one var uint from [data, data + len). Returns the value as a double (exact below 2^53),
// or -1 when the bytes do not hold one.
EMSCRIPTEN_KEEPALIVE double crdt_read_var_uint(const uint8_t* data, size_t len) {
  crdt::ByteCursor cur(data, len);
  auto value = crdt::read_var_u64(cur);
  return value.ok() ? static_cast<double>(*value) : -1.0;
}

}  // extern "C"
