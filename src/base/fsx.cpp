#include "src/base/fsx.h"

#include <fcntl.h>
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

// --- write_file_atomic -------------------------------------------------------------------------

namespace {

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
    return (ec ? path : abs).lexically_normal().native();
  }
  fs::path dir = target->dir.empty() ? fs::path(".") : target->dir;
  fs::path abs = fs::absolute(dir, ec);
  if (ec) abs = dir;
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) resolved = abs.lexically_normal();
  return (resolved / target->name).native();
}

IoStatus write_unguarded(const fs::path& path, std::string_view bytes, Env& env) {
  auto target = split_target(path);
  if (!target) return Err{IoError::custom("a file to write needs a name")};
  const fs::path temp = target->temp();

  auto opened = env.open(temp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!opened) return Err{std::move(opened).error()};
  const int fd = *opened;
  auto give_up = [&](IoError error) -> IoStatus {
    (void)env.close(fd);
    (void)env.remove(temp);
    return Err{std::move(error)};
  };

  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    auto wrote = env.write(fd, data, left);
    if (!wrote) {
      if (wrote.error().code == EINTR) continue;
      return give_up(std::move(wrote).error());
    }
    if (*wrote == 0) return give_up(IoError::custom("failed to write whole buffer"));
    data += *wrote;
    left -= *wrote;
  }
  for (;;) {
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

FileWriteGuard::~FileWriteGuard() {
  slot_->mu.unlock();
  auto& table = guard_table();
  std::lock_guard lock(table.mu);
  if (--slot_->users == 0) table.slots.erase(key_);
}

bool FileWriteGuard::guards(const fs::path& target) const {
  return guard_key(target) == key_;
}

IoStatus write_file_atomic(const fs::path& path, std::string_view bytes, Env& env) {
  FileWriteGuard guard(path);
  return write_unguarded(path, bytes, env);
}

IoStatus write_file_atomic(const FileWriteGuard& held, const fs::path& path, std::string_view bytes,
                           Env& env) {
  assert(held.guards(path));
  (void)held;
  return write_unguarded(path, bytes, env);
}

// --- clock and identifiers ---------------------------------------------------------------------

std::uint64_t millis_since_epoch(std::int64_t seconds, std::int64_t nanos) {
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanos) / 1000000;
}

std::uint64_t now_millis() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return millis_since_epoch(ts.tv_sec, ts.tv_nsec);
}

namespace {

constexpr std::string_view kIdAlphabet = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kIdLength = 10;

// xoshiro256**: fast and of good quality; identifiers need uniqueness, not secrecy.
class Xoshiro256 {
 public:
  explicit Xoshiro256(std::uint64_t seed) {
    for (auto& word : s_)
      word = splitmix(seed);
  }
  std::uint64_t operator()() {
    const std::uint64_t result = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static std::uint64_t splitmix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t s_[4];
};

Xoshiro256& thread_generator() {
  thread_local Xoshiro256 generator([] {
    auto ticks =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    auto thread =
        static_cast<std::uint64_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    return ticks ^ (thread * 0x9E3779B97F4A7C15ULL);
  }());
  return generator;
}

}  // namespace

std::string id_from_draws(const std::function<std::uint64_t()>& next) {
  // The largest multiple of 36 that fits: draws at or above it would make the low characters
  // more likely, so they are drawn again.
  constexpr std::uint64_t kLimit = UINT64_MAX - UINT64_MAX % kIdAlphabet.size();
  std::string id;
  id.reserve(kIdLength);
  while (id.size() < kIdLength) {
    std::uint64_t draw = next();
    if (draw >= kLimit) continue;
    id.push_back(kIdAlphabet[draw % kIdAlphabet.size()]);
  }
  return id;
}

std::string new_id() {
  auto& generator = thread_generator();
  return id_from_draws([&generator] { return generator(); });
}

bool is_segment_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// --- file names --------------------------------------------------------------------------------

namespace {

bool forbidden_in_file_name(char32_t c) {
  switch (c) {
    case U'"':
    case U'*':
    case U'/':
    case U':':
    case U'<':
    case U'>':
    case U'?':
    case U'\\':
    case U'|':
      return true;
    default:
      return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
  }
}

bool is_reserved_device_name(std::string_view stem) {
  std::string lower(stem);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         lower[3] >= '1' && lower[3] <= '9';
}

}  // namespace

std::string sanitize_file_name(std::string_view name, std::string_view fallback) {
  constexpr std::size_t kMaxChars = 64;
  std::u32string decoded = utf8::decode_lossy(name);
  std::u32string_view trimmed = utf8::trim(decoded);

  std::u32string kept;
  for (char32_t c : trimmed.substr(0, kMaxChars))
    kept.push_back(forbidden_in_file_name(c) ? U'_' : c);
  while (!kept.empty() && (kept.back() == U'.' || kept.back() == U' '))
    kept.pop_back();
  if (kept.empty()) return std::string(fallback);

  std::string result = utf8::encode(kept);
  std::string_view stem = std::string_view(result).substr(0, result.find('.'));
  if (!stem.empty() && is_reserved_device_name(stem)) result += '_';
  return result;
}

std::string display_path(const fs::path& path) {
  return utf8::lossy(path.native());
}

}  // namespace pavlet
