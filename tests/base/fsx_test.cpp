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
  FaultyEnv env(nullptr);
  ASSERT_TRUE(write_file_atomic("office.json", "{}", env));
  EXPECT_EQ(slurp(dir / "office.json"), "{}");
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
    if (step == "write" && interrupted_writes < 2) return ++interrupted_writes, EINTR;
    if (step == "fsync" && p.filename() == "offices.json.tmp" && interrupted_syncs < 2) {
      return ++interrupted_syncs, EINTR;
    }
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
    if (p.filename() != "folders.json.tmp" && p.filename() != "folders.json") return 0;
    if (step == "open") {
      int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (step == "rename") --inside;
    return 0;
  });

  std::vector<std::string> contents;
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

TEST(FileWriteGuard, SpellingsOfOneFileShareAGuard) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  FileWriteGuard guard(dir / "real" / "offices.json");
  EXPECT_TRUE(guard.guards(dir / "real" / "." / "offices.json"));
  EXPECT_TRUE(guard.guards(dir / "link" / "offices.json"));
  EXPECT_TRUE(guard.guards(dir / "real" / "offices.json/"));
  EXPECT_FALSE(guard.guards(dir / "real" / "office.json"));
}

// --- clock -------------------------------------------------------------------------------------

TEST(NowMillis, ConvertsTheClockAndClampsBeforeTheEpoch) {
  EXPECT_EQ(millis_since_epoch(-1, 999'999'999), 0u);
  EXPECT_EQ(millis_since_epoch(-86400, 0), 0u);
  EXPECT_EQ(millis_since_epoch(0, 0), 0u);
  EXPECT_EQ(millis_since_epoch(1, 999'999'999), 1999u);
  EXPECT_EQ(millis_since_epoch(1'700'000'000, 123'456'789), 1'700'000'000'123u);

  auto system_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  std::uint64_t before = system_ms();
  std::uint64_t now = now_millis();
  std::uint64_t after = system_ms();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// --- identifiers -------------------------------------------------------------------------------

TEST(NewId, IsTenCharactersOfDigitsAndLowercaseLetters) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_id();
    ASSERT_EQ(id.size(), 10u);
    ASSERT_TRUE(is_segment_id(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(NewId, DrawsThatWouldFavourLowCharactersAreRejected) {
  // 2^64 leaves a remainder of 16 when divided by 36: the top 16 draws would add one more
  // chance to each of "0".."f" and are drawn again.
  std::vector<std::uint64_t> draws = {
      UINT64_MAX, UINT64_MAX - 15, UINT64_MAX - 16, 0, 35, 36 + 10, UINT64_MAX - 7, 1, 2, 3, 4, 5,
      6};
  std::size_t next = 0;
  std::string id = id_from_draws([&] { return draws.at(next++); });
  EXPECT_EQ(id, "z0za123456");
  EXPECT_EQ(next, draws.size());
}

TEST(NewId, EveryCharacterIsEquallyLikelyInEveryPosition) {
  constexpr int kIds = 36 * 1000;
  std::array<std::array<int, 36>, 10> counts{};
  auto index = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  for (int i = 0; i < kIds; ++i) {
    std::string id = new_id();
    for (int pos = 0; pos < 10; ++pos)
      ++counts[pos][index(id[pos])];
  }
  // Chi-squared with 35 degrees of freedom; 80 lies far beyond the 0.9999 quantile (about 70),
  // while one character favoured by a few percent pushes it well past.
  for (int pos = 0; pos < 10; ++pos) {
    double chi2 = 0;
    for (int n : counts[pos])
      chi2 += (n - 1000.0) * (n - 1000.0) / 1000.0;
    EXPECT_LT(chi2, 80.0) << "position " << pos;
  }
}

TEST(NewId, ThreadsDrawFromTheirOwnGenerators) {
  std::vector<std::string> ids(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&ids, i] { ids[i] = new_id(); });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 4u);
}

TEST(SegmentId, AcceptsOneToSixtyFourDigitsAndLowercaseLetters) {
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"0123456789", true},
      {std::string(64, 'z'), true},
      {"", false},
      {std::string(65, 'z'), false},
      {"Abc", false},
      {"a-b", false},
      {"../x", false},
      {"a/b", false},
      {"a b", false},
      {std::string("a\0b", 3), false},
      {"é", false},
  };
  for (const auto& [id, ok] : cases)
    EXPECT_EQ(is_segment_id(id), ok) << id;
}

// --- file names --------------------------------------------------------------------------------

TEST(SanitizeFileName, MakesAnyNameSafe) {
  const std::string seventy(70, 'n');
  const std::string emoji = "\U0001F600";
  std::string seventy_emoji, sixty_four_emoji;
  for (int i = 0; i < 70; ++i)
    seventy_emoji += emoji;
  for (int i = 0; i < 64; ++i)
    sixty_four_emoji += emoji;

  const std::pair<std::string, std::string> cases[] = {
      {"  Report  ", "Report"},
      {"\u00A0Report\u3000", "Report"},
      {"a/b:c?", "a_b_c_"},
      {"\"*<>|\\", "______"},
      {"\tA\tB\t", "A_B"},
      {"a\u0085b\x7f"
       "c\u009Fd",
       "a_b_c_d"},
      {"Minutes. . ..", "Minutes"},
      {"...", "Fallback"},
      {"", "Fallback"},
      {"   ", "Fallback"},
      {"CON", "CON_"},
      {"con.txt", "con.txt_"},
      {"Com1.tar.gz", "Com1.tar.gz_"},
      {"lpt9", "lpt9_"},
      {"Nul.", "Nul_"},
      {"aux ", "aux_"},
      {"com0", "com0"},
      {"LPT0.txt", "LPT0.txt"},
      {"conx", "conx"},
      {"com10", "com10"},
      {".con", ".con"},
      {"..hidden", "..hidden"},
      {seventy, std::string(64, 'n')},
      {std::string(63, 'n') + ". tail", std::string(63, 'n')},
      {seventy_emoji, sixty_four_emoji},
      {"Café Ärzte", "Café Ärzte"},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(sanitize_file_name(name, "Fallback"), expected) << name;
  }
  // The fallback is the caller's and used as given.
  EXPECT_EQ(sanitize_file_name(" . ", "a/b"), "a/b");
}

TEST(DisplayPath, ShowsBytesThatAreNotUtf8AsReplacementCharacters) {
  EXPECT_EQ(display_path(fs::path("/srv/caf\xC3\xA9")), "/srv/caf\u00E9");
  EXPECT_EQ(display_path(fs::path("/srv/caf\xE9/x")), "/srv/caf\uFFFD/x");
}

}  // namespace
}  // namespace pavlet
