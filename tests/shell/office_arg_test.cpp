/*
 * Feeds whole argument vectors, program path first, to scan_office_argument and compares the path
 * it picks, or the lack of one. A bare argument counts only if it names an existing directory, so
 * the table runs inside a prepared working directory. The remaining tests cover the program path
 * itself and relative arguments resolved against a directory other than the current one.
 */
#include "src/shell/office_arg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;
using testing::InDirectory;
using testing::put_file;
using testing::TempDir;

// Runs in a directory holding the directories "dir", "other dir", "-dash" and
// "link" (to "dir"), the file "file" and a directory whose name is not UTF-8.
TEST(OfficeArgument, FirstMatchingArgumentWins) {
  TempDir t;
  fs::create_directory(t / "dir");
  fs::create_directory(t / "other dir");
  fs::create_directory(t / "-dash");
  fs::create_directory_symlink(t / "dir", t / "link");
  put_file(t / "file", "x");
  // The byte e9 at the end of a string is an unfinished UTF-8 sequence, so both names built from
  // it are invalid UTF-8.
  const std::string latin1 = "caf\xe9";
  fs::create_directory(t / latin1);
  const std::string latin1_flag = "--office=\xe9";
  // Entered only after the setup; the bare names in the table are looked up relative to this
  // directory.
  InDirectory in(t.path());

  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program path
    std::optional<std::string> expected;
  };
  // An expected "" differs from nullopt: "--office=" chooses an empty path, while a lone
  // "--office" at the end chooses nothing.
  const std::vector<Case> cases = {
      {"no arguments", {}, std::nullopt},
      {"--office and the next argument", {"--office", "somewhere"}, "somewhere"},
      {"--office takes an argument that begins with -", {"--office", "-x"}, "-x"},
      {"--office takes an empty argument", {"--office", ""}, ""},
      {"--office as the last argument: none", {"-v", "nothing-here", "--office"}, std::nullopt},
      {"--office= with a directory", {"--office=/var/offices/a"}, "/var/offices/a"},
      {"--office= with nothing after it", {"--office="}, ""},
      {"--office= is not tested", {"--office=does-not-exist"}, "does-not-exist"},
      {"--officex is just another flag", {"--officex", "dir"}, "dir"},
      {"an existing directory", {"dir"}, "dir"},
      {"a directory with a space", {"other dir"}, "other dir"},
      {"a link to a directory", {"link"}, "link"},
      {"kept as written", {"./dir/"}, "./dir/"},
      {"a regular file is no office", {"file"}, std::nullopt},
      {"a missing path is passed over", {"missing", "dir"}, "dir"},
      {"an empty argument names no directory", {"", "dir"}, "dir"},
      {"flags are passed over, a directory before --office= wins",
       {"-v", "dir", "--office=elsewhere"},
       "dir"},
      {"without the directory, --office= wins",
       {"-v", "missing", "--office=elsewhere"},
       "elsewhere"},
      {"a directory whose name begins with - is a flag", {"-dash"}, std::nullopt},
      {"a non-UTF-8 argument that names a directory", {latin1}, latin1},
      {"a non-UTF-8 --office= is no flag: it names no directory", {latin1_flag, "dir"}, "dir"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"/usr/bin/pavlet"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto got = scan_office_argument(args);
    // Stops here on a mismatch, since the next step dereferences both optionals.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      // Compares text rather than paths, so "./dir/" must come back with its dot and its trailing
      // slash.
      EXPECT_EQ(got->string(), *c.expected) << c.name;
    }
  }
}

TEST(OfficeArgument, ProgramPathIsNeverTheOffice) {
  TempDir t;
  // The temporary directory exists, so it would be picked if the scan began at the first element.
  const std::vector<std::string> args{t.path().string()};
  EXPECT_EQ(scan_office_argument(args), std::nullopt);
}

TEST(OfficeArgument, RelativeArgumentsTakenFromAnotherLaunchsDirectory) {
  TempDir launch;
  fs::create_directory(launch / "office");
  TempDir elsewhere;
  // The working directory has no "office" in it, so the first case passes only if the lookup uses
  // the launch directory.
  InDirectory in(elsewhere.path());
  struct Case {
    std::vector<std::string> args;
    std::optional<fs::path> expected;
  };
  // An absolute path is kept, and the empty one stays empty instead of turning into the launch
  // directory with a trailing slash.
  const std::vector<Case> cases = {
      {{"pavlet", "office"}, launch / "office"},
      {{"pavlet", "--office", "rel"}, launch / "rel"},
      {{"pavlet", "--office=/abs"}, fs::path("/abs")},
      {{"pavlet", "--office="}, fs::path()},
      {{"pavlet", "missing"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scan_office_argument(c.args, launch.path()), c.expected) << c.args.back();
  }
}

}  // namespace
}  // namespace pavlet
