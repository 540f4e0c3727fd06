// The file helpers the host shares: the all-or-nothing file replacement behind every JSON file
// the host keeps, and paths shown as text.
//
// File work goes through `Env` so tests can make any single step fail.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "src/base/result.h"

namespace pavlet {

// An operating-system error, or one of our own with `code` 0. `message` is what users see.
struct IoError {
  int code = 0;
  std::string message;

  static IoError os(int err);
  static IoError custom(std::string message) { return IoError{0, std::move(message)}; }
  bool not_found() const;
};

using IoStatus = Status<IoError>;

// The file-system calls the helpers make, one virtual per system call so that a test can fail
// exactly one step. Descriptors are plain POSIX descriptors.
class Env {
 public:
  virtual ~Env() = default;

  // The process-wide real file system.
  static Env& real();

  virtual Result<std::string, IoError> read_file(const std::filesystem::path& path);
  virtual Result<int, IoError> open(const std::filesystem::path& path, int flags, mode_t mode);
  // One write(2): how many bytes were accepted (0 is possible); EINTR comes back as an error.
  virtual Result<std::size_t, IoError> write(int fd, const char* data, std::size_t size);
  // EINTR comes back as an error.
  virtual IoStatus fsync(int fd);
  virtual IoStatus close(int fd);
  virtual IoStatus rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual IoStatus remove(const std::filesystem::path& path);
  // Creates `dir` and every missing ancestor (mode 0777 before the umask).
  virtual IoStatus create_directories(const std::filesystem::path& dir);
  // Removes `path` with everything below it; a missing one is no error. Stops at the first
  // failure, leaving what it did not get to.
  virtual IoStatus remove_all(const std::filesystem::path& path);
  // Bytes an unprivileged user may still write on the file system that holds `path`
  // (statvfs: available blocks times the fragment size).
  virtual Result<std::uint64_t, IoError> free_space(const std::filesystem::path& path);
  // One link(2): a new name `to` for the file `from`; an existing `to` is EEXIST.
  virtual IoStatus link(const std::filesystem::path& from, const std::filesystem::path& to);
};

// Serialises the writers of one file inside this process. `write_file_atomic` takes it on its
// own; a caller that reads, changes and writes a file holds it across all three so that a
// concurrent writer cannot slip in between and have its update lost.
class FileWriteGuard {
 public:
  explicit FileWriteGuard(const std::filesystem::path& target);
  ~FileWriteGuard();
  FileWriteGuard(const FileWriteGuard&) = delete;
  FileWriteGuard& operator=(const FileWriteGuard&) = delete;

  // Whether this guard is the one for `target`.
  bool guards(const std::filesystem::path& target) const;

  struct Slot;  // one per file being written; defined with the table that owns them

 private:
  std::string key_;
  Slot* slot_;
};

// Writes all of `bytes` to `fd`, again and again until none remain; EINTR is retried, a write
// that accepts nothing fails with "failed to write whole buffer".
IoStatus write_all(int fd, std::string_view bytes, Env& env = Env::real());

// Copies the file `from` into a new file `to`, created exclusively: an existing `to` is EEXIST
// and stays as it was. A copy that fails after `to` was created removes it again. Not flushed.
IoStatus copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to,
                          Env& env = Env::real());

// Replaces the file at `path` with exactly `bytes`, through the sibling "<name>.tmp": written,
// flushed, renamed over the target, then the directory flushed. On failure the target keeps its
// old content and the ".tmp" sibling is removed. Creates no directories.
IoStatus write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                           Env& env = Env::real());

// The same, for a caller that already holds the `FileWriteGuard` of `path`.
IoStatus write_file_atomic(const FileWriteGuard& held, const std::filesystem::path& path,
                           std::string_view bytes, Env& env = Env::real());

// A path as text for messages and logs (bytes that are not UTF-8 shown as U+FFFD).
std::string display_path(const std::filesystem::path& path);

}  // namespace pavlet
