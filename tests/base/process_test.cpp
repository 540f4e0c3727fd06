#include "src/base/process.h"

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::put_file;
using testing::slurp;
using testing::TempDir;

// An executable shell script in `dir`.
fs::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  fs::path p = dir / name;
  put_file(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), 0755);
  return p;
}

// True while `pid` is a process that has not ended (a zombie waiting for its reaper has ended).
bool alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST(RunProcess, CapturesOutputAndStatusAndPassesArgumentsVerbatim) {
  TempDir dir;
  // Prints each argument on a line of its own, then reads its standard input.
  auto echo =
      script(dir, "echo-args", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\ncat\nexit 3\n");
  auto ran = run_process(echo.string(), {"-r", "two words", "$(touch pwned); rm -rf x", "*"});
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_EQ(ran->out, "-r\ntwo words\n$(touch pwned); rm -rf x\n*\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST(RunProcess, FindsProgramsOnTheSearchPathOnly) {
  TempDir dir;
  script(dir, "stub-tool", "printf found\n");
  const char* old = ::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", dir.path().c_str(), 1);
  auto found = run_process("stub-tool", {});
  auto missing = run_process("no-such-tool-here", {});
  ::setenv("PATH", saved.c_str(), 1);

  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->out, "found");
  EXPECT_EQ(found->exit_code, 0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ProcessError::Kind::kNotStarted);
}

TEST(RunProcess, AHangingCommandAndWhatItStartedAreKilledAtTheLimit) {
  TempDir dir;
  // The script's child keeps the output pipe open after the script itself is gone, too.
  auto hang = script(dir, "hang", "printf partial\n/bin/sleep 30 &\necho $! > \"$1\"\nwait\n");
  const fs::path pid_file = dir / "child.pid";
  auto ran = run_process(hang.string(), {pid_file.string()},
                         ProcessOptions{.timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, ProcessError::Kind::kTimedOut);
  pid_t child = std::stoi(slurp(pid_file));
  // The kill is sent before the call returns; the child's end is then only a matter of delivery.
  EXPECT_TRUE(eventually([&] { return !alive(child); }))
      << "the command's own child outlived the limit";
}

TEST(RunProcess, KeepsAtMostTheOutputLimitAndStillSeesTheEnd) {
  TempDir dir;
  auto chatty =
      script(dir, "chatty", "i=0\nwhile [ $i -lt 2000 ]; do echo 0123456789; i=$((i+1)); done\n");
  auto ran = run_process(chatty.string(), {}, ProcessOptions{.max_output = 100});
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->exit_code, 0);
  EXPECT_EQ(ran->out.size(), 100u);
}

TEST(RunProcess, ACommandEndedByASignalHasNoExitCode) {
  TempDir dir;
  auto killed = script(dir, "self-kill", "kill -TERM $$\n");
  auto ran = run_process(killed.string(), {});
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_FALSE(ran->exit_code.has_value());
}

}  // namespace
}  // namespace pavlet
