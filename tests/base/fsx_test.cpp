/*
 * Checks atomic file replacement, copying into a new file, the per-file write guard and the
 * display of paths, on real temporary directories. Where a failure or an order of calls matters, a
 * FaultyEnv goes in as the last argument: its hook sees each step with its path and returns 0 to
 * let it pass or an error number to make it fail. Tests then compare both the content and the
 * directory listing, so a leftover temp file shows up as well as a damaged target.
 */
#include "src/base/fsx.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FaultyEnv;
using ::testing::IsEmpty;
using testing::listing;
using testing::put_file;
using testing::slurp;
using testing::TempDir;

// --- write_file_atomic -------------------------------------------------------------------------

TEST(WriteFileAtomic, CreatesAndReplacesWholeFilesAndOverwritesAStaleTemp) {
  TempDir dir;
  const fs::path target = dir / "folders.json";

  ASSERT_TRUE(write_file_atomic(target, "first, and longer than the second"));
  EXPECT_EQ(slurp(target), "first, and longer than the second");

  // The stale temp is longer than the new content, so a write that did not truncate it would leave
  // its tail behind "second".
  put_file(dir / "folders.json.tmp", "left over from a crash, longer than anything written here");
  ASSERT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(slurp(target), "second");

  ASSERT_TRUE(write_file_atomic(target, ""));
  EXPECT_TRUE(fs::is_regular_file(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_THAT(listing(dir.path()), ElementsAre("folders.json"));
}

TEST(WriteFileAtomic, PathsWithoutAFinalNameFailAndTouchNothing) {
  TempDir dir;
  // The relative paths resolve inside the empty temporary directory, so a stray file made from one
  // of them would show in the listing at the end.
  testing::InDirectory here(dir.path());
  for (const char* path : {"", "/", ".", "..", "sub/.."}) {
    SCOPED_TRACE(path);
    auto written = write_file_atomic(path, "x");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "a file to write needs a name");
  }
  EXPECT_THAT(listing(dir.path()), IsEmpty());
}

TEST(WriteFileAtomic, BareNameWritesBesideAndFlushesTheWorkingDirectory) {
  TempDir dir;
  testing::InDirectory here(dir.path());
  // With no hook no step fails, and the environment just records the calls.
  FaultyEnv env(nullptr);
  ASSERT_TRUE(write_file_atomic("office.json", "{}", env));
  EXPECT_EQ(slurp(dir / "office.json"), "{}");
  // The order carries the guarantee: the temp file is flushed and closed before the rename, so the
  // final name never stands for unflushed content, and the directory is flushed after it so that
  // the new name lasts too. A bare name has no parent part, hence the directory is opened as ".".
  EXPECT_THAT(env.calls(), ElementsAre("open office.json.tmp", "write office.json.tmp",
                                       "write-none office.json.tmp", "fsync office.json.tmp",
                                       "close office.json.tmp", "rename office.json", "open .",
                                       "fsync .", "close ."));
}

TEST(WriteFileAtomic, AFailedStepKeepsTheOldContentAndLeavesNoTemp) {
  struct Case {
    const char* step;
    int err;
    const char* message;
  };
  // The rows follow the order of the steps, so each one stops the write a little later. The 1 for
  // "write-none" is not reported as an error number: the expected message is that of a write that
  // made no progress.
  const Case cases[] = {
      {"open", EACCES, "Permission denied"},
      {"write", ENOSPC, "No space left on device"},
      {"write-none", 1, "failed to write whole buffer"},
      {"fsync", EIO, "Input/output error"},
      {"close", EIO, "Input/output error"},
      {"rename", EXDEV, "Invalid cross-device link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    TempDir dir;
    const fs::path target = dir / "office.json";
    put_file(target, "old content");
    // The hook fails the step whatever the path, but the temp file meets each of them first, so
    // the directory flush is never reached.
    FaultyEnv env(
        [&](std::string_view step, const fs::path&) { return step == c.step ? c.err : 0; });
    auto written = write_file_atomic(target, "new content", env);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, c.message);
    EXPECT_EQ(slurp(target), "old content");
    EXPECT_THAT(listing(dir.path()), ElementsAre("office.json"));
  }
}

TEST(WriteFileAtomic, InterruptedCallsAreRepeatedAndTheDirectoryFlushIsBestEffort) {
  TempDir dir;
  const fs::path target = dir / "offices.json";
  int interrupted_writes = 0, interrupted_syncs = 0;
  FaultyEnv env([&](std::string_view step, const fs::path& p) {
    // The comma expression counts the interruption and then returns EINTR, so the first two writes
    // fail and the third passes. The counts checked below prove that the calls were repeated.
    if (step == "write" && interrupted_writes < 2) return ++interrupted_writes, EINTR;
    if (step == "fsync" && p.filename() == "offices.json.tmp" && interrupted_syncs < 2) {
      return ++interrupted_syncs, EINTR;
    }
    // By this point the rename has put the new content in place, so the write still reports
    // success.
    if (step == "fsync" && p == dir.path()) return EIO;  // the directory flush
    return 0;
  });
  ASSERT_TRUE(write_file_atomic(target, "content", env));
  EXPECT_EQ(slurp(target), "content");
  EXPECT_EQ(interrupted_writes, 2);
  EXPECT_EQ(interrupted_syncs, 2);
}

// Two writers of one file inside the process share its ".tmp" sibling; unserialised, one would
// truncate or rename away the other's temp file.
TEST(WriteFileAtomic, WritersOfOneFileNeverOverlap) {
  TempDir dir;
  const fs::path target = dir / "folders.json";
  std::atomic<int> inside{0}, most{0};
  FaultyEnv env([&](std::string_view step, const fs::path& p) {
    // Directory steps are left out: the directory is opened after the rename, and counting that
    // open would raise the counter with no later rename to lower it.
    if (p.filename() != "folders.json.tmp" && p.filename() != "folders.json") return 0;
    if (step == "open") {
      int now = ++inside;
      int seen = most.load();
      // A failed exchange reloads seen, so the loop ends once this thread has stored its count or
      // another has stored one at least as high.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // The pause widens the window between open and rename, so that writers without a guard would
      // very likely overlap.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (step == "rename") --inside;
    return 0;
  });

  std::vector<std::string> contents;
  // Each writer has its own letter and length, so a mixed or cut file would match none of the
  // contents.
  for (int i = 0; i < 8; ++i)
    contents.push_back(std::string(1000 + i, static_cast<char>('a' + i)));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Different spellings of the same file meet on one guard.
      fs::path spelled = i % 2 ? dir.path() / "." / "folders.json" : target;
      for (int round = 0; round < 5; ++round) {
        if (!write_file_atomic(spelled, contents[i], env)) ++failures;
      }
    });
  }
  for (auto& t : threads)
    t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(most.load(), 1);
  EXPECT_THAT(contents, ::testing::Contains(slurp(target)));
  EXPECT_THAT(listing(dir.path()), ElementsAre("folders.json"));
}

