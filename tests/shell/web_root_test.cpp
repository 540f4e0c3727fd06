/*
 * Checks how the directory with the web files is found. The candidates are tried in a fixed order:
 * below the resource directory, beside the executable, then one level above it, and a fixed
 * relative path is the last answer. The tests build small trees in temporary directories and
 * compare the chosen path. The resource directory of an installed program is derived separately,
 * from the executable's path alone.
 */
#include "src/shell/web_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::TempDir;

// A tree: <t>/res (resource dir), <t>/app/bin/pavlet (the executable); candidates are made by
// name below <t>.
TEST(WebRoot, TakesTheFirstCandidateThatExists) {
  struct Case {
    const char* name;
    std::vector<std::string> made;  // under the tree; "file:" makes a plain file
    // False passes nullopt for that input, even though the directory itself exists in the tree.
    bool with_resource_dir;
    bool with_executable;
    std::string expected;  // relative to the tree, or the fixed last answer
  };
  // Rows with several candidates prove the order, and those with an input left out prove that its
  // candidates are skipped even when they exist on disk.
  const std::vector<Case> cases = {
      {"resource directory first",
       {"res/pavlet-web", "app/bin/pavlet-web", "app/pavlet-web"},
       true,
       true,
       "res/pavlet-web"},
      {"beside the executable before its parent",
       {"app/bin/pavlet-web", "app/pavlet-web"},
       true,
       true,
       "app/bin/pavlet-web"},
      {"the parent of the executable's directory",
       {"app/pavlet-web"},
       true,
       true,
       "app/pavlet-web"},
      {"a plain file counts as existing",
       {"file:app/bin/pavlet-web"},
       true,
       true,
       "app/bin/pavlet-web"},
      {"no resource directory: it is skipped",
       {"res/pavlet-web", "app/pavlet-web"},
       false,
       true,
       "app/pavlet-web"},
      {"no executable path: its candidates are skipped",
       {"app/bin/pavlet-web"},
       true,
       false,
       "../.output/public"},
      {"nothing exists", {}, true, true, "../.output/public"},
  };
  for (const auto& c : cases) {
    TempDir t;
    // The surrounding directories exist in each case, so only the entries named pavlet-web decide
    // the result.
    fs::create_directories(t / "res");
    fs::create_directories(t / "app/bin");
    put_file(t / "app/bin/pavlet", "");
    for (std::string m : c.made) {
      // The prefix is five characters long, so "file:app/bin/pavlet-web" makes a plain file at
      // app/bin/pavlet-web.
      if (m.rfind("file:", 0) == 0) {
        put_file(t / m.substr(5), "x");
      } else {
        fs::create_directories(t / m);
      }
    }
    const auto got = resolve_web_root(
        c.with_resource_dir ? std::optional<fs::path>(t / "res") : std::nullopt,
        c.with_executable ? std::optional<fs::path>(t / "app/bin/pavlet") : std::nullopt);
    // The last answer comes back as it stands, relative to the working directory; other answers
    // lie below the tree.
    const std::string expected =
        c.expected == kLastWebRoot ? c.expected : (t / c.expected).string();
    EXPECT_EQ(got.string(), expected) << c.name;
  }
}

TEST(WebRoot, FollowsLinksAndPassesOverDanglingOnes) {
  TempDir t;
  fs::create_directories(t / "app/bin");
  fs::create_directories(t / "real-web");
  // "gone" is never created, so the link beside the executable, which is tried first, leads
  // nowhere and has to be passed over.
  fs::create_directory_symlink(t / "gone", t / "app/bin/pavlet-web");
  fs::create_directory_symlink(t / "real-web", t / "app/pavlet-web");
  // The result is the path of the link itself, not that of the directory it points to.
  EXPECT_EQ(resolve_web_root(std::nullopt, t / "app/bin/pavlet"), t / "app/pavlet-web");
}

TEST(WebRoot, InstalledResourceDirectoryOnlyForAnExecutableInBin) {
  // An executable in a directory named bin maps to share/pavlet next to that directory:
  // /usr/bin/pavlet gives /usr/share/pavlet. An executable in a build tree, or an unknown one,
  // gives none.
  EXPECT_EQ(installed_resource_dir(fs::path("/usr/bin/pavlet")), fs::path("/usr/share/pavlet"));
  EXPECT_EQ(installed_resource_dir(fs::path("/work/build/src/pavlet")), std::nullopt);
  EXPECT_EQ(installed_resource_dir(std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace pavlet
