// The media vocabulary the host shares: the kinds of stored files, the ids accepted from URLs,
// whose media a file is, what storing a file gives or why it failed, and where stored files
// live and under which names.
//
//   <office>/index/media/<kind>/<id>[.<ext>]         the index of people
//   <office>/boards/<folder id>/media/<kind>/<id>[.<ext>]   a case file
//   <id>.board.jpg beside an image original            its reduced board copy
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/fsx.h"
#include "src/base/result.h"

namespace pavlet {

// The largest file the host stores: exactly this many bytes are accepted.
inline constexpr std::uint64_t kMaxMediaBytes = 104'857'600;
// Free space that must remain on the office's volume after a file is stored.
inline constexpr std::uint64_t kFreeSpaceReserve = 2'147'483'648;
// The one buffer a file is copied through.
inline constexpr std::size_t kMediaCopyBufferBytes = 262'144;
// The longer side of a board copy.
inline constexpr std::uint32_t kIndexBoardCopySide = 640;
inline constexpr std::uint32_t kFolderBoardCopySide = 2048;
// The memory the board copies being made at once may take between them (what their decoders
// hold at their peak): a copy that does not fit waits for those before it; one larger than all
// of it runs alone.
inline constexpr std::uint64_t kBoardCopyMemoryBudget = 512ull * 1024 * 1024;
// A stored name keeps an extension of at most this many characters.
inline constexpr std::size_t kMaxStoredExtension = 12;

inline constexpr std::string_view kBoardCopySuffix = ".board.jpg";

enum class MediaKind { kImages, kVideos, kFiles };

// "images", "videos" or "files": the sub-directory, the URL segment and the JSON value.
std::string_view media_kind_text(MediaKind kind);
// Exactly one of the three lower-case words.
std::optional<MediaKind> parse_media_kind(std::string_view text);

// An id accepted from a URL: 1 to 64 characters of [0-9a-z]. Made only by parsing, so a path
// built from one never leaves its directory.
class SegmentId {
 public:
  static constexpr std::string_view kInvalid = "an id is 1 to 64 characters of [0-9a-z]";
  static Result<SegmentId, std::string> parse(std::string_view text);

  const std::string& text() const { return text_; }
  friend bool operator==(const SegmentId&, const SegmentId&) = default;

 private:
  explicit SegmentId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Whose media: the office's index of people, or one case file.
class MediaScope {
 public:
  static MediaScope index() { return MediaScope(std::nullopt); }
  static MediaScope folder(SegmentId id) { return MediaScope(std::move(id)); }

  bool is_index() const { return !folder_; }
  // The case file's id; only for a folder scope.
  const SegmentId& folder_id() const { return *folder_; }
  // The longer side of this scope's board copies.
  std::uint32_t board_copy_side() const {
    return is_index() ? kIndexBoardCopySide : kFolderBoardCopySide;
  }

 private:
  explicit MediaScope(std::optional<SegmentId> folder) : folder_(std::move(folder)) {}
  std::optional<SegmentId> folder_;
};

// One stored file, as the upload routes and the import commands answer it.
struct ImportedMedia {
  std::string id;
  MediaKind kind = MediaKind::kFiles;
  std::string file_name;  // the name it was offered under, not the stored one
  std::string mime;
  std::uint64_t size = 0;
};

// {"id":..,"kind":..,"fileName":..,"mime":..,"size":..}, compact, keys in this order.
std::string imported_media_json(const ImportedMedia& media);

struct MediaImportError {
  enum class Kind { kTooLarge, kDiskFull, kRead, kWrite };
  Kind kind = Kind::kWrite;
  IoError cause;  // of kRead and kWrite

  static MediaImportError too_large() { return {Kind::kTooLarge, {}}; }
  static MediaImportError disk_full() { return {Kind::kDiskFull, {}}; }
  static MediaImportError read(IoError e) { return {Kind::kRead, std::move(e)}; }
  static MediaImportError write(IoError e) { return {Kind::kWrite, std::move(e)}; }

  // What users see, e.g. "Cannot write the copy: No space left on device".
  std::string message() const;
};

// <office>/boards/<folder id>/media; "not a folder id" for anything but 1 to 64 characters of
// [a-z0-9].
Result<std::filesystem::path, std::string> board_media_dir(const std::filesystem::path& office_dir,
                                                           std::string_view folder_id);
// <office>/index/media/<kind>.
std::filesystem::path index_media_dir(const std::filesystem::path& office_dir, MediaKind kind);
// The directory of `scope`'s media of `kind`. Path arithmetic only.
std::filesystem::path media_dir(const MediaScope& scope, const std::filesystem::path& office_dir,
                                MediaKind kind);

// The lower-cased extension of the last "/"-separated component of `file_name` ("\" is an
// ordinary character) when it is 1 to 12 ASCII letters or digits after a "." that does not
// begin the component; empty otherwise.
std::string safe_extension(std::string_view file_name);
// "<id>.<ext>" with the name's safe extension, or the id alone.
std::string stored_file_name(std::string_view id, std::string_view file_name);
// "<id>.board.jpg".
std::string board_copy_name(std::string_view id);

// The kind a file of content type `mime` is stored under: "video/..." videos, "image/..."
// images, anything else files (byte for byte, case-sensitive).
MediaKind media_kind_for_mime(std::string_view mime);

}  // namespace pavlet
