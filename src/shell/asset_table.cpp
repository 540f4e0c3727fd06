/*
 * Reads files out of the linked-in web client blob and maps page requests to them. from_blob
 * checks the whole index once; entry, find and get then read offsets without further bounds checks
 * and rely on that. The table holds only a view of the blob, and files are decompressed anew on
 * each get. lookup_bundle_file sits on top: it normalises the request path, tries a few table keys
 * and falls back to "/index.html".
 */
#include "src/shell/asset_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "src/base/log.h"
#include "src/http/http_static.h"

namespace pavlet {

namespace {

constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kEntrySize = 20;

// Starts at the highest byte so that the first byte ends up lowest: 01 02 00 00 gives 2 * 256 + 1
// = 513. The caller must ensure that four bytes exist at `at`.
std::uint32_t read_u32(std::span<const std::uint8_t> blob, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | blob[at + static_cast<std::size_t>(i)];
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Result<EmbeddedAssetTable, std::string> EmbeddedAssetTable::from_blob(
    std::span<const std::uint8_t> blob) {
  // The size test must come first, since both the magic comparison and the count at offset 8 read
  // inside the header.
  if (blob.size() < kHeaderSize ||
      std::memcmp(blob.data(), kBundleMagic.data(), kBundleMagic.size()) != 0) {
    return Err{std::string("The compiled-in web client is not a bundle.")};
  }
  const std::size_t count = read_u32(blob, 8);
  // Bounds the count by the room after the header: a 60-byte blob has 44 bytes left and can index
  // at most 2 entries. Every index read in the loop below is then in range.
  if (count > (blob.size() - kHeaderSize) / kEntrySize) {
    return Err{std::string("The compiled-in web client's index is cut short.")};
  }
  EmbeddedAssetTable table;
  table.blob_ = blob;
  table.count_ = count;
  std::string_view previous;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t at = kHeaderSize + i * kEntrySize;
    // Held in 64 bits so that the sums below cannot wrap: two large 32-bit values could otherwise
    // add up to a small number and pass the test.
    const std::uint64_t path_off = read_u32(blob, at), path_len = read_u32(blob, at + 4);
    const std::uint64_t data_off = read_u32(blob, at + 8), data_len = read_u32(blob, at + 12);
    if (path_off + path_len > blob.size() || data_off + data_len > blob.size()) {
      return Err{fmt::format("Entry {} of the compiled-in web client lies outside it.", i)};
    }
    const Entry e = table.entry(i);
    // Strictly ascending order rules out duplicates as well, and the binary search in find depends
    // on it.
    if (i > 0 && !(previous < e.path)) {
      return Err{fmt::format("The compiled-in web client's paths are out of order at {}.",
                             std::string(e.path))};
    }
    previous = e.path;
  }
  return table;
}

EmbeddedAssetTable::Entry EmbeddedAssetTable::entry(std::size_t i) const {
  const std::size_t at = kHeaderSize + i * kEntrySize;
  const auto* base = reinterpret_cast<const char*>(blob_.data());
  return Entry{std::string_view(base + read_u32(blob_, at), read_u32(blob_, at + 4)),
               blob_.subspan(read_u32(blob_, at + 8), read_u32(blob_, at + 12)),
               read_u32(blob_, at + 16)};
}

// Binary search over the half-open range [lo, hi); an empty table skips the loop and finds
// nothing.
std::optional<std::size_t> EmbeddedAssetTable::find(std::string_view path) const {
  std::size_t lo = 0, hi = count_;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    const std::string_view p = entry(mid).path;
    if (p == path) return mid;
    if (p < path) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return std::nullopt;
}

bool EmbeddedAssetTable::contains(std::string_view path) const {
  return find(path).has_value();
}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view path) const {
  const auto i = find(path);
  if (!i) return std::nullopt;
  const Entry e = entry(*i);
  std::string out(e.length, '\0');
  // Passes the buffer's capacity in and receives the number of bytes written. A stream longer than
  // the recorded length fails to decode, and a shorter one is caught by comparing the two below.
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(e.data.size(), e.data.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != e.length) return std::nullopt;
  return out;
}

std::vector<std::string_view> EmbeddedAssetTable::paths() const {
  std::vector<std::string_view> out;
  out.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i)
    out.push_back(entry(i).path);
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decodes in a single pass: "%2541" becomes "%41", not "A". A final "%4" or a "%zz" falls
    // through and is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string_view bundle_content_type(std::string_view path) {
  return static_content_type(path);
}

std::optional<BundleFile> lookup_bundle_file(const EmbeddedAssetTable& table,
                                             std::string_view request_path) {
  std::string_view trimmed = request_path;
  // Trimming precedes decoding, so only a literal "/" is dropped, not a trailing "%2F".
  if (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string path = percent_decode(trimmed);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::string keyed = "/" + path;
  // The exact path wins over the guesses. "/about/" becomes "about" and tries "/about",
  // "/about.html", then "/about/index.html".
  const std::string candidates[] = {keyed, keyed + ".html", keyed + "/index.html"};
  std::string chosen;
  for (const auto& c : candidates) {
    if (table.contains(c)) {
      chosen = c;
      break;
    }
  }
  if (chosen.empty()) {
    log::module("shell")->debug("Asset `{}` not found; fallback to index.html", path);
    chosen = "/index.html";
  }
  // If the chosen entry does not decode, the result is none; the later candidates and the fallback
  // page are not tried.
  auto bytes = table.get(chosen);
  if (!bytes) return std::nullopt;
  return BundleFile{chosen, std::move(*bytes), std::string(bundle_content_type(chosen))};
}

}  // namespace pavlet
