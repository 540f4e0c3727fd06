/*
 * Checks the rules for office paths: resolving paths that need not exist yet, listing the known
 * offices, finding offices that lie inside one another, telling whether a directory has entries,
 * and naming the sync service a path belongs to. Where directories are created, expected values
 * start from the canonical form of the temporary directory, because the functions under test see
 * through symbolic links. The list of known offices works on spelling alone; its cases and the
 * table of sync folders use fixed paths and create nothing.
 */
#include "src/office/office_location.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/office/office_register.h"
#include "tests/support/test_support.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::put_file;
using testing::TempDir;

// The temporary directory may itself sit behind a symbolic link; expectations use its real form.
fs::path real(const TempDir& dir) {
  return fs::canonical(dir.path());
}

TEST(LenientCanonicalize, ResolvesTheExistingPartAndKeepsMissingNames) {
  TempDir dir;
  const fs::path root = real(dir);
  fs::create_directories(root / "offices" / "harbour");
  fs::create_directory_symlink(root / "offices", root / "link");

  EXPECT_EQ(lenient_canonicalize(root / "link" / "harbour"), root / "offices" / "harbour");
  // `link` exists and becomes root/offices; `new` and `deeper` do not exist and are appended as
  // given.
  EXPECT_EQ(lenient_canonicalize(root / "link" / "new" / "deeper"),
            root / "offices" / "new" / "deeper");
  // This input starts from dir.path() instead of root, so links above the temporary directory have
  // to be resolved too. The `..` follows a name that exists and can be taken back, and the
  // trailing slash must not leave an empty last part, which would make the paths unequal.
  EXPECT_EQ(lenient_canonicalize(dir.path() / "offices" / "." / "harbour" / ".." / "harbour/"),
            root / "offices" / "harbour");
  EXPECT_EQ(lenient_canonicalize(root / "link" / "." / "gone" / "x"),
            root / "offices" / "gone" / "x");
  // ".." after a missing name cannot be resolved: the path stays, without its "." parts.
  EXPECT_EQ(lenient_canonicalize(root / "gone" / "." / ".." / "x"), (root / "gone" / ".." / "x"));
  // A dangling link resolves no further than its parent.
  fs::create_directory_symlink(root / "nothing-here", root / "dangling");
  EXPECT_EQ(lenient_canonicalize(root / "dangling" / "x"), root / "dangling" / "x");
}

TEST(LenientCanonicalize, RelativePaths) {
  TempDir dir;
  const fs::path root = real(dir);
  fs::create_directory(root / "here");
  // The relative inputs resolve against root, so this object has to live until the last
  // expectation. Declared after dir, it is destroyed before the temporary directory.
  testing::InDirectory in(root);

  EXPECT_EQ(lenient_canonicalize("here/new"), root / "here" / "new");
  // The leading `.` exists, which is enough to make the result absolute even though `new` is
  // missing.
  EXPECT_EQ(lenient_canonicalize("./new"), root / "new");
  // The first name does not exist: nothing resolves and the path stays relative.
  EXPECT_EQ(lenient_canonicalize("gone/./x//y/"), fs::path("gone/x/y"));
}

TEST(KnownOfficePaths, AddsTheDataDirectoryOnceAfterTheRegister) {
  auto entries = [](std::vector<std::string> paths) {
    std::vector<OfficeEntry> out;
    for (auto& p : paths)
      out.push_back(OfficeEntry{"id" + std::to_string(out.size()), p, 1});
    return out;
  };
  const fs::path data = "/home/u/.local/share/zz.pavlet.desktop";
  EXPECT_THAT(known_office_paths(entries({"/srv/a", "/srv/b"}), data),
              ElementsAre("/srv/a", "/srv/b", data));
  // A trailing slash does not make it another directory: the register's entry keeps its spelling
  // and its place, and data is not added.
  EXPECT_THAT(
      known_office_paths(entries({"/home/u/.local/share/zz.pavlet.desktop/", "/srv/a"}), data),
      ElementsAre("/home/u/.local/share/zz.pavlet.desktop/", "/srv/a"));
  EXPECT_THAT(known_office_paths(entries({"/home/u//.local/share/zz.pavlet.desktop"}), data),
              ElementsAre("/home/u//.local/share/zz.pavlet.desktop"));
  // No normalisation against the file system: a differently spelled path is another path.
  EXPECT_THAT(known_office_paths(entries({"/home/u/x/../.local/share/zz.pavlet.desktop"}), data),
              ElementsAre("/home/u/x/../.local/share/zz.pavlet.desktop", data));
  EXPECT_THAT(known_office_paths({}, data), ElementsAre(data));
}

