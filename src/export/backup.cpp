#include "src/export/backup.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "src/api/folder.h"
#include "src/api/host_session.h"
#include "src/async/task.h"
#include "src/base/file_name.h"
#include "src/base/ids.h"
#include "src/base/log.h"
#include "src/base/office_layout.h"
#include "src/base/version.h"
#include "src/board/board_server.h"
#include "src/export/board_read.h"
#include "src/export/export_files.h"
#include "src/export/record_markdown.h"
#include "src/media/media.h"

// GCC 12 inlines Asio's allocation of a coroutine frame and its release on the unwinding path
// of the coroutine's first call into the same function, and then takes the two for a mismatched
// pair (they are aligned_alloc and free, through Asio's own operators).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace pavlet {
namespace {

namespace fs = std::filesystem;

// What every case file of a run shares.
struct Run {
  BoardServer& server;
  BoardOffice office;  // the office being backed up
  std::string office_name;
  fs::path export_root;
  ExportFormat format;
  const BackupOptions& options;
  ExportNames names;
};

std::string connection_end(const ExportJson& connection, std::string_view key) {
  if (!connection.is_object()) return "?";
  auto it = connection.find(key);
  if (it == connection.end() || !it->is_string()) return "?";
  return it->get<std::string>();
}

std::string board_markdown(const Folder& folder, const Run& run, const std::string& timestamp,
                           const BoardContents& board, const CopiedMedia& media) {
  std::string out;
  fmt::format_to(std::back_inserter(out), "# {}\n\n", folder.name);
  fmt::format_to(std::back_inserter(out), "_Exported {} from the {} office, folder id `{}`._\n\n",
                 timestamp, run.office_name, folder.id);
  const RecordMarkdownContext context{&media, &board.note_texts};

  // Records in stacking order first (an id listed twice is rendered twice), then the rest.
  std::unordered_set<std::string> rendered;
  if (!board.objects.empty() && !board.ordered_ids.empty()) {
    std::unordered_map<std::string, const ExportJson*> by_id;
    for (const ExportJson& record : board.objects) {
      if (!record.is_object()) continue;
      auto id = record.find("id");
      if (id != record.end() && id->is_string()) by_id[id->get<std::string>()] = &record;
    }
    for (const std::string& id : board.ordered_ids) {
      auto it = by_id.find(id);
      if (it == by_id.end()) continue;
      render_record_markdown(*it->second, out, context);
      rendered.insert(id);
    }
  }
  for (const ExportJson& record : board.objects) {
    if (record.is_object()) {
      auto id = record.find("id");
      if (id != record.end() && id->is_string() && rendered.count(id->get<std::string>()) != 0) {
        continue;
      }
    }
    render_record_markdown(record, out, context);
  }

  if (!board.connections.empty()) {
    out += "\n## Connections\n\n";
    for (const ExportJson& connection : board.connections) {
      fmt::format_to(std::back_inserter(out), "- `{}` \u2192 `{}`\n",
                     connection_end(connection, "sourceObjectId"),
                     connection_end(connection, "targetObjectId"));
    }
  }
  return out;
}

ExportJson board_json(const Folder& folder, const Run& run, const std::string& timestamp,
                      BoardContents board) {
  ExportJson document = ExportJson::object();
  document["appVersion"] = kAppVersion;
  document["board"] = {{"color", folder.color},
                       {"createdAt", format_timestamp(folder.created_at)},
                       {"id", folder.id},
                       {"name", folder.name},
                       {"updatedAt", timestamp}};
  document["connections"] = std::move(board.connections);
  document["objects"] = std::move(board.objects);
  document["office"] = {{"id", run.office.office_id}, {"name", run.office_name}};
  document["orderedObjectIds"] = std::move(board.ordered_ids);
  document["timestamp"] = timestamp;
  return document;
}

// The board in a document of its own, dropped once its contents are read.
Result<BoardContents, std::string> read_board(crdt::ByteView snapshot) {
  auto doc = load_snapshot(snapshot);
  if (!doc.ok()) {
    if (doc.error().step == SnapshotError::Step::kDecode) {
      return Err{fmt::format("Invalid CRDT update bytes: {}", doc.error().message)};
    }
    return Err{fmt::format("Failed to apply CRDT update: {}", doc.error().message)};
  }
  return read_board_contents(*doc);
}

using Snapshot = Result<crdt::Bytes, std::string>;

// A board's snapshot taken ahead in a task of its own, so that the next boards' rooms open (most
// of a board's time) while this one is written.
rt::JoinHandle<Snapshot> snapshot_ahead(const asio::any_io_executor& ex, const Run& run,
                                        std::string id) {
  return rt::spawn(ex,
                   [&server = run.server, office = run.office,
                    id = std::move(id)]() -> asio::awaitable<Snapshot> {
                     std::optional<BoardOffice> expected = office;
                     co_return co_await snapshot_board(server, id, std::move(expected));
                   });
}

// A case file made ready ahead: its name claimed, its directory made and its snapshot being
// taken; or the text that skips it.
struct Prepared {
  std::string name;
  fs::path dir;
  rt::JoinHandle<Snapshot> snapshot;
};
using Preparing = Result<Prepared, std::string>;

// The case files made ready ahead, in list order. A run that ends early (cancelled) aborts the
// snapshots it will not use.
class PreparedAhead : public std::deque<Preparing> {
 public:
  PreparedAhead() = default;
  PreparedAhead(const PreparedAhead&) = delete;
  PreparedAhead& operator=(const PreparedAhead&) = delete;
  ~PreparedAhead() {
    for (auto& prepared : *this) {
      if (prepared.ok()) prepared->snapshot.abort();
    }
  }
};

// The first steps of one case file, in list order: the names of the run are claimed one after
// the other, and no room is opened for a case file whose directory cannot be made.
asio::awaitable<Preparing> prepare_folder(const Folder& folder, Run& run,
                                          const asio::any_io_executor& ex) {
  // The id names the case file's directories: nothing else may reach a path.
  if (!is_segment_id(folder.id)) {
    co_return Err{fmt::format("Failed to snapshot folder state: {}", kNotAFolderId)};
  }
  std::string name = run.names.claim(folder.name, folder.id);
  fs::path dir = run.export_root / name;
  if (auto made = co_await make_export_dir(dir); !made.ok()) {
    co_return Err{fmt::format("Failed to create target dir: {}", made.error().message)};
  }
  co_return Prepared{std::move(name), std::move(dir), snapshot_ahead(ex, run, folder.id)};
}

// Whether the board server still serves the run's office: a snapshot taken ahead is used only
// then, so that a case file met after a switch is skipped as if its snapshot came now.
asio::awaitable<bool> still_serving(const Run& run) {
  auto served = co_await run.server.served_office.read();
  const auto& office = *served;
  co_return office && office->office_id == run.office.office_id &&
      office->office_dir == run.office.office_dir;
}

// The rest of one case file's steps, once made ready; the failure text skips it.
asio::awaitable<Result<ExportedFolder, std::string>> export_folder(const Folder& folder, Run& run,
                                                                   Preparing preparing) {
  if (!preparing.ok()) co_return Err{std::move(preparing).error()};
  Prepared prepared = std::move(preparing).value();
  const std::string& name = prepared.name;
  const fs::path& dir = prepared.dir;

  auto joined = co_await prepared.snapshot.join();
  Snapshot snapshot = joined.ok() ? std::move(joined).value()
                                  : Snapshot(Err{std::string("the snapshot was abandoned")});
  if (snapshot.ok() && !co_await still_serving(run)) {
    snapshot = Err{std::string(kServerNotStarted)};
  }
  if (!snapshot.ok()) {
    co_return Err{fmt::format("Failed to snapshot folder state: {}", snapshot.error())};
  }
  auto read = read_board(*snapshot);
  if (!read.ok()) co_return Err{std::move(read).error()};
  BoardContents board = std::move(read).value();
  const std::string timestamp = now_timestamp(run.options.clock);

  // The media are looked at before the file is written, so that its links name the copies.
  const auto media_dir = board_media_dir(run.office.office_dir, folder.id);
  const MediaSource media = co_await look_at_media(*media_dir);

  fs::path file;
  if (run.format == ExportFormat::kJson) {
    file = dir / (name + ".json");
    auto text = render_export_json(board_json(folder, run, timestamp, std::move(board)));
    if (!text.ok()) co_return Err{std::move(text).error()};
    auto written = co_await write_export_file(file, std::move(*text));
    if (!written.ok())
      co_return Err{fmt::format("Failed to write JSON: {}", written.error().message)};
  } else {
    file = dir / (name + ".md");
    std::string text = board_markdown(folder, run, timestamp, board, media.copied());
    auto written = co_await write_export_file(file, std::move(text));
    if (!written.ok()) {
      co_return Err{fmt::format("Failed to write Markdown: {}", written.error().message)};
    }
  }

  fs::path media_copy = dir / kMediaDirName;
  auto copied =
      co_await copy_looked_at_media(media, std::move(media_copy), "Failed to create media dir: ");
  if (!copied.ok()) co_return Err{std::move(copied).error()};
  co_return ExportedFolder{display_path(file), folder.id, folder.name};
}

}  // namespace

