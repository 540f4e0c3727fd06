/*
 * Formats log records and appends them to a file whose size is tracked in memory rather than asked
 * of the system for each record. install_logging gives one formatter to the logger and a clone to
 * the file sink; sink_it_ then formats a record, cuts it if too long, restarts the file if needed
 * and writes. spdlog's base_sink holds its mutex around sink_it_, so the descriptor and the size
 * need no lock of their own.
 */
#include "src/shell/shell_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>

#include "src/base/log.h"

namespace pavlet {
namespace fs = std::filesystem;

namespace {

// Supplies the capital level names for a custom pattern flag. clone is needed because cloning the
// whole formatter, as install_logging does, clones its custom flags too.
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view text;
    switch (msg.level) {
      case spdlog::level::info:
        text = "INFO";
        break;
      case spdlog::level::warn:
        text = "WARN";
        break;
      case spdlog::level::debug:
        text = "DEBUG";
        break;
      case spdlog::level::trace:
        text = "TRACE";
        break;
      default:  // error and critical
        text = "ERROR";
        break;
    }
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

int open_for_append(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// write may take only part of the buffer, so the loop moves on by what was taken. An interruption
// by a signal is retried; another error drops the remainder.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

std::unique_ptr<spdlog::formatter> log_record_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag is registered before set_pattern, which compiles the pattern with the custom flags
  // known at that moment.
  f->add_flag<LevelFlag>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
  return f;
}

// Takes ownership of fd, which restart or the destructor closes.
RestartingFileSink::RestartingFileSink(fs::path path, int fd, std::uint64_t size,
                                       std::uint64_t limit)
    : path_(std::move(path)), fd_(fd), size_(size), limit_(limit) {}

RestartingFileSink::~RestartingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<RestartingFileSink>, std::string> RestartingFileSink::open(
    fs::path path, std::uint64_t limit) {
  const int fd = open_for_append(path);
  if (fd < 0) {
    return Err{fmt::format("Cannot open the log file {}: {}", path.string(), std::strerror(errno))};
  }
  struct stat st;
  // Starting from the size on disk makes bytes of earlier runs count towards the limit.
  const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  auto sink = std::make_shared<RestartingFileSink>(std::move(path), fd, size, limit);
  // A file left over the limit by an older program starts anew before the first record.
  if (size > limit) sink->restart();
  return sink;
}

void RestartingFileSink::restart() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
  // With the old name unlinked, O_CREAT begins an empty file. If opening fails, fd_ is negative
  // and sink_it_ discards records.
  fd_ = open_for_append(path_);
  size_ = 0;
}

void RestartingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t buf;
  formatter_->format(msg, buf);
  std::size_t length = buf.size();
  if (length > limit_) {
    // Keep the head of the record and its line break.
    length = static_cast<std::size_t>(limit_);
    if (length > 0) buf[length - 1] = '\n';
  }
  // With a limit of 5,000,000 and 4,999,950 bytes written, a record of 60 would reach 5,000,010,
  // so it goes first into a new file; one of 50 still fits exactly.
  if (size_ + length > limit_) restart();
  if (fd_ < 0) return;
  write_all(fd_, buf.data(), length);
  size_ += length;
}

Status<std::string> install_logging(const std::optional<fs::path>& log_dir) {
  const auto formatter = log_record_formatter();
  log::set_formatter(*formatter);
  if (!log_dir) return Unit{};
  std::error_code ec;
  fs::create_directories(*log_dir, ec);
  if (ec) {
    return Err{
        fmt::format("Cannot create the log directory {}: {}", log_dir->string(), ec.message())};
  }
  auto sink = RestartingFileSink::open(*log_dir / kLogFileName, kLogFileLimit);
  if (!sink.ok()) return Err{std::move(sink).error()};
  (*sink)->set_formatter(formatter->clone());
  log::add_sink(*sink);
  return Unit{};
}

}  // namespace pavlet
