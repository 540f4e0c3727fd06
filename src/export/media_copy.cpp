/*
 * Copies a media tree flat into one directory in two passes. plan_media_copy walks the source and
 * pairs each regular file with its destination name, and copy_planned_media then works through
 * that list. copy_media_dir runs both passes on the blocking pool, while CopiedMedia answers from
 * the names of such a plan which file a media id links to. The disk is reached through MediaFs,
 * and the first error ends the pass it happens in.
 */
#include "src/export/media_copy.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "src/base/utf8.h"
#include "src/board/room_store.h"
#include "src/media/media.h"

namespace pavlet {

namespace fs = std::filesystem;

MediaFs& MediaFs::real() {
  static MediaFs instance;
  return instance;
}

Result<std::vector<std::string>, IoError> MediaFs::list(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Err{IoError::os(ec.value())};
  std::vector<std::string> names;
  // increment(ec) reports a read error through `ec`, where a plain ++ would throw.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  // The increment that failed left the iterator at the end, with the error in `ec`.
  if (ec) return Err{IoError::os(ec.value())};
  return names;
}

Result<MediaFs::EntryKind, IoError> MediaFs::kind_of(const fs::path& entry) {
  // lstat looks at the link itself, so a link to a directory is kOther and the walk cannot leave
  // the tree or loop through it.
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) return Err{IoError::os(errno)};
  if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
  if (S_ISREG(st.st_mode)) return EntryKind::kRegular;
  return EntryKind::kOther;
}

IoStatus MediaFs::copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // Without overwrite_existing a file already at `to` would make the copy fail.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return Err{IoError::os(ec.value())};
  return Unit{};
}

std::string media_copy_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // Only the last dot counts: "scan.V2.PDF" becomes "scan.V2.pdf".
  if (dot == std::string_view::npos || dot == 0 || !utf8::valid(name)) return std::string(name);
  std::string out(name);
  for (std::size_t i = dot + 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

Result<std::vector<MediaCopyItem>, std::string> plan_media_copy(const fs::path& source,
                                                                MediaFs& fs) {
  // Directories are listed whole before their entries are looked at, so the walk holds no
  // directory open while it descends; the stack keeps each level's place.
  struct Level {
    fs::path dir;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  std::vector<MediaCopyItem> plan;
  std::vector<Level> stack;
  auto enter = [&fs, &stack](const fs::path& dir) -> Status<std::string> {
    auto names = fs.list(dir);
    if (!names.ok()) return Err{fmt::format("Failed to read media dir: {}", names.error().message)};
    stack.push_back(Level{dir, std::move(names).value(), 0});
    return Unit{};
  };
  if (auto entered = enter(source); !entered.ok()) return Err{std::move(entered).error()};
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.next == level.names.size()) {
      stack.pop_back();
      continue;
    }
    // The name is copied and the place advanced before enter() runs: its push_back may move the
    // stack's levels and leave `level` dangling.
    const std::string name = level.names[level.next++];
    fs::path entry = level.dir / name;
    auto kind = fs.kind_of(entry);
    if (!kind.ok()) {
      return Err{fmt::format("Failed to stat {}: {}", display_path(entry), kind.error().message)};
    }
    if (*kind == MediaFs::EntryKind::kDirectory) {
      if (auto entered = enter(entry); !entered.ok()) return Err{std::move(entered).error()};
    } else if (*kind == MediaFs::EntryKind::kRegular) {
      plan.push_back(MediaCopyItem{std::move(entry), media_copy_name(name)});
    }
  }
  return plan;
}

Status<std::string> copy_planned_media(const std::vector<MediaCopyItem>& plan,
                                       const fs::path& destination, MediaFs& fs) {
  for (const MediaCopyItem& item : plan) {
    auto copied = fs.copy(item.source, destination / item.name);
    if (!copied.ok()) {
      return Err{fmt::format("Failed to copy media file: {}", copied.error().message)};
    }
  }
  return Unit{};
}

boost::asio::awaitable<Status<std::string>> copy_media_dir(fs::path source, fs::path destination,
                                                           MediaFs& fs) {
  // The job borrows `source` from the coroutine frame, which is why the paths are parameters by
  // value.
  auto plan_job = [&source, &fs] { return plan_media_copy(source, fs); };
  auto planned = co_await blocking_job(std::move(plan_job));
  // Two results are nested here: the outer one is that of the blocking job, the inner one that of
  // the plan itself.
  if (!planned.ok()) co_return Err{std::move(planned).error()};
  if (!planned->ok()) co_return Err{std::move(*planned).error()};
  auto plan = std::move(*planned).value();
  auto copy_job = [&plan, &destination, &fs] { return copy_planned_media(plan, destination, fs); };
  auto copied = co_await blocking_job(std::move(copy_job));
  if (!copied.ok()) co_return Err{std::move(copied).error()};
  co_return std::move(copied).value();
}

CopiedMedia::CopiedMedia(const std::vector<MediaCopyItem>& plan) {
  names_.reserve(plan.size());
  for (const MediaCopyItem& item : plan)
    names_.push_back(item.name);
}

std::string CopiedMedia::link_name(std::string_view id) const {
  // An empty id is a prefix of every name, so without this return it could pick a dot file such as
  // ".Hidden".
  if (id.empty()) return std::string();
  const std::string board_copy = board_copy_name(id);
  const std::string* first = nullptr;
  for (const std::string& name : names_) {
    // An exact name wins even when a "<id>.<extension>" stands earlier in the plan, so the loop
    // goes on after finding a candidate.
    if (name == id) return name;
    // The length test asks for at least one character after the dot: for the id "AB12", "AB12.jpg"
    // fits and "AB12." does not.
    if (first == nullptr && name.size() > id.size() + 1 && name.starts_with(id) &&
        name[id.size()] == '.' && name != board_copy) {
      first = &name;
    }
  }
  return first != nullptr ? *first : std::string(id);
}

}  // namespace pavlet
