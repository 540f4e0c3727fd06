/*
 * Adds whole-text decoding, encoding and trimming to the UTF-8 primitives of the crdt library,
 * working on code points so that white space of several bytes is recognised.
 */
#include "src/base/utf8.h"

#include <cstdint>

#include "crdt/utf8.h"

namespace pavlet::utf8 {

bool valid(std::string_view bytes) {
  return crdt::is_valid_utf8(bytes);
}

std::u32string decode_lossy(std::string_view bytes) {
  std::u32string out;
  // An upper bound, as a code point takes at least one byte.
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    crdt::Utf8Step step = crdt::decode_utf8_at(bytes, pos);
    out.push_back(step.scalar);
    pos += step.length;
  }
  return out;
}

std::string lossy(std::string_view bytes) {
  return crdt::repair_utf8(bytes);
}

void append(std::string& out, char32_t c) {
  crdt::append_utf8(out, c);
}

std::string encode(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text)
    append(out, c);
  return out;
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The run of typographic spaces; U+200B, the zero width space, lies just outside and is
      // kept.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The result points into the caller's storage; text made up of white space alone gives an empty
// view.
std::u32string_view trim(std::u32string_view text) {
  while (!text.empty() && is_white_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back()))
    text.remove_suffix(1);
  return text;
}

std::string trim(std::string_view text) {
  // Kept in a local because the trimmed view refers to it until encoding is done. Ill-formed bytes
  // come back as U+FFFD, even inside the text.
  std::u32string decoded = decode_lossy(text);
  return encode(trim(std::u32string_view(decoded)));
}

}  // namespace pavlet::utf8
