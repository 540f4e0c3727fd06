/*
 * Gives a new board its media by hard link, or by copy where linking fails, and takes it away
 * again from a record of what was made. One `SeedLeftovers` travels through the calls:
 * `make_board_dir` must run first, because `link_media` builds its destination from
 * `made.board_dir`, and then `link_media` runs once per reference. Entries that were already there
 * are never noted, which is what lets `remove_leftovers` work from the record alone.
 */
#include "src/api/seed_media.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "src/async/blocking.h"
#include "src/base/log.h"
#include "src/media/media_files.h"
#include "src/media/media_store.h"

namespace pavlet {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& media_logger() {
  static const auto l = log::module("media");
  return l;
}

// A dangling link counts as there: it is left alone like any other entry.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && fs::exists(st);
}

// The directories from `dir` up to (not including) `stop` that do not exist, parents first.
std::vector<fs::path> missing_dirs(const fs::path& dir, const fs::path& stop) {
  std::vector<fs::path> missing;
  // Stops at `stop`, at an empty path (a relative one used up) or at a root, which is its own
  // parent. With `stop` /o/b and `dir` /o/b/media/k, both levels absent, it collects media/k, then
  // media; the reversal puts media first.
  for (fs::path d = dir; !d.empty() && d != stop && d != d.parent_path(); d = d.parent_path()) {
    if (entry_exists(d)) break;
    missing.push_back(d);
  }
  std::reverse(missing.begin(), missing.end());
  return missing;
}

// Links (or copies) one source file into `dest_dir` under its own name.
Status<ApiError> link_one(const fs::path& office_dir, const fs::path& source,
                          const fs::path& dest_dir, SeedLeftovers& made, Env& env) {
  const fs::path dest = dest_dir / source.filename();
  // Returns without noting the file, so a rollback leaves it; a reference given twice also ends
  // here the second time.
  if (entry_exists(dest)) return Unit{};
  struct stat st;
  // No board copy beside an image, or an entry that is no file: nothing to link.
  if (::stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return Unit{};

  auto linked = env.link(source, dest);
  if (linked) {
    made.files.push_back(dest);
    return Unit{};
  }
  // Another name got there first: it is kept like any destination that exists.
  if (linked.error().code == EEXIST) return Unit{};

  // Only the copy needs this check: a hard link stores no second set of data.
  if (!ensure_free_space(office_dir, static_cast<std::uint64_t>(st.st_size), env)) {
    return Err{ApiError::insufficient_storage()};
  }
  auto copied = copy_to_new_file(source, dest, env);
  if (!copied) {
    auto cause = std::move(copied).error();
    return Err{
        ApiError::failed(IoError{cause.code, "cannot copy " + display_path(source) + " to " +
                                                 display_path(dest) + ": " + cause.message})};
  }
  made.files.push_back(dest);
  return Unit{};
}

}  // namespace

IoStatus make_board_dir(const fs::path& office_dir, const std::string& new_id, SeedLeftovers& made,
                        Env& env) {
  made.board_dir = office_dir / "boards" / new_id;
  PAVLET_TRY(env.create_directories(office_dir / "boards"));
  std::error_code ec;
  // For a directory that already exists this returns false without an error, so `made_board_dir`
  // stays false and the rollback removes single entries instead of the whole tree.
  made.made_board_dir = fs::create_directory(made.board_dir, ec);
  if (ec) return Err{IoError::os(ec.value())};
  return Unit{};
}

// `ref`, `made` and `env` are references used after suspension, so the caller must keep them alive
// until this finishes.
asio::awaitable<Status<ApiError>> link_media(fs::path office_dir, const MediaRef& ref,
                                             SeedLeftovers& made, Env& env) {
  const fs::path source_dir = media_dir(MediaScope::folder(ref.folder_id), office_dir, ref.kind);
  const fs::path dest_dir = made.board_dir / "media" / media_kind_text(ref.kind);
  const std::string& media_id = ref.media_id.text();
  auto original = co_await find_media_file(source_dir, media_id);
  if (!original) {
    media_logger()->warn("No stored file for {}/{}/{}", ref.folder_id.text(),
                         media_kind_text(ref.kind), media_id);
    co_return Unit{};
  }
  co_return co_await rt::run_blocking([&]() -> Status<ApiError> {
    // Must be worked out before the directories are created; afterwards none would be missing and
    // the rollback would not know which are new.
    auto missing = missing_dirs(dest_dir, made.board_dir);
    if (auto dir = env.create_directories(dest_dir); !dir) {
      auto cause = std::move(dir).error();
      return Err{ApiError::failed(
          IoError{cause.code, "cannot create " + display_path(dest_dir) + ": " + cause.message})};
    }
    made.dirs.insert(made.dirs.end(), missing.begin(), missing.end());
    // The original goes first; if the board copy then fails, the original is already in
    // `made.files` for the rollback.
    for (const fs::path& source : {*original, source_dir / board_copy_name(media_id)}) {
      PAVLET_TRY(link_one(office_dir, source, dest_dir, made, env));
    }
    return Unit{};
  });
}

void remove_leftovers(const SeedLeftovers& made, Env& env) {
  std::error_code ignored;
  if (made.made_board_dir) {
    fs::remove_all(made.board_dir, ignored);
    return;
  }
  for (auto it = made.files.rbegin(); it != made.files.rend(); ++it)
    (void)env.remove(*it);
  if (made.room_dir) fs::remove_all(*made.room_dir, ignored);
  // Backwards, so children go before their parents: media/k has to be gone before media can be
  // empty.
  for (auto it = made.dirs.rbegin(); it != made.dirs.rend(); ++it)
    fs::remove(*it, ignored);  // only an empty directory goes
}

}  // namespace pavlet
