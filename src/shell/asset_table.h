// The web client compiled into the program: every file of its build, each compressed as one
// brotli stream, in one read-only blob that the build makes (src/shell/pack/) and links in.
//
// Blob layout (integers little-endian, offsets from the start of the blob):
//   "PVBUNDL1"                   8 bytes
//   count                        u32, then u32 0
//   count entries, sorted by path bytes:
//     path offset, path length, data offset, data length, file length     5 x u32
//   the paths, then the compressed files
// Paths are the file's path inside the build output with a leading "/", unique, compared byte for
// byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"

namespace pavlet {

inline constexpr std::string_view kBundleMagic = "PVBUNDL1";

class EmbeddedAssetTable {
 public:
  EmbeddedAssetTable() = default;

  // Reads the index of `blob`, which must outlive the table. Refuses a blob whose index points
  // outside it or whose paths are not sorted and unique.
  static Result<EmbeddedAssetTable, std::string> from_blob(std::span<const std::uint8_t> blob);

  // The file at `path` ("/index.html"), decompressed into a new buffer; none when the table does
  // not hold it or its stream does not decode to its recorded length.
  std::optional<std::string> get(std::string_view path) const;
  bool contains(std::string_view path) const;
  // Every path, in byte order.
  std::vector<std::string_view> paths() const;
  std::size_t size() const { return count_; }

 private:
  struct Entry {
    std::string_view path;
    std::span<const std::uint8_t> data;
    std::uint32_t length;
  };
  Entry entry(std::size_t i) const;
  std::optional<std::size_t> find(std::string_view path) const;

  std::span<const std::uint8_t> blob_;
  std::size_t count_ = 0;
};

// A file answered to the window: its table path, bytes and content type.
struct BundleFile {
  std::string path;
  std::string bytes;
  std::string content_type;
};

// What the window's page gets for `request_path`: one trailing "/" removed, percent escapes
// decoded, the empty path read as "index.html"; then the first of the path, the path with
// ".html", the path with "/index.html" and "/index.html" that the table holds. None only when
// the table lacks "/index.html" too (or that entry is damaged).
std::optional<BundleFile> lookup_bundle_file(const EmbeddedAssetTable& table,
                                             std::string_view request_path);

// The content type of a bundle path by its extension ("application/wasm" for ".wasm").
std::string_view bundle_content_type(std::string_view path);

// Percent escapes decoded; a "%" not followed by two hex digits is kept as it is.
std::string percent_decode(std::string_view text);

}  // namespace pavlet
