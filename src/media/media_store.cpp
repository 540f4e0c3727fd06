#include "src/media/media_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "src/async/blocking.h"
#include "src/base/ids.h"
#include "src/media/board_copy.h"

namespace pavlet {
namespace fs = std::filesystem;

namespace {

// A stored name that exists already (another upload drew the same id) draws again, this often.
constexpr int kIdDraws = 16;

// The file being written: closed and deleted unless it was kept, also when the storing task is
// cancelled and unwinds through here.
class PartialFile {
 public:
  explicit PartialFile(Env& env) : env_(env) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  ~PartialFile() { discard(); }

  void opened(fs::path path, int fd) {
    path_ = std::move(path);
    fd_ = fd;
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

  // Closes it; the close's error.
  IoStatus close() {
    int fd = std::exchange(fd_, -1);
    return env_.close(fd);
  }
  void keep() { kept_ = true; }
  // Blocking; also run by the destructor.
  void discard() {
    if (fd_ >= 0) (void)env_.close(std::exchange(fd_, -1));
    if (!kept_ && !path_.empty()) (void)env_.remove(std::exchange(path_, fs::path()));
  }

 private:
  Env& env_;
  fs::path path_;
  int fd_ = -1;
  bool kept_ = false;
};

// Creates the directory and a new file in it named after a fresh id; the id.
Result<std::string, IoError> create_stored_file(Env& env, const fs::path& dir,
                                                const std::string& file_name, PartialFile& file) {
  if (auto made = env.create_directories(dir); !made) return Err{std::move(made).error()};
  IoError last;
  for (int draw = 0; draw < kIdDraws; ++draw) {
    std::string id = new_id();
    fs::path path = dir / stored_file_name(id, file_name);
    auto fd = env.open(path, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd) {
      file.opened(std::move(path), *fd);
      return id;
    }
    if (fd.error().code != EEXIST) return Err{std::move(fd).error()};
    last = std::move(fd).error();
  }
  return Err{std::move(last)};
}

bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

// Copies `source` to `fd` through one buffer: the bytes copied. The buffer is filled from as
// many reads as it takes before each write, since the source gives at most what its own buffer
// holds per read and every write is a trip to the blocking pool. The read that takes the total
// past `limit` fails the copy before anything of it is written.
asio::awaitable<Result<std::uint64_t, MediaImportError>> copy_source(
    ByteSource& source, int fd, std::optional<std::uint64_t> limit, Env& env) {
  std::vector<char> buffer(kMediaCopyBufferBytes, 0);
  std::uint64_t total = 0;
  for (;;) {
    std::size_t filled = 0;
    bool end = false;
    while (filled < buffer.size()) {
      auto got = co_await source.read(std::span<char>(buffer).subspan(filled));
      if (!got) co_return Err{MediaImportError::read(std::move(got).error())};
      if (*got == 0) {
        end = true;
        break;
      }
      total += *got;
      if (limit && total > *limit) co_return Err{MediaImportError::too_large()};
      filled += *got;
    }
    if (filled > 0) {
      auto wrote = co_await rt::run_blocking(
          [&] { return write_all(fd, std::string_view(buffer.data(), filled), env); });
      if (!wrote) co_return Err{MediaImportError::write(std::move(wrote).error())};
    }
    if (end) co_return total;
  }
}

// Makes the board copy of a stored image within the host-wide bounds on image work: its share
// of the memory budget (what its decode holds at its peak, read from the image's header), then
// a processor. Its outcome is dropped; only a cancellation of the waiting task goes on.
asio::awaitable<void> reduce_image(const fs::path& dir, const fs::path& stored,
                                   const std::string& id, std::uint32_t longest, Env& env) {
  try {
    BoardCopyOptions options;
    options.env = &env;
    auto cost =
        co_await rt::run_blocking([&] { return board_copy_cost(stored, longest, options); });
    if (!cost) co_return;  // no copy to make
    auto share = co_await board_copy_budget().acquire(*cost);
    auto permit = co_await board_copy_permits().acquire();
    co_await rt::run_blocking([&] {
      try {
        (void)make_board_copy(dir, stored, id, longest, options);
      } catch (const std::exception&) {
        // No copy, as for any other failure (memory for a large image, for one).
      }
    });
  } catch (const boost::system::system_error& e) {
    if (is_cancellation(e)) throw;
  }
}

}  // namespace

LocalFileSource::~LocalFileSource() {
  if (fd_ >= 0) ::close(fd_);
}

asio::awaitable<Result<std::size_t, IoError>> LocalFileSource::read(std::span<char> out) {
  co_return co_await rt::run_blocking([&]() -> Result<std::size_t, IoError> {
    if (fd_ < 0) {
      fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return Err{IoError::os(errno)};
    }
    for (;;) {
      ssize_t n = ::read(fd_, out.data(), out.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Err{IoError::os(errno)};
    }
  });
}

Status<MediaImportError> ensure_free_space(const fs::path& dir, std::uint64_t extra, Env& env) {
  auto available = env.free_space(dir);
  if (!available) return Unit{};
  std::uint64_t needed = extra > std::numeric_limits<std::uint64_t>::max() - kFreeSpaceReserve
                             ? std::numeric_limits<std::uint64_t>::max()
                             : extra + kFreeSpaceReserve;
  if (*available < needed) return Err{MediaImportError::disk_full()};
  return Unit{};
}

rt::Semaphore& board_copy_permits() {
  static rt::Semaphore permits(std::max(1u, std::thread::hardware_concurrency()));
  return permits;
}

rt::ByteBudget& board_copy_budget() {
  static rt::ByteBudget budget(kBoardCopyMemoryBudget);
  return budget;
}

asio::awaitable<Result<ImportedMedia, MediaImportError>> store_media(
    fs::path office_dir, MediaScope scope, std::string file_name, std::string mime,
    ByteSource& source, std::optional<std::uint64_t> limit, Env& env) {
  const MediaKind kind = media_kind_for_mime(mime);
  const fs::path dir = media_dir(scope, office_dir, kind);
  PartialFile file(env);
  auto created =
      co_await rt::run_blocking([&] { return create_stored_file(env, dir, file_name, file); });
  if (!created) co_return Err{MediaImportError::write(std::move(created).error())};
  const std::string id = std::move(*created);

  auto copied = co_await copy_source(source, file.fd(), limit, env);
  std::optional<MediaImportError> failure;
  if (!copied) failure = std::move(copied).error();
  if (!failure) {
    // Closed without an fsync: the answer does not wait for the disk.
    auto closed = co_await rt::run_blocking([&] { return file.close(); });
    if (!closed) failure = MediaImportError::write(std::move(closed).error());
  }
  if (failure) {
    co_await rt::run_blocking([&] { file.discard(); });
    co_return Err{std::move(*failure)};
  }
  file.keep();
  const fs::path stored = file.path();

  if (kind == MediaKind::kImages) {
    // The answer waits for the copy, so the client finds it (or its absence) at once; what
    // becomes of it changes nothing in the answer.
    co_await reduce_image(dir, stored, id, scope.board_copy_side(), env);
  }
  co_return ImportedMedia{id, kind, std::move(file_name), std::move(mime), *copied};
}

}  // namespace pavlet
