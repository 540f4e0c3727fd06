// UTF-8 for texts that come from the file system and from users: lossy decoding (bytes that are
// not UTF-8 become U+FFFD, one per maximal ill-formed run, as most tools show them), strict
// validation, and the Unicode White_Space property used wherever names are trimmed.
#pragma once

#include <string>
#include <string_view>

namespace pavlet::utf8 {

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, at most U+10FFFF).
bool valid(std::string_view bytes);

// The scalar values of `bytes`; every maximal ill-formed subpart becomes one U+FFFD.
std::u32string decode_lossy(std::string_view bytes);

// `bytes` with every maximal ill-formed subpart replaced by U+FFFD.
std::string lossy(std::string_view bytes);

std::string encode(std::u32string_view text);
void append(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` without White_Space at either end.
std::u32string_view trim(std::u32string_view text);
std::string trim(std::string_view text);

}  // namespace pavlet::utf8
