/*
 * Covers the media side of an export: the name a copy gets, the copying of a source tree into one
 * flat directory, and the later lookup from a media id to its copied name. The copy tests build a
 * small tree in a temporary directory and run the copy on a two-thread runtime. File access goes
 * through MediaFs, so a test can make one chosen call fail while the rest reach the real disk.
 */
#include "src/export/media_copy.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/runtime_test_util.h"
#include "tests/support/test_support.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;
using testing::files_below;
using testing::put_file;
using testing::slurp;
using testing::TempDir;

// The extension is what follows the last dot, so "Mixed.Tar.GZ" changes in its final part alone. A
// leading dot does not start an extension, which is why ".Hidden" keeps its capital.
TEST(MediaCopyName, LowerCasesOnlyTheExtensionOfPlainNames) {
  struct Case {
    const char* name;
    const char* copied;
  };
  const Case cases[] = {
      {"AB12.JPG", "AB12.jpg"}, {"cd34.PDF", "cd34.pdf"},   {"Mixed.Tar.GZ", "Mixed.Tar.gz"},
      {"ÄÖ.ÄPG", "ÄÖ.Äpg"},  // only ASCII letters change
      {".Hidden", ".Hidden"},   {".a.JPG", ".a.jpg"},       {"trailing.", "trailing."},
      {"NoDot", "NoDot"},       {"x\xff.JPG", "x\xff.JPG"},  // not UTF-8: kept
  };
  for (const Case& c : cases)
    EXPECT_EQ(media_copy_name(c.name), c.copied) << c.name;
}

// Gives each test a fresh source tree and an empty destination beside it. As siblings, neither
// lies inside the other, so walking the source does not meet the copies.
class MediaCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(source() / "images" / "nested" / "deeper");
    fs::create_directories(source() / "files");
    fs::create_directories(source() / "videos");
    // After lower-casing, this becomes AB12.jpg, which stays distinct from AB12.board.jpg. The
    // flat destination depends on the copied names not colliding.
    put_file(source() / "images" / "AB12.JPG", "photo");
    put_file(source() / "images" / "AB12.board.jpg", "copy");
    put_file(source() / "images" / ".Hidden", "hidden");
    put_file(source() / "images" / "nested" / "deeper" / "x9.PNG", "deep");
    put_file(source() / "files" / "cd34.PDF", "pdf");
    fs::create_symlink(source() / "files" / "cd34.PDF", source() / "files" / "link.pdf");
    // This link leads back to the images directory. A walk that followed it would meet the same
    // photos a second time.
    fs::create_symlink(source() / "images", source() / "videos" / "dir-link");
    fs::create_directories(destination());
  }

  // Runs one copy through the runtime and returns its status. The parameter fs hides the namespace
  // alias of the same name inside this function.
  Status<std::string> copy(MediaFs& fs = MediaFs::real()) {
    return rt::test::finish(rt_, [&] { return copy_media_dir(source(), destination(), fs); });
  }

  fs::path source() const { return dir_.path() / "source"; }
  fs::path destination() const { return dir_.path() / "out"; }

  // Declared before the runtime and so destroyed after it: the runtime is gone before the
  // temporary directory object is.
  TempDir dir_;
  rt::Runtime rt_{rt::RuntimeOptions{.worker_threads = 2}};
};

TEST_F(MediaCopyTest, EveryRegularFileLandsFlatWithItsExtensionLowerCasedAndLinksStayBehind) {
  // The destination already holds a file under the copied name of cd34.PDF. Its text must be
  // replaced, which the last check confirms.
  put_file(destination() / "cd34.pdf", "an older copy, replaced");
  auto copied = copy();
  ASSERT_TRUE(copied.ok()) << copied.error();
  EXPECT_EQ(
      files_below(destination()),
      (std::vector<std::string>{".Hidden", "AB12.board.jpg", "AB12.jpg", "cd34.pdf", "x9.png"}));
  EXPECT_EQ(slurp(destination() / "AB12.jpg"), "photo");
  EXPECT_EQ(slurp(destination() / "x9.png"), "deep");
  EXPECT_EQ(slurp(destination() / "cd34.pdf"), "pdf");
}

