#include "crdt/encoding.h"

#include <fmt/format.h>

namespace crdt {

std::string read_error_message(const ReadError& error) {
  switch (error.kind) {
    case ReadError::Kind::InvalidVarInt:
      return "failed to decode variable length integer";
    case ReadError::Kind::EndOfBuffer:
      return fmt::format(
          "while trying to read more data (expected: {} bytes), an unexpected end of buffer was "
          "reached",
          error.expected);
    case ReadError::Kind::UnexpectedValue:
      return "while reading, an unexpected value was found";
    case ReadError::Kind::NotEnoughMemory:
      return fmt::format("failed to allocate memory: {}", error.detail);
    case ReadError::Kind::InvalidJSON:
      return fmt::format("JSON parsing error: {}", error.detail);
    case ReadError::Kind::TypeMismatch:
      return fmt::format("couldn't deserialize to target type of {}", error.detail);
    case ReadError::Kind::Custom:
      return error.detail;
  }
  return {};
}

void put_long_var_uint(Bytes& out, uint64_t value) {
  // Byte by byte: for the two to five bytes of a clock or a length, a capacity check per byte
  // costs less than a range insert (measured on the concurrent replay's encoding).
  while (value >= 0x80) {
    out.push_back(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value));
}

namespace {

// Longer inputs than any writer makes are tolerated up to this many bytes; beyond it the value
// is garbage and the read fails.
constexpr int kMaxVarIntBytes = 11;

template <typename T>
ReadResult<T> read_var(ByteCursor& cur) {
  constexpr unsigned kWidth = sizeof(T) * 8;
  T value = 0;
  for (int i = 0; i < kMaxVarIntBytes; ++i) {
    auto byte = cur.read_u8();
    if (!byte.ok()) return Err{ReadError::end_of_buffer(1)};
    unsigned shift = 7u * static_cast<unsigned>(i);
    if (shift < kWidth) value |= static_cast<T>(static_cast<T>(*byte & 0x7F) << shift);
    if ((*byte & 0x80) == 0) return value;
  }
  return Err{ReadError::invalid_var_int()};
}

}  // namespace

ReadResult<uint64_t> read_var_u64(ByteCursor& cur) {
  uint64_t value;
  if (cur.try_var_u64(&value)) return value;
  return read_var<uint64_t>(cur);
}

ReadResult<uint32_t> read_var_u32(ByteCursor& cur) {
  uint64_t value;
  if (cur.try_var_u64(&value)) return static_cast<uint32_t>(value);  // higher bits dropped
  return read_var<uint32_t>(cur);
}

void put_text(Bytes& out, std::string_view text) {
  put_var_uint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

ReadResult<std::string_view> take_text(ByteCursor& cur) {
  PAVLET_TRY_ASSIGN(ByteView bytes, take_bytes(cur));
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void put_bytes(Bytes& out, ByteView bytes) {
  put_var_uint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

ReadResult<ByteView> take_bytes(ByteCursor& cur) {
  PAVLET_TRY_ASSIGN(uint32_t len, read_var_u32(cur));
  return cur.read_exact(len);
}

void put_id(Bytes& out, const ID& id) {
  put_var_uint(out, id.client & kClientIdMask);
  put_var_uint(out, id.clock);
}

ReadResult<ID> take_id(ByteCursor& cur) {
  PAVLET_TRY_ASSIGN(uint64_t client, read_var_u64(cur));
  PAVLET_TRY_ASSIGN(uint32_t clock, read_var_u32(cur));
  return ID{client & kClientIdMask, clock};
}

}  // namespace crdt
