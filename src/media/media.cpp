/*
 * Turns media kinds, ids and file names into the text, JSON and paths under which media are kept,
 * without touching the disk itself. The text of a kind doubles as its directory name and its JSON
 * value, so changing it moves where files are looked for. Folder paths are built from ids that
 * pass `is_segment_id`, and a stored name joins an id to the cleaned extension of the original
 * file name.
 */
#include "src/media/media.h"

#include <fmt/format.h>

#include "src/base/ids.h"
#include "src/base/json_reader.h"
#include "src/base/office_layout.h"

namespace pavlet {
namespace fs = std::filesystem;

std::string_view media_kind_text(MediaKind kind) {
  switch (kind) {
    case MediaKind::kImages:
      return "images";
    case MediaKind::kVideos:
      return "videos";
    case MediaKind::kFiles:
      break;
  }
  return "files";
}

std::optional<MediaKind> parse_media_kind(std::string_view text) {
  // Comparing against `media_kind_text` keeps both directions in step. The match is exact, so
  // "Images" gives none, and a new kind must be added to this list to be parsed.
  for (MediaKind k : {MediaKind::kImages, MediaKind::kVideos, MediaKind::kFiles}) {
    if (media_kind_text(k) == text) return k;
  }
  return std::nullopt;
}

Result<SegmentId, std::string> SegmentId::parse(std::string_view text) {
  if (!is_segment_id(text)) return Err{std::string(kInvalid)};
  return SegmentId(std::string(text));
}

std::string imported_media_json(const ImportedMedia& media) {
  json::Value v = json::Value::object();
  v["id"] = media.id;
  v["kind"] = media_kind_text(media.kind);
  v["fileName"] = media.file_name;
  v["mime"] = media.mime;
  v["size"] = media.size;
  return json::compact(v);
}

std::string MediaImportError::message() const {
  switch (kind) {
    case Kind::kTooLarge:
      return "The file is larger than the host takes.";
    case Kind::kDiskFull:
      return "The host disk is nearly full.";
    case Kind::kRead:
      return fmt::format("Cannot read the file: {}", cause.message);
    case Kind::kWrite:
      break;
  }
  return fmt::format("Cannot write the copy: {}", cause.message);
}

Result<fs::path, std::string> board_media_dir(const fs::path& office_dir,
                                              std::string_view folder_id) {
  // Checked before joining, because `/` with an absolute right side would discard `office_dir`.
  if (!is_segment_id(folder_id)) return Err{std::string(kNotAFolderId)};
  return office_dir / kBoardsDirName / folder_id / kMediaDirName;
}

fs::path index_media_dir(const fs::path& office_dir, MediaKind kind) {
  return office_dir / kIndexDirName / kMediaDirName / media_kind_text(kind);
}

fs::path media_dir(const MediaScope& scope, const fs::path& office_dir, MediaKind kind) {
  if (scope.is_index()) return index_media_dir(office_dir, kind);
  // A SegmentId always passes the folder-id check.
  return *board_media_dir(office_dir, scope.folder_id().text()) / media_kind_text(kind);
}

std::string safe_extension(std::string_view file_name) {
  // Trailing slashes go first, so "a/b.png/" still yields "png" rather than an empty last
  // component.
  while (!file_name.empty() && file_name.back() == '/')
    file_name.remove_suffix(1);
  std::size_t slash = file_name.rfind('/');
  std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  std::size_t dot = last.rfind('.');
  // "." and ".." end up here too: their last dot is either the first character or leaves an
  // empty or dotted extension.
  if (dot == std::string_view::npos || dot == 0) return {};
  std::string_view ext = last.substr(dot + 1);
  // An overlong extension is dropped whole, not cut, since a shortened one could name another
  // type.
  if (ext.empty() || ext.size() > kMaxStoredExtension) return {};
  std::string out;
  // One character outside ASCII letters and digits rejects the whole extension. "My.Cat.JPG" gives
  // "jpg", while "a.j-g" gives an empty string.
  for (char c : ext) {
    bool digit = c >= '0' && c <= '9';
    bool lower = c >= 'a' && c <= 'z';
    bool upper = c >= 'A' && c <= 'Z';
    if (!digit && !lower && !upper) return {};
    out += upper ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::string stored_file_name(std::string_view id, std::string_view file_name) {
  std::string ext = safe_extension(file_name);
  // Without this, the name would end in a bare dot.
  if (ext.empty()) return std::string(id);
  return fmt::format("{}.{}", id, ext);
}

std::string board_copy_name(std::string_view id) {
  return fmt::format("{}{}", id, kBoardCopySuffix);
}

MediaKind media_kind_for_mime(std::string_view mime) {
  // `substr` clamps to the length, so a short or empty `mime` is fine and falls through to
  // `kFiles`. Case matters: "Image/png" also counts as a plain file.
  if (mime.substr(0, 6) == "video/") return MediaKind::kVideos;
  if (mime.substr(0, 6) == "image/") return MediaKind::kImages;
  return MediaKind::kFiles;
}

}  // namespace pavlet
