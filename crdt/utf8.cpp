/*
 * Decodes, checks, measures, repairs and cuts UTF-8 held as raw bytes. Strict work goes through
 * decode_utf8_at, which judges one sequence and says how far to move; validation, repair and the
 * measuring of unchecked input loop over it until the bytes run out. utf16_length and cut_at_unit
 * look only at byte patterns, so their results count on input already found valid or repaired.
 * Nothing is kept between calls.
 */
#include "crdt/utf8.h"

#include <cstdint>
#include <cstring>

namespace crdt {

// The lead byte sets the length and the top bits, and each continuation byte adds six more: E2 82
// AC gives 2, then 0x82, then 0x20AC. A failure takes only the bytes accepted so far: E2 82 41
// returns length 2, so the 41 is decoded afresh as a letter.
Utf8Step decode_utf8_at(std::string_view s, size_t i) {
  constexpr Utf8Step kBadByte{0xFFFD, 1, false};
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  size_t need;
  char32_t c;
  uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    // 0x80..0xC1 and 0xF5..0xFF cannot start a character.
    return kBadByte;
  }
  for (size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) return {0xFFFD, k, false};
    uint8_t b = byte(i + k);
    bool fits = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!fits) return {0xFFFD, k, false};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, need, true};
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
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

namespace {

// Where the first byte at or after `i` with the high bit set is (texts are mostly ASCII).
size_t skip_ascii(std::string_view bytes, size_t i) {
  const size_t n = bytes.size();
  while (i + 8 <= n) {
    uint64_t word;
    // memcpy allows an unaligned read, and the mask is the same in every byte, so byte order does
    // not matter. A hit leaves the exact position to the loop below.
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) break;
    i += 8;
  }
  while (i < n && static_cast<uint8_t>(bytes[i]) < 0x80)
    ++i;
  return i;
}

}  // namespace

size_t utf16_length_if_valid(std::string_view bytes) {
  size_t units = 0;
  size_t i = 0;
  for (;;) {
    size_t ascii_end = skip_ascii(bytes, i);
    units += ascii_end - i;
    i = ascii_end;
    if (i >= bytes.size()) return units;
    Utf8Step step = decode_utf8_at(bytes, i);
    if (!step.valid) return SIZE_MAX;
    units += step.length == 4 ? 2 : 1;
    i += step.length;
  }
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = skip_ascii(bytes, 0); i < bytes.size(); i = skip_ascii(bytes, i)) {
    Utf8Step step = decode_utf8_at(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

std::string repair_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    Utf8Step step = decode_utf8_at(bytes, i);
    if (step.valid) {
      out.append(bytes.data() + i, step.length);
    } else {
      // One byte can become three here, so the output may outgrow the reservation.
      out += "\xEF\xBF\xBD";
    }
    i += step.length;
  }
  return out;
}

size_t utf16_length(std::string_view s) {
  size_t units = 0;
  for (char c : s) {
    auto b = static_cast<uint8_t>(c);
    // Every character has one byte outside 0x80..0xBF; a four-byte one also needs a second unit.
    units += static_cast<size_t>((b & 0xC0) != 0x80) + static_cast<size_t>(b >= 0xF0);
  }
  return units;
}

// With "a" followed by F0 9F 98 80, a cut at 2 units finds count 1 and width 2 and returns {1, 5,
// true}; a cut at 3 returns {5, 5, false}.
UnitCut cut_at_unit(std::string_view s, uint64_t units) {
  uint64_t count = 0;
  size_t i = 0;
  while (i < s.size() && count < units) {
    auto b = static_cast<uint8_t>(s[i]);
    size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + length > s.size()) length = s.size() - i;  // not valid UTF-8: never past the end
    uint64_t width = length == 4 ? 2 : 1;
    if (count + width > units) return UnitCut{i, i + length, true};
    count += width;
    i += length;
  }
  return UnitCut{i, i, false};
}

}  // namespace crdt
