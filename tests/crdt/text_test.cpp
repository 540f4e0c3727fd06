/*
 * Checks the repair of ill-formed UTF-8, the storage of ShortText and the text forms of ids. The
 * repair is tested together with is_valid_utf8, which must accept a string exactly when the repair
 * leaves it unchanged. ShortText is followed through copies and moves between its inline and heap
 * forms, where each object must end up owning its bytes.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "crdt/ids.h"
#include "crdt/internal/short_text.h"
#include "crdt/utf8.h"

namespace crdt {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

// Bytes that could still begin a valid sequence are replaced together: 0xE2 0x82 before "x" gives
// one mark. 0xE0 cannot be followed by 0x80, so 0xE0 0x80 0xAF gives three, one for each byte.
TEST(RepairUtf8, ReplacesEachMaximalIllFormedSubpart) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::string R = kReplacement;
  const Case cases[] = {
      {"empty", "", ""},
      {"ASCII", "plain", "plain"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation byte",
       "a\x80"
       "b",
       "a" + R + "b"},
      {"two continuation bytes", "\x80\xBF", R + R},
      {"byte never used", "\xFF", R},
      {"overlong two-byte form", "\xC0\xAF", R + R},
      {"overlong three-byte form", "\xE0\x80\xAF", R + R + R},
      {"encoded surrogate", "\xED\xA0\x80", R + R + R},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"truncated three-byte form",
       "\xE2\x82"
       "x",
       R + "x"},
      {"truncated at the end", "ok\xF0\x9F\x98", "ok" + R},
      {"lead byte followed by ASCII",
       "\xC3"
       "A",
       R + "A"},
      {"nul bytes are valid", std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repair_utf8(c.in), c.out) << c.name;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.name;
    EXPECT_TRUE(is_valid_utf8(repair_utf8(c.in))) << c.name;
  }
}

TEST(ShortText, KeepsUpToEightBytesInline) {
  struct Case {
    std::string text;
    bool is_inline;
  };
  // Size in bytes alone decides: eight stay inline, nine do not. The case with a nul and 0xFF
  // gives its length, as a plain literal would stop at the nul.
  const Case cases[] = {
      {"", true},
      {"a", true},
      {"12345678", true},
      {"123456789", false},
      {std::string("\0\xFF"
                   "x",
                   3),
       true},
      {std::string(1000, 'q'), false},
  };
  for (const auto& c : cases) {
    ShortText text = make_short_text(c.text);
    EXPECT_EQ(text.is_inline(), c.is_inline) << c.text.size();
    EXPECT_EQ(text.size(), c.text.size());
    EXPECT_EQ(text.view(), c.text);
  }
}

TEST(ShortText, CopiesAndMovesOwnTheirBytes) {
  ShortText long_text = make_short_text("more than eight bytes");
  ShortText short_text = make_short_text("tiny");

  ShortText copy = long_text;
  // Different addresses show that the copy has bytes of its own; sharing them would let one
  // object's end free the other's text.
  EXPECT_NE(copy.data(), long_text.data());
  EXPECT_EQ(copy, long_text);

  ShortText moved = std::move(copy);
  EXPECT_EQ(moved.view(), "more than eight bytes");
  EXPECT_TRUE(copy.empty());  // NOLINT(bugprone-use-after-move): moved-from state is defined

  moved = short_text;  // heap to inline
  EXPECT_EQ(moved.view(), "tiny");
  short_text = std::move(long_text);  // inline to heap
  EXPECT_EQ(short_text.view(), "more than eight bytes");
  const ShortText& same = short_text;
  short_text = same;  // self-assignment keeps the text
  EXPECT_EQ(short_text.view(), "more than eight bytes");
}

TEST(TextForms, ClientIdAndInvalidParent) {
  EXPECT_EQ(client_text(0), "0");
  EXPECT_EQ(client_text(kClientIdMask), "9007199254740991");
  // Bit 60 lies above the 53 bits kept, so only 42 is left.
  EXPECT_EQ(client_text((uint64_t{1} << 60) | 42), "42");
  EXPECT_EQ(id_text(ID{123, 45}), "<123#45>");
  EXPECT_EQ(invalid_parent_message(ID{7, 3}, 4),
            "block parent <7#3> must be deleted or shared ref type. Type: 4");
}

}  // namespace
}  // namespace crdt
