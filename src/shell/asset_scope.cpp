/*
 * Turns local paths into pavlet-asset addresses and decides whether such an address may be
 * answered. resolve_asset decodes the address to an absolute path, resolves its links, requires a
 * regular file, tests it against the roots and lastly checks its type. The order matters: scope
 * and type are judged on the real path, never on the path as written, and that same real path is
 * returned. Each refusal carries the reason of the step that stopped it.
 */
#include "src/shell/asset_scope.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "src/media/media.h"
#include "src/media/media_files.h"

namespace pavlet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "pavlet-asset://localhost";

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoded path, or none for a bad escape or an embedded NUL.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two more characters: "%4" at the end of the text is refused, while "%41"
    // gives 4 * 16 + 1 = 65, "A".
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // The path later goes to realpath as a C string, which would end at a NUL and name a different,
  // shorter path.
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

std::optional<fs::path> real_path(const fs::path& p) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return fs::path(resolved.get());
}

// The components of `inner` below `root`, when it lies inside it.
std::optional<std::vector<std::string>> below(const fs::path& inner, const fs::path& root) {
  auto i = inner.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++i) {
    if (r->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *r) return std::nullopt;
  }
  std::vector<std::string> rest;
  for (; i != inner.end(); ++i)
    rest.push_back(i->string());
  return rest;
}

// The type comes from the file name's extension, not from its content.
bool showable(std::string_view type) {
  if (type == "application/pdf") return true;
  if (type.substr(0, 6) == "video/") return true;
  return type.substr(0, 6) == "image/" && type != "image/svg+xml";
}

}  // namespace

std::string to_asset_url(const fs::path& path) {
  std::string out(kPrefix);
  for (unsigned char c : path.string()) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<AssetFile, AssetRefusal> resolve_asset(std::string_view url,
                                              const std::vector<fs::path>& roots) {
  if (url.substr(0, kPrefix.size()) != kPrefix) return Err{AssetRefusal::kMalformed};
  url.remove_prefix(kPrefix.size());
  // The cut comes before decoding, so a "?" or "#" in a file name survives when escaped, as
  // to_asset_url writes it ("%3F", "%23").
  url = url.substr(0, url.find_first_of("?#"));
  auto decoded = percent_decode(url);
  if (!decoded || decoded->empty() || (*decoded)[0] != '/') return Err{AssetRefusal::kMalformed};
  // Links are resolved before the scope is judged: a link inside the home to /etc is /etc.
  auto real = real_path(*decoded);
  if (!real) return Err{AssetRefusal::kNotFound};
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Err{AssetRefusal::kNotFound};
  // Hidden names count below the root only: the data directory itself lies under "~/.local".
  AssetRefusal refusal = AssetRefusal::kOutOfScope;
  bool allowed = false;
  // One root that accepts the file is enough, so a hidden result does not stop the search. With
  // the roots "/home/u" and "/home/u/.local/share/p", the file "/home/u/.local/share/p/a.png" is
  // hidden below the first but allowed by the second.
  for (const auto& root : roots) {
    auto real_root = real_path(root);
    if (!real_root) continue;
    auto inside = below(*real, *real_root);
    if (!inside || inside->empty()) continue;
    bool hidden = false;
    for (const auto& part : *inside)
      hidden = hidden || (!part.empty() && part[0] == '.');
    if (!hidden) {
      allowed = true;
      break;
    }
    refusal = AssetRefusal::kHidden;
  }
  if (!allowed) return Err{refusal};
  std::string type(mime_for_extension(safe_extension(real->filename().string())));
  if (!showable(type)) return Err{AssetRefusal::kType};
  return AssetFile{*real, std::move(type)};
}

}  // namespace pavlet
