/*
 * Makes a file name from a display name, working on decoded characters so that the cut never
 * splits one. Trailing dots and spaces are stripped after the cut, because the cut can leave one
 * at the end.
 */
#include "src/base/file_name.h"

#include <string>

#include "src/base/utf8.h"

namespace pavlet {

namespace {

bool forbidden_in_file_name(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

bool is_reserved_device_name(std::string_view stem) {
  std::string lower(stem);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  // "com1" matches; "com0" and "com10" do not.
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         lower[3] >= '1' && lower[3] <= '9';
}

}  // namespace

std::string sanitize_file_name(std::string_view name, std::string_view fallback) {
  constexpr std::size_t kMaxChars = 64;
  std::u32string decoded = utf8::decode_lossy(name);
  std::u32string_view trimmed = utf8::trim(decoded);

  std::u32string kept;
  for (char32_t c : trimmed.substr(0, kMaxChars))
    kept.push_back(forbidden_in_file_name(c) ? U'_' : c);
  while (!kept.empty() && (kept.back() == U'.' || kept.back() == U' '))
    kept.pop_back();
  // The fallback goes out as given, without these steps.
  if (kept.empty()) return std::string(fallback);

  std::string result = utf8::encode(kept);
  // Without a dot the stem is the whole name, so "CON" becomes "CON_"; a leading dot leaves it
  // empty.
  std::string_view stem = std::string_view(result).substr(0, result.find('.'));
  if (!stem.empty() && is_reserved_device_name(stem)) result += '_';
  return result;
}

}  // namespace pavlet
