/*
 * Checks the binary encoding from both sides: helpers append values to a byte buffer, and a cursor
 * over that buffer reads them back in the same order. Reads return a result that holds either a
 * value or a ReadError, so the tests check ok() before using either one. Where a test ends with
 * at_end(), it also proves that the reader consumed exactly what was written.
 */
#include "crdt/encoding.h"

#include <gtest/gtest.h>

#include <limits>

namespace crdt {
namespace {

TEST(VarUint, WritesShortestFormAndReadsItBack) {
  struct Case {
    uint64_t value;
    Bytes bytes;
  };
  // Each byte carries seven bits, lowest group first, with the high bit set while more follow. 300
  // is 2 * 128 + 44, so it becomes 44 | 0x80 = 0xAC, then 0x02. The 64-bit maximum fills nine
  // groups (63 bits) and leaves one bit for the tenth byte.
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {300, {0xAC, 0x02}},
      {std::numeric_limits<uint32_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {std::numeric_limits<uint64_t>::max(),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    Bytes out;
    put_var_uint(out, c.value);
    EXPECT_EQ(out, c.bytes) << c.value;
    ByteCursor cur(out);
    auto read = read_var_u64(cur);
    ASSERT_TRUE(read.ok()) << c.value;
    EXPECT_EQ(*read, c.value);
    EXPECT_TRUE(cur.at_end());
  }
}

TEST(VarUint, ThirtyTwoBitReaderDropsHighBits) {
  // 2^35 + 5: the fifth byte contributes only its low four bits to a 32-bit read.
  Bytes out;
  put_var_uint(out, (uint64_t{1} << 35) + 5);
  ByteCursor cur(out);
  auto read = read_var_u32(cur);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, 5u);
  // The value takes six bytes; the last adds nothing to the result but must still be consumed, or
  // the next read would start inside this number.
  EXPECT_TRUE(cur.at_end());
}

TEST(VarUint, MalformedInput) {
  struct Case {
    const char* name;
    Bytes bytes;
    ReadError error;
  };
  const Case cases[] = {
      {"eleven continuation bytes", Bytes(11, 0x80), ReadError::invalid_var_int()},
      {"empty", {}, ReadError::end_of_buffer(1)},
      {"ends inside", {0x80, 0x80}, ReadError::end_of_buffer(1)},
  };
  for (const auto& c : cases) {
    // Reading advances a cursor, so each width needs its own to start from the first byte.
    ByteCursor a(c.bytes), b(c.bytes);
    auto r64 = read_var_u64(a);
    auto r32 = read_var_u32(b);
    ASSERT_FALSE(r64.ok()) << c.name;
    ASSERT_FALSE(r32.ok()) << c.name;
    EXPECT_EQ(r64.error(), c.error) << c.name;
    EXPECT_EQ(r32.error(), c.error) << c.name;
  }
  // Ten continuation bytes and a terminator are over-long but within the limit.
  Bytes overlong(10, 0x80);
  overlong.push_back(0x00);
  ByteCursor cur(overlong);
  EXPECT_TRUE(read_var_u64(cur).ok());
}

TEST(TextAndBytes, RoundTripAndShortInput) {
  Bytes out;
  put_text(out, "héllo");
  put_bytes(out, Bytes{1, 2, 3});
  // The mask itself as client has every permitted bit set, so reading must return it unchanged.
  put_id(out, ID{kClientIdMask, 77});
  ByteCursor cur(out);
  auto text = take_text(cur);
  auto bytes = take_bytes(cur);
  auto id = take_id(cur);
  ASSERT_TRUE(text.ok() && bytes.ok() && id.ok());
  EXPECT_EQ(*text, "héllo");
  EXPECT_EQ(Bytes(bytes->begin(), bytes->end()), (Bytes{1, 2, 3}));
  EXPECT_EQ(*id, (ID{kClientIdMask, 77}));
  EXPECT_TRUE(cur.at_end());

  // A text declaring 5 bytes with 3 left names the whole declared length.
  Bytes short_text{5, 'a', 'b', 'c'};
  ByteCursor sc(short_text);
  auto failed = take_text(sc);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), ReadError::end_of_buffer(5));
}

TEST(Id, ClientKeepsOnlyLow53Bits) {
  Bytes out;
  // Bit 60 lies above the 53 kept bits, so only 42 remains. The client is written first, then the
  // second number of the ID.
  put_var_uint(out, (uint64_t{1} << 60) | 42);  // a peer's wider value
  put_var_uint(out, 9);
  ByteCursor cur(out);
  auto id = take_id(cur);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, (ID{42, 9}));
}

TEST(ReadErrorMessage, EveryVariant) {
  struct Case {
    ReadError error;
    const char* message;
  };
  const Case cases[] = {
      {ReadError::invalid_var_int(), "failed to decode variable length integer"},
      {ReadError::end_of_buffer(1),
       "while trying to read more data (expected: 1 bytes), an unexpected end of buffer was "
       "reached"},
      {ReadError::unexpected_value(), "while reading, an unexpected value was found"},
      {ReadError::not_enough_memory("capacity overflow"),
       "failed to allocate memory: capacity overflow"},
      {ReadError::invalid_json("expected value at line 1 column 1"),
       "JSON parsing error: expected value at line 1 column 1"},
      {ReadError::type_mismatch("Doc"), "couldn't deserialize to target type of Doc"},
      {ReadError::custom("anything at all"), "anything at all"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_error_message(c.error), c.message);
}

}  // namespace
}  // namespace crdt
