#include "src/base/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace pavlet::utf8 {
namespace {

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedPart) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\u00E9 \U0001F600"},
      {"a\xFF"
       "b",
       "a\uFFFD"
       "b"},
      {"\xC3", "\uFFFD"},      // cut short
      {"\xE2\x82", "\uFFFD"},  // one part, two bytes
      {"\xE2\x82"
       "A",
       "\uFFFD"
       "A"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong lead byte
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xF0\x9F\x98", "\uFFFD"},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(lossy(bytes), text) << bytes;
    EXPECT_EQ(valid(bytes), bytes == text) << bytes;
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(
      trim(" \t\n\v\f\r\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000x y\u3000"),
      "x y");
  // Zero-width space and the byte-order mark are not white space.
  EXPECT_EQ(trim("\u200Bx\uFEFF"), "\u200Bx\uFEFF");
  EXPECT_EQ(trim("   "), "");
}

}  // namespace
}  // namespace pavlet::utf8
