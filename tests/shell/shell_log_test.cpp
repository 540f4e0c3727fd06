/*
 * Checks the log file in three respects: the form of a record, the size limit that makes the file
 * begin anew in place, and the installation for the whole program. The tests write through spdlog
 * loggers into a file in a temporary directory and read it back as text. They read while the sink
 * is still open and without flushing it, so a record has to be in the file by the time the logging
 * call returns.
 */
#include "src/shell/shell_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "src/base/log.h"
#include "tests/support/test_support.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;
using testing::listing;
using testing::put_file;
using testing::slurp;
using testing::TempDir;

// The formatter is set here because these tests bypass install_logging; without it spdlog would
// write its own default pattern, and the lengths and shapes checked below would not hold.
std::shared_ptr<RestartingFileSink> open_sink(const fs::path& path, std::uint64_t limit) {
  auto sink = RestartingFileSink::open(path, limit);
  EXPECT_TRUE(sink.ok()) << (sink.ok() ? "" : sink.error());
  (*sink)->set_formatter(log_record_formatter());
  return *sink;
}

// The final line break yields no empty last entry: "a\nb\n" gives two lines, so the size of the
// result can be compared with a record count.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// The time zone is far from UTC while it lives, so that a local time stamp would show.
class FarTimeZone {
 public:
  // POSIX reverses the sign, so "XYZ-13" means 13 hours ahead of UTC. The change reaches the whole
  // process, and tzset() makes the C library take it up.
  FarTimeZone() {
    // The value is copied at once, since the setenv() call below may invalidate the pointer from
    // getenv().
    if (const char* tz = std::getenv("TZ")) old_ = tz;
    ::setenv("TZ", "XYZ-13", 1);
    ::tzset();
  }
  ~FarTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was not set at all, in which case the destructor removes the variable instead of
  // setting it to an empty text.
  std::optional<std::string> old_;
};

TEST(LogRecord, BracketedUtcDateTimeTargetLevelAndMessage) {
  TempDir dir;
  FarTimeZone far;
  const auto sink = open_sink(dir / "Pavlet.log", kLogFileLimit);
  spdlog::logger logger("app_lib::office_runtime", sink);
  // At this level the debug record is dropped, which is why six calls on this logger and the root
  // one leave five lines.
  logger.set_level(spdlog::level::info);
  logger.info("Office {} open", "k3x9q2m7p0");
  logger.warn("careful");
  logger.error("broken");
  logger.critical("worse");
  logger.debug("hidden");
  spdlog::logger root("app_lib", sink);
  root.info("No office opened: {}", "none");
  const std::time_t now = std::time(nullptr);

  const auto lines = lines_of(slurp(dir / "Pavlet.log"));
  // Target and level stay joined by "][" because the expression below captures them as one group.
  // A critical record is written with the level ERROR.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"app_lib::office_runtime][INFO", "Office k3x9q2m7p0 open"},
      {"app_lib::office_runtime][WARN", "careful"},
      {"app_lib::office_runtime][ERROR", "broken"},
      {"app_lib::office_runtime][ERROR", "worse"},
      {"app_lib][INFO", "No office opened: none"},
  };
  ASSERT_EQ(lines.size(), expected.size());
  const std::regex shape(
      R"(^\[(\d{4})-(\d{2})-(\d{2})\]\[(\d{2}):(\d{2}):(\d{2})\]\[(.*)\] (.*)$)");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
    EXPECT_EQ(m[7].str(), expected[i].first);
    EXPECT_EQ(m[8].str(), expected[i].second);
    // std::tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
    std::tm stamp{};
    stamp.tm_year = std::stoi(m[1]) - 1900;
    stamp.tm_mon = std::stoi(m[2]) - 1;
    stamp.tm_mday = std::stoi(m[3]);
    stamp.tm_hour = std::stoi(m[4]);
    stamp.tm_min = std::stoi(m[5]);
    stamp.tm_sec = std::stoi(m[6]);
    // Read as UTC, the stamp is the moment of writing (within a generous margin); a local
    // stamp 13 hours ahead would be far off.
    EXPECT_LT(std::abs(::timegm(&stamp) - now), 600) << lines[i];
  }
}

