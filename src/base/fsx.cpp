/*
 * Wraps POSIX file calls so that a failure comes back as an IoError, and builds copying and atomic
 * replacement on top of them. A replacement takes the guard for its path, writes and flushes a
 * temporary sibling, then renames it over the target, so a reader finds either the old content or
 * the new. Guards meet in one process-wide table keyed by resolved path, where a slot exists while
 * somebody holds it or waits for it.
 */
#include "src/base/fsx.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "src/base/utf8.h"

namespace pavlet {
namespace fs = std::filesystem;

IoError IoError::os(int err) {
  return IoError{err, std::generic_category().message(err)};
}

bool IoError::not_found() const {
  return code == ENOENT;
}

// --- Env ---------------------------------------------------------------------------------------

Env& Env::real() {
  static Env env;
  return env;
}

Result<std::string, IoError> Env::read_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err{IoError::os(errno)};
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may overwrite errno, so the read error is saved first.
      int err = errno;
      ::close(fd);
      return Err{IoError::os(err)};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<int, IoError> Env::open(const fs::path& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Err{IoError::os(errno)};
  return fd;
}

Result<std::size_t, IoError> Env::write(int fd, const char* data, std::size_t size) {
  ssize_t n = ::write(fd, data, size);
  if (n < 0) return Err{IoError::os(errno)};
  return static_cast<std::size_t>(n);
}

IoStatus Env::fsync(int fd) {
  if (::fsync(fd) != 0) return Err{IoError::os(errno)};
  return Unit{};
}

IoStatus Env::close(int fd) {
  if (::close(fd) != 0) return Err{IoError::os(errno)};
  return Unit{};
}

IoStatus Env::rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Err{IoError::os(errno)};
  return Unit{};
}

IoStatus Env::remove(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return Err{IoError::os(errno)};
  return Unit{};
}

IoStatus Env::create_directories(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err{IoError::os(ec.value())};
  return Unit{};
}

IoStatus Env::remove_all(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Err{IoError::os(ec.value())};
  return Unit{};
}

Result<std::uint64_t, IoError> Env::free_space(const fs::path& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return Err{IoError::os(errno)};
  // Both factors are widened first, so the product is computed in 64 bits even where the statvfs
  // fields are narrower.
  return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

IoStatus Env::link(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) != 0) return Err{IoError::os(errno)};
  return Unit{};
}

// --- copy_to_new_file --------------------------------------------------------------------------

IoStatus copy_to_new_file(const fs::path& from, const fs::path& to, Env& env) {
  auto in = env.open(from, O_RDONLY, 0);
  if (!in) return Err{std::move(in).error()};
  // With O_EXCL a successful open means the file was created here, so the removal after a failed
  // copy cannot hit a file that was there before.
  auto out = env.open(to, O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (!out) {
    (void)env.close(*in);
    return Err{std::move(out).error()};
  }
  auto copied = [&]() -> IoStatus {
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = ::read(*in, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err{IoError::os(errno)};
      if (n == 0) return Unit{};
      PAVLET_TRY(write_all(*out, std::string_view(buf.data(), static_cast<std::size_t>(n)), env));
    }
  }();
  (void)env.close(*in);
  auto closed = env.close(*out);
  // Some file systems report a failed write only at close, so a close error fails the copy. An
  // earlier error is kept, as it is the first cause.
  if (copied && !closed) copied = Err{std::move(closed).error()};
  if (!copied) (void)env.remove(to);
  return copied;
}

// --- write_file_atomic -------------------------------------------------------------------------

namespace {

// A path split into directory and final name. The temporary file sits beside the target, because
// rename() does not work across file systems.
struct Target {
  fs::path dir;  // empty for a bare file name
  std::string name;

  fs::path file() const { return dir.empty() ? fs::path(name) : dir / name; }
  fs::path temp() const { return dir.empty() ? fs::path(name + ".tmp") : dir / (name + ".tmp"); }
  fs::path dir_to_sync() const { return dir.empty() ? fs::path(".") : dir; }
};

// The directory and final name of `path`. Empty and "." elements (a trailing separator, "a/.")
// do not count, so "a/b/" names b in a; a path that ends in "..", is the root or is empty has no
// name.
std::optional<Target> split_target(const fs::path& path) {
  std::vector<fs::path> elems;
  for (const auto& e : path)
    elems.push_back(e);
  // Only trailing elements are dropped: "a/./b/" keeps its inner "." and gives the directory "a/."
  // and the name "b".
  while (!elems.empty() && (elems.back().empty() || elems.back() == "."))
    elems.pop_back();
  if (elems.empty()) return std::nullopt;
  const fs::path& last = elems.back();
  if (last == ".." || last == path.root_directory() || last == path.root_name()) {
    return std::nullopt;
  }
  Target t;
  t.name = last.native();
  for (std::size_t i = 0; i + 1 < elems.size(); ++i)
    t.dir /= elems[i];
  return t;
}

// Writers of one file meet on the same key: the resolved directory joined with the final name.
std::string guard_key(const fs::path& path) {
  std::error_code ec;
  auto target = split_target(path);
  if (!target) {
    fs::path abs = fs::absolute(path, ec);
    // A path without a usable name still gets a key, so the guard can be built; the write itself
    // then refuses the path.
    return (ec ? path : abs).lexically_normal().native();
  }
  fs::path dir = target->dir.empty() ? fs::path(".") : target->dir;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) abs = dir;
  // Links are resolved in the directory but not in the final name, because rename() replaces that
  // name itself and not what a link there points to. With /srv, a real directory, as the working
  // directory, "a.json" and "/srv/a.json" both give "/srv/a.json".
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) resolved = abs.lexically_normal();
  return (resolved / target->name).native();
}

