/*
 * Pins down the small conversions an export rests on: clock milliseconds to UTC text, document
 * values to JSON, JSON to indented text, and media paths to bare names. Most tests walk a table
 * and compare with a non-fatal EXPECT, so one bad row still lets the later rows run. The tests
 * share no state and need no order among themselves.
 */
#include "src/export/export_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "crdt/value.h"

namespace pavlet {
namespace {

using crdt::DocValue;

// A result is either a fixed-width text or empty. 253'402'300'799'999 is the last millisecond of
// year 9999, and one more gives "" instead of a five-digit year. The largest unsigned value must
// give "" too, so the range has to be checked before any conversion to a signed count, where that
// value would wrap to -1.
TEST(FormatTimestamp, WritesUtcWithMillisecondsUpToTheLastFourDigitYear) {
  struct Case {
    std::uint64_t millis;
    const char* text;
  };
  const Case cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1'700'000'000'123, "2023-11-14T22:13:20.123Z"},
      {951'827'696'789, "2000-02-29T12:34:56.789Z"},    // a leap day of a leap century
      {4'107'542'399'999, "2100-02-28T23:59:59.999Z"},  // 2100 has no leap day
      {4'107'542'400'000, "2100-03-01T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, ""},
      {std::numeric_limits<std::uint64_t>::max(), ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_timestamp(c.millis), c.text) << c.millis;
}

// The clock is a callable that returns milliseconds, which lets the first check compare an exact
// text.
TEST(FormatTimestamp, NowReadsTheGivenClock) {
  EXPECT_EQ(now_timestamp([] { return std::uint64_t{1'700'000'000'123}; }),
            "2023-11-14T22:13:20.123Z");
  // The real clock: some time after this code was written, in the same shape.
  const std::string now = now_timestamp();
  // Comparing texts matches comparing times only while both have the same width, so a wrong length
  // stops the test before the comparison below.
  ASSERT_EQ(now.size(), 24u) << now;
  EXPECT_GT(now, "2026-01-01T00:00:00.000Z");
}

TEST(ToJsonValue, NumbersBecomeIntegersOnlyWhenIntegralAndInsideSigned64Bits) {
  // 2^63 is exact as a double, but the largest signed 64-bit integer is not: it rounds up to this
  // same value. A check against that rounded maximum would let 2^63 through to an overflowing
  // cast, so the upper bound must exclude it while -2^63 is still accepted.
  constexpr double kTwo63 = 9223372036854775808.0;
  struct Case {
    DocValue value;
    const char* json;
  };
  const Case cases[] = {
      {DocValue::number(3.0), "3"},
      {DocValue::number(-0.0), "0"},
      {DocValue::number(-17.0), "-17"},
      {DocValue::number(1.5), "1.5"},
      {DocValue::number(0.1), "0.1"},
      {DocValue::number(1e300), "1e+300"},
      {DocValue::number(-kTwo63), "-9223372036854775808"},
      {DocValue::number(kTwo63), "9.223372036854776e+18"},  // just outside: a fraction
      {DocValue::number(std::nan("")), "null"},
      {DocValue::number(std::numeric_limits<double>::infinity()), "null"},
      {DocValue::number(-std::numeric_limits<double>::infinity()), "null"},
      {DocValue::big_int(std::numeric_limits<std::int64_t>::max()), "9223372036854775807"},
      {DocValue::big_int(-5), "-5"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(to_json_value(c.value).dump(), c.json) << c.json;
}

// An undefined value becomes null inside an array as well, so the elements after it keep their
// positions. A buffer turns into a list of byte numbers, and an empty one into [] rather than
// null.
TEST(ToJsonValue, EveryOtherKindMapsToItsJsonForm) {
  struct Case {
    DocValue value;
    const char* json;
  };
  const Case cases[] = {
      {DocValue::null(), "null"},
      {DocValue::undefined(), "null"},
      {DocValue::boolean(true), "true"},
      {DocValue::string("é \"q\""), "\"é \\\"q\\\"\""},
      {DocValue::buffer(crdt::Bytes{0, 1, 255}), "[0,1,255]"},
      {DocValue::buffer(crdt::Bytes{}), "[]"},
      {DocValue::array({DocValue::undefined(), DocValue::number(2.0), DocValue::array({})}),
       "[null,2,[]]"},
      // Keys in ascending byte order whatever order the map has ("Z" < "a" < "é").
      {DocValue::map(
           {{"é", DocValue::null()}, {"a", DocValue::map({})}, {"Z", DocValue::boolean(false)}}),
       "{\"Z\":false,\"a\":{},\"é\":null}"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(to_json_value(c.value).dump(), c.json) << c.json;
}

TEST(RenderExportJson, IndentsByTwoWithoutFinalNewline) {
  // A braced list whose items are all pairs starting with a string becomes an object, while {1,
  // "two"} becomes an array. Empty containers need the explicit calls. The keys are given out of
  // order to show that the output sorts them.
  ExportJson value = {{"b", ExportJson::array()},
                      {"a", {{"x", 1}, {"list", {1, "two"}}}},
                      {"c", ExportJson::object()},
                      {"d", "tab\there, ü"}};
  auto text = render_export_json(value);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "{\n"
            "  \"a\": {\n"
            "    \"list\": [\n"
            "      1,\n"
            "      \"two\"\n"
            "    ],\n"
            "    \"x\": 1\n"
            "  },\n"
            "  \"b\": [],\n"
            "  \"c\": {},\n"
            "  \"d\": \"tab\\there, ü\"\n"
            "}");
}

TEST(RenderExportJson, TextThatIsNotUtf8IsAnError) {
  // The byte 0xff cannot occur in UTF-8. The space after it also ends the hex escape, which would
  // otherwise take in a following hex digit.
  auto text = render_export_json(ExportJson{{"name", std::string("bad \xff byte")}});
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().starts_with("Failed to render JSON: ")) << text.error();
  EXPECT_NE(text.error().find("UTF-8"), std::string::npos) << text.error();
}

// Trailing slashes and a closing "/." are passed over, so "a/b/." gives "b". When no plain name is
// left at the end, as in "/", ".." or "a/..", or when that name is not UTF-8, the whole input
// comes back unchanged.
TEST(MediaFileName, TakesTheLastPlainComponent) {
  struct Case {
    const char* path;
    const char* name;
  };
  const Case cases[] = {
      {"/media/index/images/ab12cd34ef", "ab12cd34ef"},
      {"/media/folders/f1/files/x9.pdf", "x9.pdf"},
      {"a/b/", "b"},
      {"a//b//", "b"},
      {"a/b/.", "b"},
      {"plain", "plain"},
      {"", ""},
      {"/", "/"},
      {"a/..", "a/.."},
      {"..", ".."},
      {".", "."},
      {"./", "./"},
      {"a/\xff\xfe", "a/\xff\xfe"},  // the last component is not UTF-8
  };
  for (const Case& c : cases)
    EXPECT_EQ(media_file_name(c.path), c.name) << c.path;
}

}  // namespace
}  // namespace pavlet