TEST(LogFile, AppendsAcrossRunsAndBeginsAnewPastTheLimit) {
  struct Case {
    const char* name;
    std::string before;              // the file at open
    std::vector<std::size_t> sizes;  // records, by their length with the line break
    std::uint64_t limit;
    std::size_t expected_size;
    std::size_t expected_records;  // whole records in the file at the end
  };
  // A record is "[date][time][app_lib::t][INFO] " (41 bytes) and its message.
  const std::vector<Case> cases = {
      {"appended to what an earlier run wrote", "earlier\n", {100, 100}, 1000, 208, 2},
      {"exactly at the limit stays", "", {500, 500}, 1000, 1000, 2},
      {"one byte past begins anew with that record", "", {500, 501}, 1000, 501, 1},
      {"a file over the limit at open begins anew", std::string(1200, 'x'), {100}, 1000, 100, 1},
      {"a record longer than the limit is cut to it", "", {100, 5000}, 1000, 1000, 1},
  };
  constexpr std::size_t kPrefix = 41;
  for (const auto& c : cases) {
    TempDir dir;
    if (!c.before.empty()) put_file(dir / "Pavlet.log", c.before);
    const auto sink = open_sink(dir / "Pavlet.log", c.limit);
    spdlog::logger logger("app_lib::t", sink);
    // Prefix and line break are taken off the wanted length: 100 leaves 58 letters. A size below
    // 42 would wrap around, as the arithmetic is unsigned.
    for (std::size_t size : c.sizes)
      logger.info(std::string(size - kPrefix - 1, 'm'));
    const std::string text = slurp(dir / "Pavlet.log");
    EXPECT_EQ(text.size(), c.expected_size) << c.name;
    EXPECT_EQ(text.back(), '\n') << c.name;
    std::size_t records = 0;
    for (const auto& line : lines_of(text))
      records += line.rfind("[", 0) == 0 ? 1 : 0;
    EXPECT_EQ(records, c.expected_records) << c.name;
    // Beginning anew must not leave a renamed or numbered older file behind.
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Pavlet.log"}) << c.name;
  }
}

TEST(LogFile, NeverPassesFiveMillionBytesAndKeepsOneFile) {
  TempDir dir;
  const auto sink = open_sink(dir / "Pavlet.log", kLogFileLimit);
  spdlog::logger logger("app_lib::t", sink);
  const std::string message(958, 'm');  // 1,000 bytes a record
  std::uint64_t largest = 0;
  bool restarted = false;
  std::uint64_t previous = 0;
  // 5,000 records of 1,000 bytes fill the limit exactly. The next one begins the file anew, and
  // 5,200 - 5,000 = 200 records remain at the end.
  for (int i = 0; i < 5200; ++i) {
    logger.info(message);
    const std::uint64_t size = fs::file_size(dir / "Pavlet.log");
    largest = std::max(largest, size);
    // The size shrinks only when the file begins anew, so a single drop is enough to prove it.
    restarted |= size < previous;
    previous = size;
  }
  EXPECT_EQ(largest, kLogFileLimit);
  EXPECT_TRUE(restarted);
  EXPECT_EQ(fs::file_size(dir / "Pavlet.log"), 200u * 1000u);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"Pavlet.log"});
}

TEST(LogFile, InstalledInItsDirectoryForEveryModule) {
  TempDir dir;
  // None of these nested directories exists yet; install_logging has to create them.
  const fs::path logs = dir / "state/zz.pavlet.desktop/logs";
  ASSERT_TRUE(install_logging(logs).ok());
  log::module("shell_log_test")->info("into the file");
  log::module("shell_log_test")->debug("not into the file");
  // A single line shows that debug records are filtered out here too, without the test setting a
  // level.
  const auto lines = lines_of(slurp(logs / "Pavlet.log"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("][app_lib::shell_log_test][INFO] into the file"), std::string::npos);

  // An unusable directory comes back as an error naming the path, not as an exception.
  put_file(dir / "blocker", "a file where a directory should be");
  const auto failed = install_logging(dir / "blocker/logs");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().find("blocker"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace pavlet