TEST(FindOverlappingOffice, FindsOfficesInsideOrAroundTheCandidate) {
  TempDir dir;
  const fs::path root = real(dir);
  const fs::path offices = root / "srv" / "offices";
  fs::create_directories(offices / "a");
  struct Case {
    fs::path candidate;
    std::vector<fs::path> known;
    std::optional<fs::path> expected;
  };
  // Whole names are compared, not text: `ab` starts with `a` and is still no overlap. An office
  // does not overlap itself, with or without a trailing separator. With several matches the order
  // of the known list decides: for offices/b, the sibling `a` is passed over and b/c is returned
  // before offices. In the last case both sides resolve first, offices/a/../z to offices/z and
  // offices/a/.. to offices, which lies around it.
  const Case cases[] = {
      {offices / "a", {offices}, offices},
      {offices, {offices / "a"}, offices / "a"},
      {offices / "ab", {offices / "a"}, std::nullopt},
      {offices / "a", {offices / "a"}, std::nullopt},
      {offices / "a" / "", {offices / "a"}, std::nullopt},
      {offices / "a" / "new" / "deeper", {root / "elsewhere", offices / "a"}, offices / "a"},
      {offices / "b", {offices / "a", offices / "b" / "c", offices}, offices / "b" / "c"},
      {root / "srv" / "." / "offices" / "a" / ".." / "z",
       {offices / "a" / "..", offices / "z" / "q"},
       offices},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate);
    EXPECT_EQ(find_overlapping_office(c.candidate, c.known), c.expected);
  }
}

TEST(FindOverlappingOffice, SeesThroughSymbolicLinks) {
  TempDir dir;
  const fs::path root = real(dir);
  fs::create_directories(root / "offices" / "harbour");
  fs::create_directory_symlink(root / "offices" / "harbour", root / "shortcut");

  const std::vector<fs::path> known = {root / "shortcut"};
  // The answer is the resolved directory, not the `shortcut` by which it is known.
  EXPECT_EQ(find_overlapping_office(root / "offices" / "harbour" / "inner", known),
            root / "offices" / "harbour");
  EXPECT_EQ(find_overlapping_office(root / "offices", known), root / "offices" / "harbour");
  // The office itself, through the link or not, is no overlap.
  EXPECT_EQ(find_overlapping_office(root / "offices" / "harbour", known), std::nullopt);
}

TEST(DirHasEntries, CountsAnyEntryButDotAndDotDot) {
  TempDir dir;
  fs::create_directory(dir / "empty");
  fs::create_directory(dir / "hidden");
  put_file(dir / "hidden" / ".keep", "");
  fs::create_directory(dir / "nested");
  fs::create_directory(dir / "nested" / "child");
  put_file(dir / "file", "x");

  // A missing path and a regular file answer false instead of reporting an error.
  EXPECT_FALSE(dir_has_entries(dir / "missing"));
  EXPECT_FALSE(dir_has_entries(dir / "file"));
  EXPECT_FALSE(dir_has_entries(dir / "empty"));
  EXPECT_TRUE(dir_has_entries(dir / "hidden"));
  EXPECT_TRUE(dir_has_entries(dir / "nested"));
}

TEST(CloudSyncProvider, RecognisesTheSyncFolders) {
  // Letter case is ignored and a name has to match from its start, so `mydropbox` is none. More
  // text may follow in `OneDrive - Harbour Team`, but `Dropbox (Harbour Team)` is not recognised.
  // `Mobile Documents` counts only below a `Library`, which need not be its direct parent.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/home/u/Dropbox/offices", "Dropbox"},
      {"/home/u/DROPBOX", "Dropbox"},
      {"/home/u/Dropbox (Harbour Team)/x", std::nullopt},
      {"/home/u/OneDrive - Harbour Team/x", "OneDrive"},
      {"/home/u/onedrive", "OneDrive"},
      {"/home/u/My Drive/x", "Google Drive"},
      {"/home/u/GoogleDrive", "Google Drive"},
      {"/home/u/Google Drive/x", "Google Drive"},
      {"/home/u/iCloud Drive/x", "iCloud Drive"},
      {"/home/u/Library/Mobile Documents/x", "iCloud Drive"},
      {"/home/u/Mobile Documents/x", std::nullopt},
      {"/home/u/Library/x/Mobile Documents", "iCloud Drive"},
      {"/home/u/com~apple~CloudDocs/x", "iCloud Drive"},
      {"/home/u/Dropbox/OneDrive", "Dropbox"},  // the first match from the root wins
      {"/home/u/mydropbox/x", std::nullopt},
      {"/home/u/offices", std::nullopt},
      {"/srv/D\xC3\x96ropbox", std::nullopt},
  };
  for (const auto& [path, provider] : cases) {
    EXPECT_EQ(cloud_sync_provider(path), provider) << path;
  }
}

TEST(CloudSyncProvider, JudgesTheResolvedPath) {
  TempDir dir;
  const fs::path root = real(dir);
  fs::create_directories(root / "Dropbox" / "offices");
  fs::create_directory_symlink(root / "Dropbox" / "offices", root / "plain");
  // The given path names no service; the link leads to root/Dropbox/offices, and that decides
  // although `new office` does not exist.
  EXPECT_EQ(cloud_sync_provider(root / "plain" / "new office"), "Dropbox");
}

}  // namespace
}  // namespace pavlet