Result<ExportFormat, std::string> parse_export_format(std::string_view text) {
  if (text == "markdown" || text == "md") return ExportFormat::kMarkdown;
  if (text == "json") return ExportFormat::kJson;
  return Err{fmt::format("unknown export format: {}", text)};
}

json::Value backup_report_value(const BackupReport& report) {
  json::Value value = json::Value::object();
  value["targetDir"] = report.target_dir;
  json::Value exported = json::Value::array();
  for (const ExportedFolder& folder : report.exported) {
    json::Value entry = json::Value::object();
    entry["primaryPath"] = folder.primary_path;
    entry["folderId"] = folder.folder_id;
    entry["folderName"] = folder.folder_name;
    exported.push_back(std::move(entry));
  }
  value["exported"] = std::move(exported);
  value["skipped"] = report.skipped;
  value["indexPath"] = report.index_path ? json::Value(*report.index_path) : json::Value(nullptr);
  return value;
}

ExportNames::ExportNames() {
  for (std::string_view reserved : {kIndexMarkdownName, kIndexJsonName, kIndexMediaName})
    taken_.push_back(full_lower_case(reserved));
}

bool ExportNames::take(const std::string& name) {
  std::string lower = full_lower_case(name);
  for (const std::string& taken : taken_) {
    if (taken == lower) return false;
  }
  taken_.push_back(std::move(lower));
  return true;
}

