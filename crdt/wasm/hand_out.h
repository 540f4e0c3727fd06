// Handing results across the C ABI: the caller gets a malloc'd buffer it frees itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace crdt_wasm {

// Copies `bytes` into a buffer from malloc that the caller frees, and reports it through the
// out-parameters; `status` is handed back so call sites read as one statement.
inline int hand_out(const void* bytes, size_t len, uint8_t** out, size_t* out_len, int status) {
  auto* buffer = static_cast<uint8_t*>(std::malloc(len == 0 ? 1 : len));
  if (buffer == nullptr) std::abort();
  if (len != 0) std::memcpy(buffer, bytes, len);
  *out = buffer;
  *out_len = len;
  return status;
}

inline int hand_out_text(std::string_view text, uint8_t** out, size_t* out_len, int status) {
  return hand_out(text.data(), text.size(), out, out_len, status);
}

}  // namespace crdt_wasm
