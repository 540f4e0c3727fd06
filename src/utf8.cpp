/*
 * Converts between UTF-8 bytes and code points, with U+FFFD standing in for ill-formed input.
 * Decoding runs through next: valid stops at its first failure, while decode_lossy keeps the
 * replacements and goes on. Encoding runs through append, which picks the length from the value's
 * size alone, so well-formed output depends on being given scalar values.
 */
#include "src/utf8.h"

#include <cstdint>

namespace pavlet::utf8 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the scalar value at `pos`. On success advances `pos` past it; on an ill-formed
// sequence advances past its maximal subpart (at least one byte) and yields U+FFFD with
// `ok` false.
char32_t next(std::string_view s, std::size_t& pos, bool& ok) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t b0 = byte(pos);
  ok = true;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int extra = 0;
  // Bounds for the next continuation byte. Some lead bytes narrow them for the second byte; the
  // loop then restores the full range.
  std::uint8_t lo = 0x80, hi = 0xBF;
  char32_t c = 0;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    extra = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    extra = 2;
    c = b0 & 0x0F;
    // A second byte below A0 would spell a value under U+0800, which has a shorter form.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    extra = 3;
    c = b0 & 0x07;
    // Likewise, below 90 the value would be under U+10000.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    ++pos;
    ok = false;
    return kReplacement;
  }
  std::size_t i = pos + 1;
  for (int k = 0; k < extra; ++k, ++i) {
    if (i >= s.size() || byte(i) < lo || byte(i) > hi) {
      // The offending byte stays unread and starts the next call: E2 82 41 gives U+FFFD, then "A".
      pos = i;
      ok = false;
      return kReplacement;
    }
    // For E2 82 AC, c goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (byte(i) & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  pos = i;
  return c;
}

}  // namespace

bool valid(std::string_view bytes) {
  std::size_t pos = 0;
  bool ok = true;
  while (pos < bytes.size()) {
    next(bytes, pos, ok);
    if (!ok) return false;
  }
  return true;
}

std::u32string decode_lossy(std::string_view bytes) {
  std::u32string out;
  // Enough for any input, as each code point consumes at least one byte.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  bool ok = true;
  while (pos < bytes.size())
    out.push_back(next(bytes, pos, ok));
  return out;
}

std::string lossy(std::string_view bytes) {
  if (valid(bytes)) return std::string(bytes);
  return encode(decode_lossy(bytes));
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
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
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The result points into the caller's text, which must outlive it.
std::u32string_view trim(std::u32string_view text) {
  while (!text.empty() && is_white_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_white_space(text.back()))
    text.remove_suffix(1);
  return text;
}

std::string trim(std::string_view text) {
  // Decoded first because white space such as U+00A0 takes several bytes. Ill-formed bytes
  // therefore come back as U+FFFD.
  std::u32string decoded = decode_lossy(text);
  return encode(trim(std::u32string_view(decoded)));
}

}  // namespace pavlet::utf8
