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

}  // namespace crdt
