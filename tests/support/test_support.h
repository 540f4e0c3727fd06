// Shared fixtures of the host tests: temporary directories, whole-file helpers, a log capture
// and a file system that fails one chosen step.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

#include "src/base/fsx.h"
#include "src/base/log.h"
#include "tests/support/eventually.h"

namespace pavlet::testing {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pavlet-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void put_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Names of everything directly in `dir`, sorted.
inline std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every regular file below `dir` (at any depth), relative to it, sorted; empty when `dir` does not
// exist.
inline std::vector<std::string> files_below(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(dir)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs in `dir` as the working directory for as long as it lives.
class InDirectory {
 public:
  explicit InDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~InDirectory() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Every record of the "app_lib::" loggers as "<logger> <level> <text>", from the moment the
// capture is made.
class LogCapture {
 public:
  LogCapture() { sink()->take(); }
  std::vector<std::string> lines() { return sink()->take(); }

 private:
  class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<std::string> take() {
      std::lock_guard lock(mutex_);
      return std::exchange(lines_, {});
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      lines_.push_back(std::string(msg.logger_name.data(), msg.logger_name.size()) + " " +
                       std::string(spdlog::level::to_string_view(msg.level).data(),
                                   spdlog::level::to_string_view(msg.level).size()) +
                       " " + std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

   private:
    std::vector<std::string> lines_;
  };

  static std::shared_ptr<MemorySink> sink() {
    static std::shared_ptr<MemorySink> s = [] {
      auto made = std::make_shared<MemorySink>();
      log::add_sink(made);
      return made;
    }();
    return s;
  }
};

// The real file system with one step made to fail: `fail` decides per call (by step name and
// path) whether it fails and with which errno. Steps: "read", "open", "write", "write-none"
// (write accepts no bytes), "fsync", "close", "rename", "remove", "mkdir", "remove-all",
// "statvfs", "link" (by the new name). The free space it reports is the real one, or `free_bytes`
// when that is set.
class FaultyEnv : public Env {
 public:
  using Decide = std::function<int(std::string_view step, const std::filesystem::path& path)>;
  explicit FaultyEnv(Decide fail) : fail_(std::move(fail)) {}

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<std::string, IoError> read_file(const std::filesystem::path& path) override {
    if (int e = check("read", path)) return Err{IoError::os(e)};
    return Env::real().read_file(path);
  }
  Result<int, IoError> open(const std::filesystem::path& path, int flags, mode_t mode) override {
    if (int e = check("open", path)) return Err{IoError::os(e)};
    auto fd = Env::real().open(path, flags, mode);
    if (fd) {
      std::lock_guard lock(mu_);
      fd_paths_.emplace_back(*fd, path);
    }
    return fd;
  }
  Result<std::size_t, IoError> write(int fd, const char* data, std::size_t size) override {
    if (int e = check("write", path_of(fd))) return Err{IoError::os(e)};
    if (check("write-none", path_of(fd))) return std::size_t{0};
    return Env::real().write(fd, data, size);
  }
  IoStatus fsync(int fd) override {
    if (int e = check("fsync", path_of(fd))) return Err{IoError::os(e)};
    return Env::real().fsync(fd);
  }
  IoStatus close(int fd) override {
    auto p = path_of(fd);
    auto closed = Env::real().close(fd);  // the descriptor goes away in any case
    if (int e = check("close", p)) return Err{IoError::os(e)};
    return closed;
  }
  IoStatus rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (int e = check("rename", to)) return Err{IoError::os(e)};
    return Env::real().rename(from, to);
  }
  IoStatus remove(const std::filesystem::path& path) override {
    if (int e = check("remove", path)) return Err{IoError::os(e)};
    return Env::real().remove(path);
  }
  IoStatus create_directories(const std::filesystem::path& dir) override {
    if (int e = check("mkdir", dir)) return Err{IoError::os(e)};
    return Env::real().create_directories(dir);
  }
  IoStatus remove_all(const std::filesystem::path& path) override {
    if (int e = check("remove-all", path)) return Err{IoError::os(e)};
    return Env::real().remove_all(path);
  }
  Result<std::uint64_t, IoError> free_space(const std::filesystem::path& path) override {
    if (int e = check("statvfs", path)) return Err{IoError::os(e)};
    if (auto bytes = free_bytes.load(); bytes != kRealFreeSpace) return bytes;
    return Env::real().free_space(path);
  }

  IoStatus link(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (int e = check("link", to)) return Err{IoError::os(e)};
    return Env::real().link(from, to);
  }

  static constexpr std::uint64_t kRealFreeSpace = ~std::uint64_t{0};
  std::atomic<std::uint64_t> free_bytes{kRealFreeSpace};

 private:
  int check(std::string_view step, const std::filesystem::path& path) {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(std::string(step) + " " + path.string());
    }
    return fail_ ? fail_(step, path) : 0;
  }
  std::filesystem::path path_of(int fd) {
    std::lock_guard lock(mu_);
    for (auto it = fd_paths_.rbegin(); it != fd_paths_.rend(); ++it) {
      if (it->first == fd) return it->second;
    }
    return {};
  }

  Decide fail_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<std::pair<int, std::filesystem::path>> fd_paths_;
};

}  // namespace pavlet::testing
