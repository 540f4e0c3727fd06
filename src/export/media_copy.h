// The flat copy of a media directory into a backup: every regular file below the source lands
// directly in the destination (the kind directories "images", "videos" and "files" merge), its
// extension lower-cased; links and other special entries are passed over. The copy is planned
// first (one listing of the tree), so the Markdown written before the copy can already link each
// media id to the name its original will have.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/base/fsx.h"
#include "src/base/result.h"

namespace pavlet {

// The file-system calls of a copy, one virtual each so that a test can fail any single one.
class MediaFs {
 public:
  enum class EntryKind { kDirectory, kRegular, kOther };

  virtual ~MediaFs() = default;
  static MediaFs& real();

  // The names in `dir` ("." and ".." left out), in the order the directory yields them. An
  // error while reading the next entry fails the listing: nothing is passed off as complete.
  virtual Result<std::vector<std::string>, IoError> list(const std::filesystem::path& dir);
  // The kind of the entry itself, links not followed.
  virtual Result<EntryKind, IoError> kind_of(const std::filesystem::path& entry);
  // Copies `from` to `to`, creating or replacing `to`.
  virtual IoStatus copy(const std::filesystem::path& from, const std::filesystem::path& to);
};

// One file of a planned copy.
struct MediaCopyItem {
  std::filesystem::path source;
  std::string name;  // in the destination
};

// The destination name of a media file: a valid UTF-8 name with a "." after its first character
// gets the part after its last "." lower-cased (ASCII letters only): "AB12.JPG" gives
// "AB12.jpg"; ".Hidden", "noext" and names that are not UTF-8 stay as they are.
std::string media_copy_name(std::string_view name);

// Every regular file below `source` in listing order, depth first, with its destination name.
// Errors: "Failed to read media dir: {}", "Failed to stat {}: {}" (the entry's path). Blocking.
Result<std::vector<MediaCopyItem>, std::string> plan_media_copy(const std::filesystem::path& source,
                                                                MediaFs& fs = MediaFs::real());

// Copies the planned files into `destination` one after the other; "Failed to copy media file:
// {}" at the first that fails (those before stay). Blocking.
Status<std::string> copy_planned_media(const std::vector<MediaCopyItem>& plan,
                                       const std::filesystem::path& destination,
                                       MediaFs& fs = MediaFs::real());

// plan_media_copy and copy_planned_media, each on the blocking pool.
boost::asio::awaitable<Status<std::string>> copy_media_dir(std::filesystem::path source,
                                                           std::filesystem::path destination,
                                                           MediaFs& fs = MediaFs::real());

// Which copied file a media id names: the file named by the id, else the first
// "<id>.<extension>" that is not the id's board copy, as copied; none when neither was copied.
class CopiedMedia {
 public:
  CopiedMedia() = default;
  explicit CopiedMedia(const std::vector<MediaCopyItem>& plan);

  // The copied original of `id`, or `id` itself when there is none.
  std::string link_name(std::string_view id) const;

 private:
  std::vector<std::string> names_;  // in plan order
};

}  // namespace pavlet
