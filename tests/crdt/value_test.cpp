/*
 * Checks how a DocValue is written to bytes, read back, compared and printed, and how DocOptions
 * turn into such a value. The binary tests go through two helpers: encode() starts an empty buffer
 * for write_value(), and decode() puts a cursor over the bytes for read_value() and can report how
 * many bytes stay unread. Writing and reading have separate tables of literal bytes, so a mistake
 * made alike on both sides cannot cancel itself out in a round trip. The remaining tests build
 * values directly and look at equality, shared payloads, map order and text. No test keeps state
 * for another, so they can run in any order.
 */
#include "crdt/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace crdt {
namespace {

using V = DocValue;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

Bytes encode(const DocValue& value) {
  Bytes out;
  write_value(out, value);
  return out;
}

// The cursor starts at the tag byte. `left` is filled in whether or not the read succeeded, so a
// caller that wants to know about success has to look at the result itself.
ReadResult<DocValue> decode(const Bytes& bytes, size_t* left = nullptr) {
  ByteCursor cur(bytes);
  auto value = read_value(cur);
  if (left) *left = cur.remaining();
  return value;
}

DocValue map_of(std::vector<std::pair<std::string, DocValue>> entries) {
  return DocValue::map(std::move(entries));
}

// Builds exactly `depth` arrays inside each other: every outer one is the tag 117 with a count of
// 1, and the innermost is 117 with a count of 0. A depth of 3 gives 117 1 117 1 117 0. The depth
// must be at least 1, since the innermost array is written regardless.
Bytes nested_arrays(int depth) {
  Bytes out;
  for (int i = 0; i < depth - 1; ++i)
    out.insert(out.end(), {117, 1});
  out.insert(out.end(), {117, 0});
  return out;
}

TEST(BinaryValue, WritesEachKind) {
  struct Case {
    const char* name;
    DocValue value;
    Bytes bytes;
  };
  // A Number takes the shortest of three forms that holds it: 125 for an integer, 124 for
  // binary32, 123 for binary64. In the integer form the first byte has a continuation bit 0x80, a
  // sign bit 0x40 and six bits of magnitude; later bytes add seven bits each, low bits first. So
  // -5 is 0x40 | 5 = 0x45, and 8191 = 63 + 127 * 64 is BF 7F. Integers stop at 2^53 - 1, so 2^53
  // goes out as binary32. Fixed-width forms are big-endian, and a string's length counts bytes:
  // "hé" has 3.
  const Case cases[] = {
      {"5", V::number(5), {125, 0x05}},
      {"-5", V::number(-5), {125, 0x45}},
      {"64", V::number(64), {125, 0x80, 0x01}},
      {"-64", V::number(-64), {125, 0xC0, 0x01}},
      {"63 in one byte", V::number(63), {125, 0x3F}},
      {"8191 in two bytes", V::number(8191), {125, 0xBF, 0x7F}},
      {"8192 in three bytes", V::number(8192), {125, 0x80, 0x80, 0x01}},
      {"2^53 - 1",
       V::number(9007199254740991.0),
       {125, 0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x1F}},
      {"2^53 fits binary32", V::number(9007199254740992.0), {124, 0x5A, 0x00, 0x00, 0x00}},
      {"0.5", V::number(0.5), {124, 0x3F, 0x00, 0x00, 0x00}},
      {"0.1", V::number(0.1), {123, 0x3F, 0xB9, 0x99, 0x99, 0x99, 0x99, 0x99, 0x9A}},
      {"-0 loses its sign", V::number(-0.0), {125, 0x00}},
      {"infinity", V::number(kInf), {124, 0x7F, 0x80, 0x00, 0x00}},
      {"-infinity", V::number(-kInf), {124, 0xFF, 0x80, 0x00, 0x00}},
      {"NaN", V::number(kNaN), {123, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0}},
      {"beyond binary32", V::number(1e300), {123, 0x7E, 0x37, 0xE4, 0x3C, 0x88, 0x00, 0x75, 0x9C}},
      {"null", V::null(), {126}},
      {"undefined", V::undefined(), {127}},
      {"true", V::boolean(true), {120}},
      {"false", V::boolean(false), {121}},
      {"BigInt 1", V::big_int(1), {122, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"BigInt -2", V::big_int(-2), {122, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
      {"string", V::string("h\xC3\xA9"), {119, 3, 'h', 0xC3, 0xA9}},
      {"buffer", V::buffer({0, 1, 255}), {116, 3, 0, 1, 255}},
      {"empty array", V::array({}), {117, 0x00}},
      {"empty map", map_of({}), {118, 0x00}},
      {"array", V::array({V::number(1), V::string("a")}), {117, 2, 125, 1, 119, 1, 'a'}},
      {"map",
       map_of({{"a", V::number(1)}, {"b", V::null()}}),
       {118, 2, 1, 'a', 125, 1, 1, 'b', 126}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(encode(c.value), c.bytes) << c.name;
}

TEST(BinaryValue, ReadsBackWhatItWrote) {
  const DocValue values[] = {
      V::number(5),
      V::number(-64),
      V::number(9007199254740991.0),
      V::number(0.5),
      V::number(0.1),
      V::number(-1e300),
      V::number(kInf),
      V::big_int(std::numeric_limits<int64_t>::min()),
      V::null(),
      V::undefined(),
      V::boolean(false),
      V::string(""),
      V::string("\xFF\xFE not UTF-8 is kept"),
      V::buffer({}),
      V::buffer({9, 8, 7}),
      map_of({{"list", V::array({V::number(1), map_of({{"x", V::undefined()}})})},
              {"", V::boolean(true)}}),
  };
  for (const auto& value : values) {
    Bytes bytes = encode(value);
    // Starts at a value no complete read leaves behind, so the zero expected below must have come
    // from decode().
    size_t left = 99;
    auto read = decode(bytes, &left);
    ASSERT_TRUE(read.ok()) << value_text(value);
    EXPECT_EQ(*read, value) << value_text(value);
    EXPECT_EQ(left, 0u);
  }

  // NaN is unequal to itself, so it cannot stand in the table above and is checked by kind and
  // isnan().
  auto nan = decode(encode(V::number(kNaN)));
  ASSERT_TRUE(nan.ok());
  EXPECT_TRUE(nan->is(DocValue::Kind::Number) && std::isnan(nan->as_number()));
  // Equality treats 0 and -0 as the same, so only signbit() shows that the sign was dropped on the
  // way.
  auto zero = decode(encode(V::number(-0.0)));
  ASSERT_TRUE(zero.ok());
  EXPECT_FALSE(std::signbit(zero->as_number()));
}

TEST(BinaryValue, ReadsFormsNoWriterMakes) {
  struct Case {
    const char* name;
    Bytes bytes;
    DocValue value;
  };
  // The reader accepts more than the writer produces, and these rows fix what each such form
  // means. 85 80 00 is 5 followed by two groups of zero bits, which add nothing. The eleven-byte
  // row is 1 padded the same way, up to the longest integer that is still read. A repeated key
  // does not fail: the later value replaces the earlier one.
  const Case cases[] = {
      {"binary32 is widened", {124, 0x3F, 0xC0, 0x00, 0x00}, V::number(1.5)},
      {"binary64 holding an integer", {123, 0x40, 0x14, 0, 0, 0, 0, 0, 0}, V::number(5)},
      {"over-long integer", {125, 0x85, 0x80, 0x00}, V::number(5)},
      {"negative zero integer", {125, 0x40}, V::number(0)},
      {"integer of eleven bytes",
       {125, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
       V::number(1)},
      {"repeated map key keeps the later value",
       {118, 2, 1, 'a', 125, 1, 1, 'a', 125, 2},
       map_of({{"a", V::number(2)}})},
  };
  for (const auto& c : cases) {
    auto read = decode(c.bytes);
    ASSERT_TRUE(read.ok()) << c.name << ": " << read_error_message(read.error());
    EXPECT_EQ(*read, c.value) << c.name;
  }
}

TEST(BinaryValue, LeavesTrailingBytesToTheCaller) {
  Bytes bytes = {125, 0x05, 0xAA, 0xBB};
  size_t left = 0;
  auto read = decode(bytes, &left);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, V::number(5));
  // Bytes after the value are no error, so several values can be read in turn from one buffer; a
  // caller that expects just one has to check the remainder itself.
  EXPECT_EQ(left, 2u);
}

TEST(BinaryValue, MalformedInput) {
  // All eleven bytes have the continuation bit set, so the integer asks for a twelfth. The input
  // ends there too, yet the expected error is the invalid integer: the length limit is tested
  // before the next byte is fetched.
  Bytes eleven_continued = {125};
  eleven_continued.insert(eleven_continued.end(), 11, 0x80);
  Bytes huge_map = {118};
  put_var_uint(huge_map, uint64_t{1} << 40);
  Bytes huge_array = {117};
  put_var_uint(huge_array, std::numeric_limits<uint64_t>::max());

  struct Case {
    const char* name;
    Bytes bytes;
    ReadError error;
  };
  // The number in end_of_buffer is the size of the read that failed, not the shortfall: a string
  // of 5 with 2 bytes present reports 5. An array or map count is first held against the bytes
  // left, as an entry takes at least one. {117, 3, 126, 126} therefore fails with 3 at once, while
  // {117, 2, 119, 0} passes that check, reads an empty string and fails with 1 at the missing
  // second tag.
  const Case cases[] = {
      {"no tag", {}, ReadError::end_of_buffer(1)},
      {"tag below the range", {115}, ReadError::unexpected_value()},
      {"tag above the range", {128}, ReadError::unexpected_value()},
      {"tag 255", {255}, ReadError::unexpected_value()},
      {"short BigInt", {122, 1, 2, 3}, ReadError::end_of_buffer(8)},
      {"short binary64", {123}, ReadError::end_of_buffer(8)},
      {"short binary32", {124, 0x3F}, ReadError::end_of_buffer(4)},
      {"integer cut short", {125, 0x80}, ReadError::end_of_buffer(1)},
      {"integer without its first byte", {125}, ReadError::end_of_buffer(1)},
      {"integer of more than eleven bytes", eleven_continued, ReadError::invalid_var_int()},
      {"short string", {119, 5, 'a', 'b'}, ReadError::end_of_buffer(5)},
      {"short buffer", {116, 3, 1}, ReadError::end_of_buffer(3)},
      {"short map key", {118, 1, 4, 'a'}, ReadError::end_of_buffer(4)},
      {"missing element", {117, 2, 119, 0}, ReadError::end_of_buffer(1)},
      {"bad element", {117, 2, 126, 7}, ReadError::unexpected_value()},
      {"array count beyond the input", {117, 3, 126, 126}, ReadError::end_of_buffer(3)},
      {"map count beyond the input", {118, 3, 0, 126}, ReadError::end_of_buffer(3)},
      // Counts that cannot be backed by the input fail before anything is reserved.
      {"map count of 2^40", huge_map, ReadError::end_of_buffer(uint64_t{1} << 40)},
      {"array count of 2^64 - 1", huge_array,
       ReadError::end_of_buffer(std::numeric_limits<uint64_t>::max())},
  };
  for (const auto& c : cases) {
    auto read = decode(c.bytes);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.error(), c.error) << c.name << ": " << read_error_message(read.error());
  }
}

TEST(BinaryValue, NestingIsLimitedTo127Levels) {
  // The limit counts containers, and both sides of it are tested: 127 arrays are read, one more is
  // refused.
  EXPECT_TRUE(decode(nested_arrays(127)).ok());
  auto deep = decode(nested_arrays(128));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(read_error_message(deep.error()), "recursion limit exceeded");

  // Maps count the same way, and deep garbage fails cleanly instead of exhausting the stack.
  Bytes maps;
  // Each round opens a map with one entry under an empty key, and the null pushed afterwards is
  // the innermost value. 127 maps around a plain value still pass, so the plain value does not
  // count as a level.
  for (int i = 0; i < 127; ++i)
    maps.insert(maps.end(), {118, 1, 0});
  maps.push_back(126);
  EXPECT_TRUE(decode(maps).ok());
  // Read in pairs, these bytes are an array tag and a count of 117. The megabyte that follows
  // covers such counts, so the count check does not end the read and the depth limit has to.
  Bytes endless(1 << 20, 117);
  auto garbage = decode(endless);
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error(), ReadError::custom("recursion limit exceeded"));
}

TEST(DocValue, Equality) {
  struct Case {
    const char* name;
    DocValue a, b;
    bool equal;
  };
  const Case cases[] = {
      {"NaN equals nothing", V::number(kNaN), V::number(kNaN), false},
      {"zero equals negative zero", V::number(0.0), V::number(-0.0), true},
      {"Number and BigInt differ", V::number(1), V::big_int(1), false},
      {"Null and Undefined differ", V::null(), V::undefined(), false},
      {"String and Buffer differ", V::string("a"), V::buffer({'a'}), false},
      {"map order does not matter", map_of({{"a", V::number(1)}, {"b", V::number(2)}}),
       map_of({{"b", V::number(2)}, {"a", V::number(1)}}), true},
      {"map values compared", map_of({{"a", V::number(1)}}), map_of({{"a", V::number(2)}}), false},
      {"map keys compared", map_of({{"a", V::null()}}), map_of({{"b", V::null()}}), false},
      {"array order matters", V::array({V::number(1), V::number(2)}),
       V::array({V::number(2), V::number(1)}), false},
      {"array lengths", V::array({V::null()}), V::array({V::null(), V::null()}), false},
      {"buffers by bytes", V::buffer({1, 2}), V::buffer({1, 2}), true},
  };
  for (const auto& c : cases) {
    // Both directions are compared because the two operands may differ in length or key order,
    // where a one-sided comparison could pass one way and fail the other.
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
    EXPECT_EQ(c.b == c.a, c.equal) << c.name;
  }
}

TEST(DocValue, CopiesShareTheirPayload) {
  DocValue text = V::string("a text long enough to live on the heap");
  DocValue copy = text;
  // Equal addresses show that both values read the same bytes; comparing the contents would also
  // accept a separate copy.
  EXPECT_EQ(copy.as_string().data(), text.as_string().data());
  DocValue list = V::array({text});
  EXPECT_EQ(list.as_array()[0].as_string().data(), text.as_string().data());
}

TEST(DocValue, MapKeysAreUniqueAndKeepTheirFirstPlace) {
  // Repeated keys go in deliberately. "z" arrives as 1 and then 3, "a" as 2 and then 5; each keeps
  // the position of its first arrival and the value of its last.
  DocValue m = map_of({{"z", V::number(1)},
                       {"a", V::number(2)},
                       {"z", V::number(3)},
                       {"m", V::number(4)},
                       {"a", V::number(5)}});
  const ValueMap& map = m.as_map();
  ASSERT_EQ(map.size(), 3u);
  std::string order;
  for (const auto& entry : map)
    order += entry.key + "=" + value_text(entry.value) + " ";
  EXPECT_EQ(order, "z=3 a=5 m=4 ");
  ASSERT_NE(map.find("m"), nullptr);
  EXPECT_EQ(*map.find("m"), V::number(4));
  EXPECT_EQ(map.find("q"), nullptr);
  EXPECT_EQ(map.find(""), nullptr);
}

TEST(ValueText, Forms) {
  struct Case {
    DocValue value;
    const char* text;
  };
  // The text is for people and cannot be parsed back: strings are unquoted even inside arrays, and
  // Number 1 looks like BigInt 1. Unlike the binary form it keeps the sign of -0. Numbers are
  // written without an exponent, with just enough digits to identify the double and zeros after
  // them, so 2^63 ends in 6000 rather than 5808. The BigInt row is -(2^53 + 1), which a double
  // could not hold.
  const Case cases[] = {
      {V::null(), "null"},
      {V::undefined(), "undefined"},
      {V::boolean(true), "true"},
      {V::boolean(false), "false"},
      {V::number(1), "1"},
      {V::number(1.5), "1.5"},
      {V::number(-0.0), "-0"},
      {V::number(-2.25), "-2.25"},
      {V::number(1e21), "1000000000000000000000"},
      {V::number(1e-7), "0.0000001"},
      {V::number(9223372036854775808.0), "9223372036854776000"},
      {V::number(0.1), "0.1"},
      {V::number(kNaN), "NaN"},
      {V::number(kInf), "inf"},
      {V::number(-kInf), "-inf"},
      {V::big_int(-9007199254740993), "-9007199254740993"},
      {V::string("say \"hi\"\n"), "say \"hi\"\n"},
      {V::buffer({0, 1, 255}), "0x0001ff"},
      {V::buffer({}), "0x"},
      {V::array({}), "[]"},
      {map_of({}), "{}"},
      {V::array({V::number(1), V::string("a"), V::array({V::boolean(true)})}), "[1, a, [true]]"},
      {map_of({{"a", V::number(1)}, {"b", V::array({V::string("x")})}}), "{a: 1, b: [x]}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(value_text(c.value), c.text);
}

TEST(OptionsToValue, DefaultAndSetOptions) {
  DocOptions defaults;
  // Comparing text also fixes the order of the keys, which map equality ignores. An unset
  // collection id leaves its key out altogether.
  EXPECT_EQ(value_text(options_to_value(defaults)),
            "{gc: true, encoding: 1, autoLoad: false, shouldLoad: true}");
  // The text "1" fits a Number as well as a BigInt, so the kind is checked separately.
  EXPECT_TRUE(options_to_value(defaults).as_map().find("encoding")->is(DocValue::Kind::BigInt));

  DocOptions set;
  set.collection_id = "team";
  set.offset_kind = OffsetKind::Utf16;
  set.skip_gc = true;
  set.auto_load = true;
  set.should_load = false;
  DocValue value = options_to_value(set);
  // "gc" is the opposite of skip_gc, and Utf16 offsets are encoded as 0.
  EXPECT_EQ(value, map_of({{"gc", V::boolean(false)},
                           {"collectionId", V::string("team")},
                           {"encoding", V::big_int(0)},
                           {"autoLoad", V::boolean(true)},
                           {"shouldLoad", V::boolean(false)}}));
}

}  // namespace
}  // namespace crdt
