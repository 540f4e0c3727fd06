// The engine's C ABI for JavaScript: plain functions, bytes through the wasm heap. The TypeScript
// wrapper owns every pointer it passes in and frees what it is handed back.
#include <emscripten/emscripten.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "crdt/encoding.h"
#include "crdt/json.h"
#include "crdt/update.h"
#include "crdt/value.h"
#include "crdt/wasm/hand_out.h"

namespace {

using crdt_wasm::hand_out;
using crdt_wasm::hand_out_text;

// A whole buffer as exactly one binary value: bytes after it are an error here, since nobody
// else is there to take them.
crdt::ReadResult<crdt::DocValue> read_whole_value(const uint8_t* data, size_t len) {
  crdt::ByteCursor cur(data, len);
  PAVLET_TRY_ASSIGN(crdt::DocValue value, crdt::read_value(cur));
  if (!cur.at_end()) {
    return crdt::Err{
        crdt::ReadError::custom(std::to_string(cur.remaining()) + " bytes left after the value")};
  }
  return value;
}

}  // namespace

extern "C" {

// Reads one var uint from [data, data + len). Returns the value as a double (exact below 2^53),
// or -1 when the bytes do not hold one.
EMSCRIPTEN_KEEPALIVE double crdt_read_var_uint(const uint8_t* data, size_t len) {
  crdt::ByteCursor cur(data, len);
  auto value = crdt::read_var_u64(cur);
  return value.ok() ? static_cast<double>(*value) : -1.0;
}

// The functions below answer 0 and hand out the result, or 1 and hand out the error's text
// (UTF-8). Either way *out is a malloc'd buffer of *out_len bytes that the caller frees.

// JSON text -> binary value form.
EMSCRIPTEN_KEEPALIVE int crdt_value_from_json(const uint8_t* json, size_t len, uint8_t** out,
                                              size_t* out_len) {
  auto value = crdt::parse_json_text(crdt::ByteView(json, len));
  if (!value.ok()) {
    return hand_out_text(crdt::read_error_message(
                             crdt::ReadError::invalid_json(crdt::json_error_text(value.error()))),
                         out, out_len, 1);
  }
  crdt::Bytes bytes;
  crdt::write_value(bytes, *value);
  return hand_out(bytes.data(), bytes.size(), out, out_len, 0);
}

// Binary value form -> compact JSON text.
EMSCRIPTEN_KEEPALIVE int crdt_value_to_json(const uint8_t* data, size_t len, uint8_t** out,
                                            size_t* out_len) {
  auto value = read_whole_value(data, len);
  if (!value.ok()) return hand_out_text(crdt::read_error_message(value.error()), out, out_len, 1);
  crdt::Bytes json;
  crdt::write_json_text(json, *value);
  return hand_out(json.data(), json.size(), out, out_len, 0);
}

// Binary value form -> text form.
EMSCRIPTEN_KEEPALIVE int crdt_value_to_text(const uint8_t* data, size_t len, uint8_t** out,
                                            size_t* out_len) {
  auto value = read_whole_value(data, len);
  if (!value.ok()) return hand_out_text(crdt::read_error_message(value.error()), out, out_len, 1);
  return hand_out_text(crdt::value_text(*value), out, out_len, 0);
}

// A v1 update -> the same update as this engine writes it (its writers highest first, overlaps
// trimmed, invalid UTF-8 repaired).
EMSCRIPTEN_KEEPALIVE int crdt_update_reencode(const uint8_t* data, size_t len, uint8_t** out,
                                              size_t* out_len) {
  auto update = crdt::decode_update_v1(crdt::ByteView(data, len));
  if (!update.ok()) return hand_out_text(crdt::read_error_message(update.error()), out, out_len, 1);
  crdt::Bytes bytes = crdt::encode_update_v1(*update);
  return hand_out(bytes.data(), bytes.size(), out, out_len, 0);
}

}  // extern "C"
