/*
 * Pins the JSON text format in both directions: the exact characters written for each kind of
 * value, the value and number class read from each text, and the message and position of each
 * parse error. Most tests are tables run through one loop, with small helpers that turn a value or
 * a parse result into a string to compare. The last test feeds the writer's output to the parser
 * and writes it again, which ties the two halves together.
 */
#include "crdt/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace crdt {
namespace {

using V = DocValue;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string json(const DocValue& value) {
  Bytes out;
  write_json_text(out, value);
  return std::string(out.begin(), out.end());
}

// An unexpected success comes back as "parsed: " and the value, so a case that should fail shows
// what was read instead of asking a good result for its error.
std::string error_text(std::string_view text) {
  auto parsed = parse_json_text(text);
  return parsed.ok() ? "parsed: " + value_text(*parsed) : json_error_text(parsed.error());
}

DocValue map_of(std::vector<std::pair<std::string, DocValue>> entries) {
  return DocValue::map(std::move(entries));
}

TEST(JsonWrite, Numbers) {
  struct Case {
    double x;
    const char* text;
  };
  // Whole numbers that fit a signed 64-bit integer are written in full, which is why 1e16 is plain
  // and 1e20 is not. 2^63 is one past the maximum and takes an exponent, while -2^63 is the
  // minimum and is printed digit by digit. Fractions turn to exponent form between 0.00001 and
  // 0.000001. Negative zero loses its sign, and NaN and the infinities, which JSON cannot express,
  // become null.
  const Case cases[] = {
      {5, "5"},
      {-5, "-5"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {-0.0, "0"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
      {9007199254740992.0, "9007199254740992"},
      {9223372036854775808.0, "9.223372036854776e+18"},  // 2^63
      {-9223372036854775808.0, "-9223372036854775808"},  // -2^63
      {1e20, "1e+20"},
      {1e16, "10000000000000000"},
      {1000000000000000.5, "1000000000000000.5"},  // exponent 15: plain
      {123.456, "123.456"},
      {-0.25, "-0.25"},
      {0.00001, "0.00001"},  // exponent -5: plain
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json(V::number(c.x)), c.text) << c.text;
}

TEST(JsonWrite, Kinds) {
  struct Case {
    const char* name;
    DocValue value;
    const char* text;
  };
  // Some kinds share a written form, so the text does not always tell them apart: undefined is
  // written like null, and a buffer like an array of its byte values. The BigInt is -(2^53 + 1),
  // which a double cannot hold, so its digits show that it is not converted to one on the way.
  const Case cases[] = {
      {"null", V::null(), "null"},
      {"undefined", V::undefined(), "null"},
      {"booleans", V::array({V::boolean(true), V::boolean(false)}), "[true,false]"},
      {"BigInt", V::big_int(-9007199254740993), "-9007199254740993"},
      {"buffer", V::buffer({0, 1, 255}), "[0,1,255]"},
      {"empty buffer", V::buffer({}), "[]"},
      {"empty array", V::array({}), "[]"},
      {"empty map", map_of({}), "{}"},
      {"nested",
       map_of({{"a", V::array({V::number(1), map_of({{"b", V::null()}})})}, {"c", V::string("d")}}),
       "{\"a\":[1,{\"b\":null}],\"c\":\"d\"}"},
      {"escaped key", map_of({{"q\"", V::number(1)}}), "{\"q\\\"\":1}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json(c.value), c.text) << c.name;
}

// Bytes below 0x20, the quote and the backslash are escaped; everything else is copied as it is,
// without checking that it is valid UTF-8.
TEST(JsonWrite, StringEscapesWorkOnBytes) {
  struct Case {
    const char* name;
    // A std::string and not a char pointer, because the zero-byte case would end at its first byte
    // if it were read as a C string.
    std::string text;
    const char* written;
  };
  const Case cases[] = {
      {"byte 0x01", "\x01", "\"\\u0001\""},
      {"byte 0x00", std::string(1, '\0'), "\"\\u0000\""},
      {"byte 0x1F", "\x1F", "\"\\u001f\""},
      {"short escapes", "\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {"quote and backslash", "\"\\", "\"\\\"\\\\\""},
      {"slash, DEL and non-ASCII pass through", "/\x7F\xC3\xA9", "\"/\x7F\xC3\xA9\""},
      {"invalid UTF-8 passes through", "a\xFF\xC3", "\"a\xFF\xC3\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json(V::string(c.text)), c.written) << c.name;
}

TEST(JsonParse, Values) {
  struct Case {
    const char* text;
    DocValue value;
  };
  // The surrogate pair is combined before encoding: 0xD83D gives 0x3D and 0xDE00 gives 0x200, so
  // 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, four bytes in UTF-8. A raw 0xFF inside a string is
  // kept, matching the writer. For a repeated key the last value wins.
  const Case cases[] = {
      {" [1, 2]\n", V::array({V::number(1), V::number(2)})},
      {"\t{ \"a\" : null ,\r\n\"b\":[ ] }  ", map_of({{"a", V::null()}, {"b", V::array({})}})},
      {"true", V::boolean(true)},
      {"false", V::boolean(false)},
      {"null", V::null()},
      {"\"\"", V::string("")},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", V::string("\"\\/\b\f\n\r\t")},
      {"\"\\u00e9\\u20AC\"", V::string("\xC3\xA9\xE2\x82\xAC")},
      {"\"\\ud83d\\ude00\"", V::string("\xF0\x9F\x98\x80")},
      {"\"\\u0000\"", V::string(std::string(1, '\0'))},
      {"\"raw \xFF bytes\"", V::string("raw \xFF bytes")},
      {"{\"a\":1,\"a\":2}", map_of({{"a", V::number(2)}})},
      {"[[[]],{}]", V::array({V::array({V::array({})}), map_of({})})},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_text(std::string_view(c.text));
    // Stops the test at the first text that fails to parse, before the result is dereferenced.
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << json_error_text(parsed.error());
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
}

TEST(JsonParse, RepeatedKeyKeepsItsFirstPlace) {
  auto parsed = parse_json_text(std::string_view("{\"a\":1,\"b\":2,\"a\":3}"));
  ASSERT_TRUE(parsed.ok());
  // Compared as written text, since that shows the order of the entries: "a" takes the later value
  // 3 but stays ahead of "b".
  EXPECT_EQ(json(*parsed), "{\"a\":3,\"b\":2}");
}

// A number's class depends on how it is spelled as well as on its size. Integers up to 2^53 - 1 in
// magnitude are Numbers, larger ones that fit 64 signed bits are BigInts, and a fraction or
// exponent makes a Number in any case.
TEST(JsonParse, NumberClasses) {
  struct Case {
    const char* text;
    DocValue value;
  };
  // The edges are uneven. Below -2^63 an integer becomes a rounded Number at once, but above the
  // signed maximum the values up to 2^64 - 1 are errors, covered in the error table, and Numbers
  // begin again at 2^64. With ".0" added, 9007199254740993 is read as a double and rounds to
  // 9007199254740992. An exponent too small for a double, as in 1e-400, gives zero and no error.
  const Case cases[] = {
      {"0", V::number(0)},
      {"-1", V::number(-1)},
      {"1.5", V::number(1.5)},
      {"1e2", V::number(100)},
      {"1E-2", V::number(0.01)},
      {"-2.5e+3", V::number(-2500)},
      {"0.1", V::number(0.1)},
      {"1e-400", V::number(0)},
      {"9007199254740991", V::number(9007199254740991.0)},
      {"9007199254740992", V::big_int(9007199254740992)},
      {"9007199254740993", V::big_int(9007199254740993)},
      {"9223372036854775807", V::big_int(std::numeric_limits<int64_t>::max())},
      {"18446744073709551616", V::number(18446744073709551616.0)},
      {"-9007199254740991", V::number(-9007199254740991.0)},
      {"-9007199254740993", V::big_int(-9007199254740993)},
      {"-9223372036854775808", V::big_int(std::numeric_limits<int64_t>::min())},
      {"-9223372036854775809", V::number(-9223372036854775808.0)},
      {"-100000000000000000000000", V::number(-1e23)},
      {"9007199254740993.0", V::number(9007199254740992.0)},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json_text(std::string_view(c.text));
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << json_error_text(parsed.error());
    // Kind is compared separately so that a value landing in the wrong class is reported as such.
    EXPECT_EQ(parsed->kind(), c.value.kind()) << c.text;
    EXPECT_EQ(*parsed, c.value) << c.text;
  }
  // Kept out of the table because -0.0 == 0.0 holds for doubles; the sign bit has to be looked at.
  // It also shows that "-0" is not read as an integer, which would have no sign to keep.
  auto minus_zero = parse_json_text(std::string_view("-0"));
  ASSERT_TRUE(minus_zero.ok());
  EXPECT_TRUE(minus_zero->is(DocValue::Kind::Number) && std::signbit(minus_zero->as_number()));
}

TEST(JsonParse, Errors) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1, 2] x", "trailing characters at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":}", "expected value at line 1 column 6"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"\"a\\x\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\ud800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"trve", "expected ident at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"+1", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {".5", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1e400]", "number out of range at line 1 column 7"},
      {"9223372036854775808", "Value 9223372036854775808 out of range for i64 at line 1 column 19"},
      {"[18446744073709551615]",
       "Value 18446744073709551615 out of range for i64 at line 1 column 21"},
      {"[\n  1,\n  ]", "trailing comma at line 3 column 3"},
      {"[\n", "EOF while parsing a list at line 2 column 0"},
      {"{\n\"a\":\n\n  tru", "EOF while parsing a value at line 4 column 5"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_text(c.text), c.error) << c.text;
}

TEST(JsonParse, NestingIsLimitedTo127Levels) {
  // The 127th open bracket is accepted and the 128th is refused as soon as it is read, so the
  // error is at column 128 and not at the end.
  EXPECT_TRUE(parse_json_text(std::string(127, '[') + std::string(127, ']')).ok());
  EXPECT_EQ(error_text(std::string(128, '[') + std::string(128, ']')),
            "recursion limit exceeded at line 1 column 128");

  // Objects count towards the same limit as arrays.
  std::string objects;
  for (int i = 0; i < 127; ++i)
    objects += "{\"a\":";
  // A plain number inside the innermost object adds no level, so this still fits.
  EXPECT_TRUE(parse_json_text(objects + "1" + std::string(127, '}')).ok());
  // Each opening piece is 5 characters and 127 of them make 635, so the bracket that goes one
  // level too deep is at column 636.
  EXPECT_EQ(error_text(objects + "[]" + std::string(127, '}')),
            "recursion limit exceeded at line 1 column 636");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_EQ(error_text(std::string(1 << 20, '[')), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonParse, ReadsBackWhatItWrote) {
  // Values chosen to survive the trip; undefined, buffers and NaN are absent because they are
  // written as something else. 2^63 returns as a Number since it is written with an exponent: as
  // plain digits it would be rejected. The smallest 64-bit integer is written in full and returns
  // as a BigInt, and -3 is small enough to return as a Number. The string mixes an escaped control
  // byte with an invalid byte that passes through raw.
  DocValue value = map_of({
      {"text", V::string("line\nbreak \"quoted\" \x01 \xE2\x82\xAC \xFF")},
      {"numbers", V::array({V::number(0.1), V::number(-1e-7), V::number(1.5e300),
                            V::number(9223372036854775808.0), V::number(-3)})},
      {"big", V::big_int(std::numeric_limits<int64_t>::min())},
      {"nested", map_of({{"", V::array({V::boolean(false), V::null()})}})},
  });
  std::string text = json(value);
  auto parsed = parse_json_text(text);
  ASSERT_TRUE(parsed.ok()) << json_error_text(parsed.error());
  EXPECT_EQ(*parsed, value);
  // Writing the parsed value again must give identical text, which also covers the order of the
  // map entries and the form of each number.
  EXPECT_EQ(json(*parsed), text);
}

}  // namespace
}  // namespace crdt
