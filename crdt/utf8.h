// Texts arrive from peers as bytes that claim to be UTF-8. The readers keep them as they are;
// whoever needs real characters (UTF-16 lengths, cutting a text) repairs them first.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace crdt {

struct Utf8Step {
  char32_t scalar;  // U+FFFD where the bytes are ill-formed
  size_t length;    // bytes taken: the sequence, or its maximal ill-formed subpart (at least 1)
  bool valid;
};

// Decodes the character starting at byte `i` (< bytes.size()).
Utf8Step decode_utf8_at(std::string_view bytes, size_t i);

void append_utf8(std::string& out, char32_t scalar);

bool is_valid_utf8(std::string_view bytes);

// Every ill-formed sequence becomes U+FFFD, one per maximal ill-formed subpart (the usual
// decoder rule, so the result matches what browsers make of the same bytes). Valid input comes
// back unchanged.
std::string repair_utf8(std::string_view bytes);

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

// UTF-16 code units of valid UTF-8: one per character, two for a character above U+FFFF.
size_t utf16_length(std::string_view valid_utf8);

// The UTF-16 length of `bytes` when they are valid UTF-8, in one pass; SIZE_MAX when they are not.
size_t utf16_length_if_valid(std::string_view bytes);

// Where a valid UTF-8 text is cut `units` UTF-16 units in: the left part is [0, left_end) and the
// right part [right_begin, size). The two are equal except when the cut falls between the two
// units of a character above U+FFFF: then that character is [left_end, right_begin) and belongs
// to neither part, and each part gets U+FFFD in its place (`split_pair`), so that both keep
// exactly the number of units they stand for. A cut at or beyond the end leaves the right part
// empty.
struct UnitCut {
  size_t left_end = 0;
  size_t right_begin = 0;
  bool split_pair = false;
};
UnitCut cut_at_unit(std::string_view valid_utf8, uint64_t units);

}  // namespace crdt
