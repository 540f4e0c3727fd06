/*
 * Copies a file by writing a temporary one beside the destination and renaming it into place, so
 * the destination holds either its old content or the whole new one. Each step runs only if those
 * before it succeeded, and the first error is returned.
 */
#include "src/shell/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "src/base/ids.h"

namespace pavlet {

namespace {

constexpr std::size_t kCopyBuffer = 262'144;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the close's own failure (a delayed write error shows there).
  IoStatus close() {
    const int fd = fd_;
    // Cleared before the close so that the destructor does not close the same number again, which
    // another thread may have reused by then.
    fd_ = -1;
    if (::close(fd) != 0) return Err{IoError::os(errno)};
    return Unit{};
  }

 private:
  int fd_;
};

IoStatus copy_into(int in, int out) {
  std::vector<char> buffer(kCopyBuffer);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::os(errno)};
    }
    if (got == 0) return Unit{};
    if (auto written = write_all(out, std::string_view(buffer.data(), std::size_t(got)));
        !written.ok()) {
      return written;
    }
  }
}

}  // namespace

IoStatus copy_file_replacing(const std::filesystem::path& source,
                             const std::filesystem::path& destination) {
  Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return Err{IoError::os(errno)};

  // A name nothing else uses, beside the destination so that the rename stays on its volume.
  std::filesystem::path temp;
  int out_fd = -1;
  for (int attempt = 0; attempt < 16 && out_fd < 0; ++attempt) {
    temp = destination.parent_path() /
           ("." + destination.filename().string() + "." + new_id() + ".part");
    out_fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // Only a name that is already taken is worth another try with a new id; other errors would
    // repeat.
    if (out_fd < 0 && errno != EEXIST) break;
  }
  if (out_fd < 0) return Err{IoError::os(errno)};
  Fd out(out_fd);

  IoStatus copied = copy_into(in.get(), out.get());
  // The data is flushed and the close checked before the rename, so a late write error cannot
  // replace a good destination.
  if (copied.ok() && ::fsync(out.get()) != 0) copied = Err{IoError::os(errno)};
  if (copied.ok()) copied = out.close();
  if (copied.ok() && ::rename(temp.c_str(), destination.c_str()) != 0) {
    copied = Err{IoError::os(errno)};
  }
  if (!copied.ok()) ::unlink(temp.c_str());
  return copied;
}

}  // namespace pavlet
