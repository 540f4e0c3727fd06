// The file work of a backup, each step one job on the blocking pool: directories, whole files
// written in place, and the planned media copy of a case file or of the index.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/base/fsx.h"
#include "src/base/result.h"
#include "src/export/media_copy.h"

namespace pavlet {

// Creates `dir` with every missing parent.
boost::asio::awaitable<IoStatus> make_export_dir(std::filesystem::path dir);

// Creates or truncates `path` and writes all of `text` (not atomic: a backup writes new files).
boost::asio::awaitable<IoStatus> write_export_file(std::filesystem::path path, std::string text);

// A media directory about to be copied: none when `source` cannot be looked at (there is no
// such directory), else its planned copy or the planning's failure text.
struct MediaSource {
  std::filesystem::path dir;
  std::optional<Result<std::vector<MediaCopyItem>, std::string>> plan;

  // The names the copy will give; empty when nothing will be copied.
  CopiedMedia copied() const;
};

boost::asio::awaitable<MediaSource> look_at_media(std::filesystem::path source,
                                                  MediaFs& fs = MediaFs::real());

// Copies a planned media directory into `destination`, which is created first (a failure there
// is `create_failure` followed by the system's text). Does nothing for a source that is not
// there; the planning's failure text for one that could not be listed.
boost::asio::awaitable<Status<std::string>> copy_looked_at_media(const MediaSource& media,
                                                                 std::filesystem::path destination,
                                                                 std::string_view create_failure,
                                                                 MediaFs& fs = MediaFs::real());

}  // namespace pavlet