std::string ExportNames::claim(std::string_view name, std::string_view id) {
  const std::string base = sanitize_file_name(name, sanitize_file_name(id, "_"));
  if (take(base)) return base;
  std::string candidate = fmt::format("{} ({})", base, id);
  for (int n = 2; !take(candidate); ++n)
    candidate = fmt::format("{} ({} {})", base, id, n);
  return candidate;
}

boost::asio::awaitable<Result<BackupReport, std::string>> export_all_folders(
    const rt::WatchCell<HostContext>& host_state, BoardServer& board_server, std::string format,
    std::string target_dir, BackupOptions options) {
  auto context = current_host_context(host_state);
  if (!context) co_return Err{std::string(kHostNotReady)};

  // A store of this run's own: the office API's lock is not taken.
  FolderStore store(context->office_dir);
  auto folders = co_await list_folders(store);
  if (!folders.ok()) {
    co_return Err{fmt::format("Failed to read folders.json: {}", folders.error().message())};
  }
  const std::string office_name =
      context->manifest ? manifest_snapshot(*context->manifest).name : std::string();

  auto parsed = parse_export_format(format);
  if (!parsed.ok()) co_return Err{std::move(parsed).error()};

  const fs::path export_root =
      fs::path(target_dir) /
      sanitize_file_name(office_name, sanitize_file_name(context->office_id, "_"));
  if (auto made = co_await make_export_dir(export_root); !made.ok()) {
    co_return Err{fmt::format("Failed to create target dir: {}", made.error().message)};
  }

  Run run{board_server, BoardOffice{context->office_dir, context->office_id},
          office_name,  export_root,
          *parsed,      options,
          ExportNames()};
  BackupReport report;
  report.target_dir = display_path(export_root);
  // Snapshots of the next case files (at most one per core) are taken while one is written;
  // case files are still written, named and reported in list order.
  const auto ex = co_await asio::this_coro::executor;
  const std::size_t ahead = std::max(1u, std::thread::hardware_concurrency());
  PreparedAhead ahead_of_run;
  std::size_t next = 0;
  for (const Folder& folder : *folders) {
    while (next < folders->size() && ahead_of_run.size() < ahead) {
      const Folder& later = (*folders)[next++];
      Preparing prepared = co_await prepare_folder(later, run, ex);
      ahead_of_run.push_back(std::move(prepared));
    }
    Preparing preparing = std::move(ahead_of_run.front());
    ahead_of_run.pop_front();
    auto exported = co_await export_folder(folder, run, std::move(preparing));
    if (exported.ok()) {
      report.exported.push_back(std::move(exported).value());
    } else {
      log::root()->warn("Backup skipped folder {}: {}", folder.id, exported.error());
      report.skipped.push_back(folder.id);
    }
  }

  IndexExport index{context->office_id,  office_name, export_root,
                    context->office_dir, *parsed,     options.clock};
  auto index_path = co_await export_index(std::move(index), board_server);
  if (index_path.ok()) {
    report.index_path = display_path(*index_path);
  } else {
    log::root()->warn("Backup skipped the index: {}", index_path.error());
  }
  co_return report;
}

}  // namespace pavlet
