// The case-file list of an office, "folders.json": reading it strictly, writing it byte-stable,
// and the one lock that turns every change into a whole read-change-write that no other change
// can interleave with. Nothing of the list is cached: the file is the only state.
//
// File work runs on the blocking pool of the runtime that runs the calling coroutine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/async/mutex.h"
#include "src/base/fsx.h"
#include "src/base/result.h"

namespace pavlet {

inline constexpr std::string_view kFoldersFileName = "folders.json";

// One case file. The fields are in the order of the JSON keys.
struct Folder {
  std::string id;
  std::string name;
  std::string color;
  std::uint64_t created_at = 0;  // "createdAt", ms since the Unix epoch; the list's sort key
  bool archived = false;
  bool is_template = false;  // "isTemplate"

  friend bool operator==(const Folder&, const Folder&) = default;
};

// Why "folders.json" could not be read or written. A text that does not parse is kInvalidData,
// or kUnexpectedEof when it ends inside a value (an empty or cut-short file); `error` holds the
// operating-system error for kIo and the JSON reader's description otherwise.
struct FolderFileError {
  enum class Kind { kIo, kInvalidData, kUnexpectedEof };
  Kind kind = Kind::kIo;
  IoError error;

  const std::string& message() const { return error.message; }
};

template <typename T>
using FolderResult = Result<T, FolderFileError>;

// Stable, ascending by createdAt; records with equal createdAt keep their order.
void sort_folders(std::vector<Folder>& folders);

// The two written forms of a record: indented as a member of the file's array (brace at two
// spaces, keys at four), or compact as the HTTP replies carry it. Keys in field order, always all
// six; strings escaped only where JSON requires it, everything else kept as UTF-8.
enum class FolderForm { kFile, kCompact };
void serialize_folder(std::string& out, const Folder& folder, FolderForm form);

// A whole list in either form: "[]" when empty, no newline at the end.
std::string serialize_folders(const std::vector<Folder>& folders, FolderForm form);
// One record in compact form.
std::string folder_json(const Folder& folder);

// The records of the text of "folders.json", sorted. "id", "name", "color" (strings) and
// "createdAt" (an unsigned 64-bit integer) are required; "archived" and "isTemplate" are
// booleans, false when absent; other keys are skipped; a key given twice is refused.
FolderResult<std::vector<Folder>> parse_folders(std::string_view text);

// Reads and parses the file at `path`; a missing file is an empty list. Takes no lock: a change
// calls it while holding its store's lock.
boost::asio::awaitable<FolderResult<std::vector<Folder>>> read_folders(std::filesystem::path path,
                                                                       Env& env = Env::real());

// Replaces the file at `path` with `folders` in the file form. Takes no lock, and two calls for
// the same path must not overlap (they share one temporary file): the store's lock sees to it.
boost::asio::awaitable<Status<FolderFileError>> write_json_file(std::filesystem::path path,
                                                                std::vector<Folder> folders,
                                                                Env& env = Env::real());

// The "folders.json" of one office with the lock that serialises its changes. The running host
// holds one, shared by every request; a reader that is not part of the host (the backup) may
// make its own.
class FolderStore {
 public:
  explicit FolderStore(const std::filesystem::path& office_dir, Env& env = Env::real());
  FolderStore(const FolderStore&) = delete;
  FolderStore& operator=(const FolderStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  Env& env() const { return *env_; }

  // The lock every change holds from before its read until its write is over.
  boost::asio::awaitable<rt::MutexGuard> lock() { return lock_.lock(); }
  // Tasks waiting for the lock now; for tests and diagnostics.
  std::size_t waiting() const { return lock_.waiting(); }

 private:
  std::filesystem::path path_;
  Env* env_;
  rt::AsyncMutex lock_;
};

// The list, sorted, read under the store's lock so that no change is seen half done.
boost::asio::awaitable<FolderResult<std::vector<Folder>>> list_folders(FolderStore& store);

// What a change decided after looking at the list.
enum class FolderChange { kWrite, kKeep };

// One change of the list: under the store's lock, reads the list, hands it to `change` and, when
// that answers kWrite, sorts and writes it back. Answers the decision, or the read or write
// failure (the file is then unchanged). The lock is held until the write is over even when the
// calling task is abandoned meanwhile, so two writes of the file never overlap. `change` runs
// on the calling task and must not wait.
boost::asio::awaitable<FolderResult<FolderChange>> change_folders(
    FolderStore& store, std::function<FolderChange(std::vector<Folder>&)> change);

}  // namespace pavlet
