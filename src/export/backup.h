// The backup of the open office into a directory the user picked: per case file one Markdown or
// one JSON file made from a snapshot of its board, next to a flat copy of its media, then the
// index of people; and the report of what was written and what was skipped.
//
//   <target>/<office name>/<case-file name>/<case-file name>.md|.json
//   <target>/<office name>/<case-file name>/media/...
//   <target>/<office name>/index.md|index.json
//   <target>/<office name>/index-media/...
//
// Only four failures end a run before anything is exported; a case file that cannot be exported
// is skipped with a warning ("Backup skipped folder {}: {}", target "app_lib") and so is the
// index ("Backup skipped the index: {}").
//
// A run backs up one office: every snapshot is taken only while the board server serves the
// office the run started with, so a case file met after an office switch is skipped (and so is
// the index) instead of being read from the next office.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/api/api_state.h"
#include "src/async/watch.h"
#include "src/base/json_reader.h"
#include "src/base/result.h"
#include "src/board/board_server.h"
#include "src/export/export_helpers.h"
#include "src/export/index_export.h"

namespace pavlet {

inline constexpr std::string_view kHostNotReady = "Host servers not ready";

// "markdown" and "md" give Markdown, "json" JSON, compared exactly; anything else
// "unknown export format: {}" with the text as given.
Result<ExportFormat, std::string> parse_export_format(std::string_view text);

struct ExportedFolder {
  std::string primary_path;  // the ".md" or ".json" file written
  std::string folder_id;
  std::string folder_name;  // as stored in "folders.json"

  friend bool operator==(const ExportedFolder&, const ExportedFolder&) = default;
};

struct BackupReport {
  std::string target_dir;  // the export root: the target directory joined with the office's name
  std::vector<ExportedFolder> exported;
  std::vector<std::string> skipped;       // case-file ids
  std::optional<std::string> index_path;  // none when the index was skipped

  friend bool operator==(const BackupReport&, const BackupReport&) = default;
};

// {"targetDir","exported":[{"primaryPath","folderId","folderName"}],"skipped","indexPath"},
// keys in this order, "indexPath" null when none.
json::Value backup_report_value(const BackupReport& report);

// The directory names of one run: each case file's name made safe for the file system (its id
// when nothing is left); a name already taken in this run, compared lower-cased as FAT and exFAT
// sticks compare names, or one of the index's "index.md", "index.json", "index-media", gets
// " (<id>)" appended, so no case file overwrites another or the index.
class ExportNames {
 public:
  ExportNames();
  // The name for case file `id` (a valid folder id), now taken.
  std::string claim(std::string_view name, std::string_view id);

 private:
  bool take(const std::string& name);
  std::vector<std::string> taken_;  // lower-cased
};

struct BackupOptions {
  // The time written into the files; the real-time clock when empty.
  WallClock clock;
};

// Backs up the office whose context `host_state` holds (see the top of this file). Errors, in
// the order they are checked: kHostNotReady, "Failed to read folders.json: {}", "unknown export
// format: {}", "Failed to create target dir: {}".
boost::asio::awaitable<Result<BackupReport, std::string>> export_all_folders(
    const rt::WatchCell<HostContext>& host_state, BoardServer& board_server, std::string format,
    std::string target_dir, BackupOptions options = {});

}  // namespace pavlet
