/*
 * Turns a media id into a path on disk, and a stored name into the headers a browser gets with it.
 * The two coroutines share one directory lookup and run it on the blocking pool; everything else
 * is string work that touches no disk. A path found goes to `media_content_type`, and the type it
 * gives goes with the kind to `media_content_disposition`, which picks inline or attachment
 * through `is_inline_safe`. Nothing is cached: each lookup asks the file system again.
 */
#include "src/media/media_files.h"

#include <sys/stat.h>

#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "src/async/blocking.h"
#include "src/base/utf8.h"

namespace pavlet {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOctetStream = "application/octet-stream";
constexpr std::size_t kMaxDownloadNameChars = 120;

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

// Extensions stand in lower case because the lookup lower-cases its argument before comparing. The
// array size must equal the number of rows: a larger one would leave blank rows at the end, and an
// empty extension would then match one and get an empty type.
constexpr std::array<MimeEntry, 28> kMimeTable{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mov", "video/quicktime"},
    {"ogg", "video/ogg"},
    {"ogv", "video/ogg"},
    {"mkv", "video/x-matroska"},
    {"avi", "video/x-msvideo"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"rtf", "application/rtf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"zip", "application/zip"},
}};

// `stat` follows symbolic links, so a link to nothing counts as absent, as does an entry that
// cannot be examined.
bool exists_any(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::optional<fs::path> find_now(const fs::path& dir, const std::string& id) {
  fs::path bare = dir / id;
  if (exists_any(bare)) return bare;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  // The dot belongs to the prefix so that id "ab" finds "ab.png" but not "abc.png".
  const std::string prefix = id + ".";
  const std::string copy = board_copy_name(id);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    std::string name = utf8::lossy(it->path().filename().native());
    // Without this skip a lookup of the original could answer with its reduced copy, since
    // "<id>.board.jpg" has the prefix too.
    if (name == copy) continue;
    if (name.starts_with(prefix)) return it->path();
  }
  return std::nullopt;
}

// The essence of a content type: the text before its first ";", white space trimmed.
std::string essence_of(std::string_view content_type) {
  return utf8::trim(content_type.substr(0, content_type.find(';')));
}

bool attr_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

asio::awaitable<std::optional<fs::path>> resolve_media_file(fs::path dir, std::string id,
                                                            bool original) {
  // The lambda may capture by reference: the parameters live in the coroutine's frame, which waits
  // here until the work is done.
  co_return co_await rt::run_blocking([&]() -> std::optional<fs::path> {
    if (!original) {
      fs::path copy = dir / board_copy_name(id);
      if (exists_any(copy)) return copy;
    }
    return find_now(dir, id);
  });
}

asio::awaitable<std::optional<fs::path>> find_media_file(fs::path dir, std::string id) {
  co_return co_await rt::run_blocking([&] { return find_now(dir, id); });
}

std::string_view mime_for_extension(std::string_view extension) {
  std::string lower;
  for (char c : extension)
    lower += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  for (const auto& e : kMimeTable) {
    if (e.extension == lower) return e.type;
  }
  return kOctetStream;
}

bool is_inline_safe(std::string_view content_type) {
  std::string essence = essence_of(content_type);
  if (essence == "text/csv" || essence == "text/plain" || essence == "text/markdown" ||
      essence == "application/pdf") {
    return true;
  }
  // SVG is kept out because, unlike the raster formats, it can carry script.
  if (essence.starts_with("image/")) return essence != "image/svg+xml";
  return essence.starts_with("video/");
}

std::string clean_download_name(std::string_view name) {
  std::size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  std::u32string kept;
  for (char32_t c : utf8::decode_lossy(name)) {
    // Control characters are dropped before the count, so they use up none of the 120 places. The
    // count is of code points, not bytes, and the trim comes last, so the result can be shorter
    // than the limit.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    if (kept.size() == kMaxDownloadNameChars) break;
    kept += c;
  }
  return utf8::encode(utf8::trim(kept));
}

std::string media_content_type(const fs::path& stored, MediaKind kind) {
  const std::string name = stored.filename().native();
  std::size_t dot = name.rfind('.');
  std::string type(kOctetStream);
  // A dot in first place begins a name rather than an extension: ".png" stays
  // application/octet-stream.
  if (dot != std::string::npos && dot != 0) {
    std::string_view ext = std::string_view(name).substr(dot + 1);
    if (utf8::valid(ext)) type = mime_for_extension(ext);
  }
  if (kind == MediaKind::kFiles) {
    std::string essence = essence_of(type);
    // Of the table's types this catches txt, md and csv: "notes.md" under files goes out as
    // text/plain, while the same name under another kind keeps text/markdown.
    if (essence.size() >= 5 && essence.starts_with("text/") && is_inline_safe(type)) {
      type = "text/plain; charset=utf-8";
    }
  }
  return type;
}

std::optional<std::string> media_content_disposition(MediaKind kind, std::string_view content_type,
                                                     const std::string* name) {
  const std::string_view files_type = is_inline_safe(content_type) ? "inline" : "attachment";
  std::string clean = name ? clean_download_name(*name) : std::string();
  // A name can be cleaned down to nothing, as "a/" is, and then counts as not given. Files still
  // state inline or attachment; images and videos send no header.
  if (clean.empty()) {
    if (kind == MediaKind::kFiles) return std::string(files_type);
    return std::nullopt;
  }
  std::string encoded;
  // Escaping goes byte by byte over the UTF-8 text, as the `filename*` form requires: "a b.txt"
  // becomes a%20b.txt and "é" becomes %C3%A9.
  for (unsigned char c : clean) {
    if (attr_char(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  std::string_view type = kind == MediaKind::kFiles ? files_type : "inline";
  return fmt::format("{}; filename*=UTF-8''{}", type, encoded);
}

}  // namespace pavlet