// A source that does not exist is an error, not an empty copy that succeeded.
TEST_F(MediaCopyTest, AMissingSourceIsAReadFailure) {
  fs::remove_all(source());
  auto copied = copy();
  ASSERT_FALSE(copied.ok());
  EXPECT_EQ(copied.error(), "Failed to read media dir: No such file or directory");
}

// The real file system with one call made to fail.
class FailingMediaFs : public MediaFs {
 public:
  // Names the call that is to fail; the two others still go to the real file system.
  enum class Step { kList, kKind, kCopy };
  FailingMediaFs(Step step, std::function<bool(const fs::path&)> when)
      : step_(step), when_(std::move(when)) {}

  // Like the other two overrides, this tests the predicate before calling the base class, so a
  // chosen entry fails without being touched on disk.
  Result<std::vector<std::string>, IoError> list(const fs::path& dir) override {
    if (step_ == Step::kList && when_(dir)) return Err{IoError::os(EIO)};
    return MediaFs::list(dir);
  }
  Result<EntryKind, IoError> kind_of(const fs::path& entry) override {
    if (step_ == Step::kKind && when_(entry)) return Err{IoError::os(EACCES)};
    return MediaFs::kind_of(entry);
  }
  IoStatus copy(const fs::path& from, const fs::path& to) override {
    // The predicate sees the source path, so a test must name the file in its original case:
    // x9.PNG, not x9.png.
    if (step_ == Step::kCopy && when_(from)) return Err{IoError::os(ENOSPC)};
    return MediaFs::copy(from, to);
  }

 private:
  Step step_;
  std::function<bool(const fs::path&)> when_;
};

TEST_F(MediaCopyTest, AFailureAnywhereInTheTreeFailsTheCopy) {
  // Matches on the last path component alone, at whatever depth the entry lies.
  auto named = [](std::string name) {
    return [name](const fs::path& p) { return p.filename() == name; };
  };
  struct Case {
    FailingMediaFs::Step step;
    std::function<bool(const fs::path&)> when;
    std::string error;
  };
  const Case cases[] = {
      // Reading a nested directory fails: the copy is not passed off as complete.
      {FailingMediaFs::Step::kList, named("deeper"),
       "Failed to read media dir: Input/output error"},
      {FailingMediaFs::Step::kKind, named("cd34.PDF"),
       "Failed to stat " + (source() / "files" / "cd34.PDF").string() + ": Permission denied"},
      {FailingMediaFs::Step::kCopy, named("x9.PNG"),
       "Failed to copy media file: No space left on device"},
  };
  // The rows share one source and destination, so files from an earlier row may still be there.
  // That does not disturb a later row, because existing copies are replaced.
  for (const Case& c : cases) {
    FailingMediaFs failing(c.step, c.when);
    auto copied = copy(failing);
    ASSERT_FALSE(copied.ok()) << c.error;
    EXPECT_EQ(copied.error(), c.error);
  }
}

// The id must be the whole name or be followed by a dot: "ab123.jpg" starts with "ab12" but does
// not belong to it. An exact name wins over an earlier "ab12.jpg". With no match the id itself is
// the link, and an empty id does not match ".hidden".
TEST(CopiedMedia, LinksAnIdToItsCopiedOriginal) {
  auto plan = [](std::vector<std::string> names) {
    std::vector<MediaCopyItem> items;
    for (auto& name : names)
      items.push_back(MediaCopyItem{fs::path("src") / name, name});
    // The list ends with this lambda while the result lives on, so the lookup must not depend on
    // references into the list.
    return CopiedMedia(items);
  };
  struct Case {
    std::vector<std::string> copied;
    const char* id;
    const char* link;
  };
  const Case cases[] = {
      {{"ab12.board.jpg", "ab12.jpg"}, "ab12", "ab12.jpg"},
      {{"ab12.jpg", "ab12"}, "ab12", "ab12"},  // the file named by the id comes first
      {{"ab12.board.jpg"}, "ab12", "ab12"},    // only the board copy: the bare id
      {{"ab123.jpg", "ab12x"}, "ab12", "ab12"},
      {{"ab12.webp", "ab12.png"}, "ab12", "ab12.webp"},  // the first in copy order
      {{}, "ab12", "ab12"},
      {{".hidden"}, "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plan(c.copied).link_name(c.id), c.link) << c.id;
}

}  // namespace
}  // namespace pavlet