// Takes no lock itself and relies on the caller to hold the guard for `path`: two writers at once
// would share one ".tmp" file and mix their bytes.
IoStatus write_unguarded(const fs::path& path, std::string_view bytes, Env& env) {
  auto target = split_target(path);
  if (!target) return Err{IoError::custom("a file to write needs a name")};
  const fs::path temp = target->temp();

  // O_TRUNC without O_EXCL lets a ".tmp" left by a killed process be overwritten instead of
  // blocking later writes.
  auto opened = env.open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!opened) return Err{std::move(opened).error()};
  const int fd = *opened;
  // Only for failures while `fd` is still open. Once close has been called the descriptor must not
  // be closed again, since its number may already belong to another file, so the later paths just
  // remove the temporary file.
  auto give_up = [&](IoError error) -> IoStatus {
    (void)env.close(fd);
    (void)env.remove(temp);
    return Err{std::move(error)};
  };

  if (auto wrote = write_all(fd, bytes, env); !wrote) return give_up(std::move(wrote).error());
  for (;;) {
    // The bytes are flushed before the rename; otherwise a crash could leave the final name on
    // empty or partial content.
    auto synced = env.fsync(fd);
    if (synced) break;
    if (synced.error().code == EINTR) continue;
    return give_up(std::move(synced).error());
  }
  if (auto closed = env.close(fd); !closed) {
    (void)env.remove(temp);
    return Err{std::move(closed).error()};
  }
  if (auto renamed = env.rename(temp, target->file()); !renamed) {
    // The old content is still in place; the half-done new one is of no use to anybody.
    (void)env.remove(temp);
    return Err{std::move(renamed).error()};
  }
  // The rename is the commit point; flushing the directory only makes it durable sooner, so a
  // failure here is not the caller's concern.
  if (auto dir = env.open(target->dir_to_sync(), O_RDONLY | O_DIRECTORY, 0)) {
    (void)env.fsync(*dir);
    (void)env.close(*dir);
  }
  return Unit{};
}

}  // namespace

IoStatus write_all(int fd, std::string_view bytes, Env& env) {
  while (!bytes.empty()) {
    // A write may accept less than it was offered: with 10 bytes left and 4 accepted, the next
    // round offers the remaining 6.
    auto wrote = env.write(fd, bytes.data(), bytes.size());
    if (!wrote) {
      if (wrote.error().code == EINTR) continue;
      return Err{std::move(wrote).error()};
    }
    // Without this check a descriptor that accepts nothing would keep the loop running forever.
    if (*wrote == 0) return Err{IoError::custom("failed to write whole buffer")};
    bytes.remove_prefix(*wrote);
  }
  return Unit{};
}

// `mu` is held for the whole life of a guard. `users` counts the holder and those waiting, and is
// guarded by the table's mutex, not by this one.
struct FileWriteGuard::Slot {
  std::mutex mu;
  std::size_t users = 0;
};

namespace {

struct GuardTable {
  std::mutex mu;
  std::unordered_map<std::string, std::unique_ptr<FileWriteGuard::Slot>> slots;
};

GuardTable& guard_table() {
  static GuardTable table;
  return table;
}

}  // namespace

// Joins the slot under the table lock, then waits on the slot's own mutex. The count rises before
// the table lock is dropped, so the slot cannot be erased while this guard waits. Waiting outside
// the table lock lets writers of other files go on. The mutex is not recursive: a thread that
// holds the guard of a file must not build a second one for it.
FileWriteGuard::FileWriteGuard(const fs::path& target) : key_(guard_key(target)) {
  auto& table = guard_table();
  {
    std::lock_guard lock(table.mu);
    auto& slot = table.slots[key_];
    if (!slot) slot = std::make_unique<Slot>();
    ++slot->users;
    slot_ = slot.get();
  }
  slot_->mu.lock();
}

// The slot is unlocked before the count drops, since erasing it destroys the mutex. With one
// holder and one waiter `users` is 2: the first to leave makes it 1 and the slot stays, the second
// makes it 0 and erases it.
FileWriteGuard::~FileWriteGuard() {
  slot_->mu.unlock();
  auto& table = guard_table();
  std::lock_guard lock(table.mu);
  if (--slot_->users == 0) table.slots.erase(key_);
}

// Resolves `target` afresh, so a relative path is taken against the working directory at the time
// of this call.
bool FileWriteGuard::guards(const fs::path& target) const {
  return guard_key(target) == key_;
}

IoStatus write_file_atomic(const fs::path& path, std::string_view bytes, Env& env) {
  FileWriteGuard guard(path);
  return write_unguarded(path, bytes, env);
}

IoStatus write_file_atomic(const FileWriteGuard& held, const fs::path& path, std::string_view bytes,
                           Env& env) {
  // The assert is gone in builds with NDEBUG, so holding the right guard is the caller's duty.
  // This overload must not lock, as the caller's guard already holds the mutex.
  assert(held.guards(path));
  (void)held;
  return write_unguarded(path, bytes, env);
}

std::string display_path(const fs::path& path) {
  return utf8::lossy(path.native());
}

}  // namespace pavlet
