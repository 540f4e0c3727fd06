// The `pavlet-asset` scheme: how the window's pages load a local file by its path (a board
// record may name one). Board records come from every participant, so a record may name any
// path; the scheme answers only what a page may show: a file whose real path (links resolved)
// lies inside the user's home or the program's data directory, with no hidden component on the
// way, of an image (but SVG, which can carry script), video or PDF type.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"

namespace pavlet {

inline constexpr std::string_view kAssetScheme = "pavlet-asset";

// "pavlet-asset://localhost" followed by the absolute path, each byte outside the unreserved
// set and "/" percent-encoded.
std::string to_asset_url(const std::filesystem::path& path);

struct AssetFile {
  std::filesystem::path path;  // the real path
  std::string content_type;
};

enum class AssetRefusal { kMalformed, kNotFound, kOutOfScope, kHidden, kType };

// The file a `pavlet-asset` address names, if a page may load it from one of `roots` (each
// taken by its real path; a root that does not exist holds nothing).
Result<AssetFile, AssetRefusal> resolve_asset(std::string_view url,
                                              const std::vector<std::filesystem::path>& roots);

}  // namespace pavlet
