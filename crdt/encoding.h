// Bytes with a read position, and the primitives every binary form of the engine is built from:
// variable-length unsigned integers, texts, byte runs and IDs. Readers fail with a ReadError and
// hand back nothing partial; writers append to the caller's buffer and cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/ids.h"
#include "crdt/result.h"

namespace crdt {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

struct ReadError {
  // Declaration order is part of the contract: it is the order peers and logs know them by.
  enum class Kind : uint8_t {
    InvalidVarInt,
    EndOfBuffer,
    UnexpectedValue,
    NotEnoughMemory,
    InvalidJSON,
    TypeMismatch,
    Custom,
  };

  Kind kind = Kind::UnexpectedValue;
  // EndOfBuffer: how many bytes the failing step needed.
  uint64_t expected = 0;
  // NotEnoughMemory: the allocation failure's text; InvalidJSON: the JSON reader's message;
  // TypeMismatch: the target type's name; Custom: the message itself.
  std::string detail;

  static ReadError invalid_var_int() { return {Kind::InvalidVarInt, 0, {}}; }
  static ReadError end_of_buffer(uint64_t needed) { return {Kind::EndOfBuffer, needed, {}}; }
  static ReadError unexpected_value() { return {Kind::UnexpectedValue, 0, {}}; }
  static ReadError not_enough_memory(std::string why) {
    return {Kind::NotEnoughMemory, 0, std::move(why)};
  }
  static ReadError invalid_json(std::string why) { return {Kind::InvalidJSON, 0, std::move(why)}; }
  static ReadError type_mismatch(std::string type) {
    return {Kind::TypeMismatch, 0, std::move(type)};
  }
  static ReadError custom(std::string text) { return {Kind::Custom, 0, std::move(text)}; }

  friend bool operator==(const ReadError&, const ReadError&) = default;
};

std::string read_error_message(const ReadError& error);

template <typename T>
using ReadResult = Result<T, ReadError>;

class ByteCursor {
 public:
  ByteCursor() = default;
  explicit ByteCursor(ByteView bytes) : bytes_(bytes) {}
  ByteCursor(const uint8_t* data, size_t size) : bytes_(data, size) {}

  size_t position() const { return pos_; }
  size_t remaining() const { return bytes_.size() - pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }
  ByteView rest() const { return bytes_.subspan(pos_); }
  ByteView all() const { return bytes_; }

  // A var uint read without building a result, for the hot paths: false when the bytes end
  // first or the 11th byte still continues; then nothing is taken, and reading again through
  // read_var_u64 or read_var_u32 gives the error. Bits above 64 are dropped.
  bool try_var_u64(uint64_t* out) {
    uint64_t value = 0;
    const size_t end = bytes_.size() - pos_ < 11 ? bytes_.size() : pos_ + 11;
    unsigned shift = 0;
    for (size_t i = pos_; i < end; ++i, shift += 7) {
      const uint8_t b = bytes_[i];
      if (shift < 64) value |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) {
        pos_ = i + 1;
        *out = value;
        return true;
      }
    }
    return false;
  }

  ReadResult<uint8_t> read_u8() {
    if (pos_ >= bytes_.size()) return Err{ReadError::end_of_buffer(1)};
    return bytes_[pos_++];
  }

  // Exactly n bytes, or EndOfBuffer naming n (the whole request, not the shortfall).
  ReadResult<ByteView> read_exact(uint64_t n) {
    if (n > remaining()) return Err{ReadError::end_of_buffer(n)};
    ByteView out = bytes_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }

 private:
  ByteView bytes_;
  size_t pos_ = 0;
};

// Shortest form: 7-bit groups, least significant first, 0x80 on every byte but the last.
// Numbers below 0x80 (most of an update's lengths, kinds and small clocks) take the inline path.
void put_long_var_uint(Bytes& out, uint64_t value);
inline void put_var_uint(Bytes& out, uint64_t value) {
  if (value < 0x80) {
    out.push_back(static_cast<uint8_t>(value));
  } else {
    put_long_var_uint(out, value);
  }
}

// The same form written at `at`, which has room for 10 bytes; returns the end. For a writer that
// gathers a few numbers and appends them at once.
inline uint8_t* write_var_uint(uint8_t* at, uint64_t value) {
  while (value >= 0x80) {
    *at++ = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  *at++ = static_cast<uint8_t>(value);
  return at;
}

// At most 11 bytes are taken; bits beyond the reader's width are dropped.
ReadResult<uint64_t> read_var_u64(ByteCursor& cur);
ReadResult<uint32_t> read_var_u32(ByteCursor& cur);

// Length-prefixed UTF-8 text. The reader hands out the bytes as they stand (a view into the
// cursor's buffer); whoever keeps them as a string decides how to treat invalid UTF-8.
void put_text(Bytes& out, std::string_view text);
ReadResult<std::string_view> take_text(ByteCursor& cur);

// Length-prefixed byte run; the reader's result is a view into the cursor's buffer.
void put_bytes(Bytes& out, ByteView bytes);
ReadResult<ByteView> take_bytes(ByteCursor& cur);

// Client (low 53 bits) then clock.
void put_id(Bytes& out, const ID& id);
// put_id's form written at `at`, which has room for 13 bytes (a client has 53 bits, a clock 32);
// returns the end.
inline uint8_t* write_id(uint8_t* at, const ID& id) {
  return write_var_uint(write_var_uint(at, id.client & kClientIdMask), id.clock);
}
ReadResult<ID> take_id(ByteCursor& cur);

}  // namespace crdt
