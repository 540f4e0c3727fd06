/*
 * Checks the strict JSON parser, the typed field reader built on its values, and the two writers.
 * Parsing yields either a value or an error holding a message and an `eof` flag, which separates
 * text that merely stops too soon from text that is wrong. Field reads go through a `Fields` view
 * of a parsed object, and their errors are plain strings compared word for word, so rewording a
 * message breaks these tests.
 */
#include "src/base/json_reader.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pavlet::json {
namespace {

using ::testing::HasSubstr;

TEST(ParseStrict, RefusesARepeatedKeyInAnyObject) {
  const std::pair<std::string, std::string> repeated[] = {
      {R"({"a": 1, "a": 1})", "duplicate field `a`"},
      {R"({"a": {"b": 1, "c": {}, "b": 2}})", "duplicate field `b`"},
      {R"([{"x": 1}, {"y": 1, "y": 1}])", "duplicate field `y`"},
      {R"({"a": [{"k": 1}], "k": {"k": 1, "k": 2}})", "duplicate field `k`"},
  };
  for (const auto& [text, message] : repeated) {
    auto parsed = parse_strict(text);
    // Stops the test if the parse succeeded, because the error is read next.
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().message, message);
    EXPECT_FALSE(parsed.error().eof);
  }
  // The same key in sibling or nested objects is no repetition.
  auto fine = parse_strict(R"({"k": {"k": {"k": 1}}, "l": [{"k": 1}, {"k": 2}]})");
  ASSERT_TRUE(fine);
  EXPECT_EQ((*fine)["l"][1]["k"], 2);
  EXPECT_EQ((*fine)["k"]["k"]["k"], 1);
}

TEST(ParseStrict, TellsATextThatEndsEarlyFromMalformedOnes) {
  // The flag is the expected `eof`. In "{]" the object is also unclosed, but the wrong character
  // comes first, so it is false; "-" is a number still waiting for its digits, so it is true.
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {" \n\t", true},
      {"{", true},
      {R"({"a")", true},
      {R"({"a":)", true},
      {R"({"a": "unter)", true},
      {"[1, 2", true},
      {"tru", true},
      {"-", true},
      {"{]", false},
      {"{} x", false},
      {"{}}", false},
      {"1 2", false},
      {"\xff", false},
      {"[\"\xc3\"]", false},
      {"[01]", false},
      {"\xEF\xBB\xBF{}", false},
  };
  for (const auto& [text, eof] : cases) {
    auto parsed = parse_strict(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().eof, eof) << text << ": " << parsed.error().message;
    EXPECT_THAT(parsed.error().message, ::testing::StartsWith("parse error at line "));
  }
}

TEST(ParseStrict, DeepNestingIsAnErrorNotACrash) {
  // Nothing closes these brackets, so the text counts as ended early; the balanced 20000 levels
  // below must parse.
  auto parsed = parse_strict(std::string(200000, '['));
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().eof);
  auto closed = parse_strict(std::string(20000, '[') + std::string(20000, ']'));
  EXPECT_TRUE(closed);
}

TEST(Fields, NameTheMemberInTheirMessages) {
  // `n` is 2^32 - 1, the largest value `u32` can return, and `big` is 2^64 - 1, which fits `u64`
  // but not `u32`.
  auto v = parse_strict(R"({"n": 4294967295, "big": 18446744073709551615, "neg": -3,
                            "f": 1.5, "s": "x", "z": null, "arr": []})");
  ASSERT_TRUE(v);
  auto f = Fields::of(*v, "a test object");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f->u32("n"), 4294967295u);
  EXPECT_EQ(*f->u64("big"), 18446744073709551615u);
  EXPECT_EQ(f->u32("big").error(),
            "invalid value for `big`: 18446744073709551615, expected an unsigned 32-bit integer");
  // An integer out of range is an invalid value, while 1.5 below is an invalid type.
  EXPECT_EQ(f->u64("neg").error(),
            "invalid value for `neg`: -3, expected an unsigned 64-bit integer");
  EXPECT_EQ(f->u64("f").error(),
            "invalid type for `f`: a floating-point number, expected an unsigned 64-bit integer");
  EXPECT_EQ(f->text("z").error(), "invalid type for `z`: null, expected a string");
  EXPECT_EQ(f->text("gone").error(), "missing field `gone`");
  // The outer result succeeds and holds no text: null and absent are equal here, though `text`
  // refuses both.
  EXPECT_EQ(*f->optional_text("z"), std::nullopt);
  EXPECT_EQ(*f->optional_text("gone"), std::nullopt);
  EXPECT_EQ(*f->optional_text("s"), "x");
  EXPECT_EQ(f->array("s").error(), "invalid type for `s`: a string, expected an array");
  EXPECT_TRUE(f->array("arr"));
  EXPECT_EQ(Fields::of(Value("x"), "a test object").error(),
            "invalid type: a string, expected a test object");
}

TEST(Writers, PrettyAndCompactLayouts) {
  Value v = Value::object();
  // Keys go in as b, a, o, l, and both layouts must keep that order rather than sort it.
  v["b"] = 1;
  v["a"] = Value::array();
  v["o"] = Value::object();
  v["l"] = Value::array({Value::object({{"x", "tab\there"}}), nullptr});
  EXPECT_EQ(pretty(v),
            "{\n"
            "  \"b\": 1,\n"
            "  \"a\": [],\n"
            "  \"o\": {},\n"
            "  \"l\": [\n"
            "    {\n"
            "      \"x\": \"tab\\there\"\n"
            "    },\n"
            "    null\n"
            "  ]\n"
            "}");
  // In the raw string `\t` is a backslash and a letter, the escape written for the real tab stored
  // above.
  EXPECT_EQ(compact(v), R"({"b":1,"a":[],"o":{},"l":[{"x":"tab\there"},null]})");
  // Text that is not UTF-8 cannot stop a writer.
  EXPECT_EQ(compact(Value("a\xff")), "\"a\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace pavlet::json