// --- copy_to_new_file --------------------------------------------------------------------------

// A copy larger than one buffer arrives whole; a target that exists is never touched; a copy
// that fails once its target exists leaves no target; a source that cannot be opened creates
// none.
TEST(CopyToNewFile, CopiesIntoANewFileOnly) {
  struct Case {
    const char* what;
    const char* fail_step;  // fails on the target ("open": on the source)
    bool target_there;
    const char* message;  // empty: the copy succeeds
  };
  const Case cases[] = {
      {"copied", "", false, ""},
      {"target exists", "", true, "File exists"},
      {"source unreadable", "open", false, "Permission denied"},
      {"write fails", "write", false, "No space left on device"},
      {"close fails", "close", false, "Input/output error"},
  };
  // The size is 300 KiB plus three bytes, and the distinct ending shows up a lost or repeated last
  // piece.
  const std::string content = std::string(300 * 1024, 'x') + "end";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    put_file(dir / "source.bin", content);
    if (c.target_there) put_file(dir / "target.bin", "mine");
    FaultyEnv env([&](std::string_view step, const fs::path& p) {
      // An empty fail_step matches no step, so "File exists" comes from the real file system and
      // not from the hook.
      if (step != c.fail_step) return 0;
      if (step == "open") return p.filename() == "source.bin" ? EACCES : 0;
      if (p.filename() != "target.bin") return 0;
      return step == "write" ? ENOSPC : EIO;
    });
    auto copied = copy_to_new_file(dir / "source.bin", dir / "target.bin", env);
    EXPECT_EQ(slurp(dir / "source.bin"), content);
    if (*c.message == 0) {
      ASSERT_TRUE(copied);
      EXPECT_EQ(slurp(dir / "target.bin"), content);
      continue;
    }
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().message, c.message);
    if (c.target_there) {
      EXPECT_EQ(slurp(dir / "target.bin"), "mine");
    } else {
      // For the write and close failures this shows that the partial target was removed; for the
      // unreadable source, that none was left behind.
      EXPECT_THAT(listing(dir.path()), ElementsAre("source.bin"));
    }
  }
}

TEST(FileWriteGuard, SpellingsOfOneFileShareAGuard) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  // The file itself is never created, so matching has to work from the path and the existing
  // directory, through the symlink as well.
  FileWriteGuard guard(dir / "real" / "offices.json");
  EXPECT_TRUE(guard.guards(dir / "real" / "." / "offices.json"));
  EXPECT_TRUE(guard.guards(dir / "link" / "offices.json"));
  EXPECT_TRUE(guard.guards(dir / "real" / "offices.json/"));
  EXPECT_FALSE(guard.guards(dir / "real" / "office.json"));
}

TEST(DisplayPath, ShowsBytesThatAreNotUtf8AsReplacementCharacters) {
  EXPECT_EQ(display_path(fs::path("/srv/caf\xC3\xA9")), "/srv/caf\u00E9");
  // A lone E9 byte starts a UTF-8 sequence that the slash cannot continue, so that one byte is
  // replaced and "/x" survives.
  EXPECT_EQ(display_path(fs::path("/srv/caf\xE9/x")), "/srv/caf\uFFFD/x");
}

}  // namespace
}  // namespace pavlet
