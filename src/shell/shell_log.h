// The program's log: every module's records at info and above, on standard output and in one
// file that is appended to across runs, each record one line
//   [2026-12-01][09:30:00][app_lib::office_runtime][INFO] message
// with the date and time in UTC and the level as ERROR, WARN or INFO.
//
// The file never passes its limit and only one file is kept: when a record would take it past
// the limit, the file is deleted and begun anew with that record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "src/base/result.h"

namespace pavlet {

inline constexpr std::uint64_t kLogFileLimit = 5'000'000;
// The package's name with ".log".
inline constexpr std::string_view kLogFileName = "Pavlet.log";

// The record format above.
std::unique_ptr<spdlog::formatter> log_record_formatter();

// Appends formatted records to one file, deleting it and beginning anew when a record would
// take it past `limit` bytes. A record longer than the limit by itself is cut to fit, so the
// file never passes it. Write failures are dropped: the log has nowhere to report them.
class RestartingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Opens (creating it when missing) `path` for appending.
  static Result<std::shared_ptr<RestartingFileSink>, std::string> open(std::filesystem::path path,
                                                                       std::uint64_t limit);
  ~RestartingFileSink() override;

  RestartingFileSink(std::filesystem::path path, int fd, std::uint64_t size, std::uint64_t limit);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void restart();

  const std::filesystem::path path_;
  int fd_;
  std::uint64_t size_;
  const std::uint64_t limit_;
};

// Gives standard output the record format and, when `log_dir` is given, adds the file
// "Pavlet.log" in it (the directory created when missing). Fails with a text naming the file
// when it cannot be opened.
Status<std::string> install_logging(const std::optional<std::filesystem::path>& log_dir);

}  // namespace pavlet
