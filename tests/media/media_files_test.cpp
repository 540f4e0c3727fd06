/*
 * Table-driven checks pin how a media file is found and how it is then described to a browser: its
 * content type, whether it may show in place, and the header that names it. The pure functions are
 * fed literal rows and compared with exact strings. The lookups are coroutines, so a fixture runs
 * them to completion on its own runtime against a temporary directory. The pieces build on each
 * other: the disposition rows rely on the name cleaning and the inline rule that earlier tests fix
 * separately.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "src/media/media_files.h"
#include "tests/support/runtime_test_util.h"
#include "tests/support/test_support.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;
using testing::put_file;
using testing::TempDir;

// Letter case in the extension is ignored, but nothing is trimmed: "JPG" is found, while "pdf "
// with its trailing space falls back to application/octet-stream, as an empty extension does.
TEST(MimeTest, ExtensionsMapThroughTheHostsOwnTable) {
  struct Case {
    std::string_view ext;
    std::string_view type;
  };
  const Case cases[] = {
      {"png", "image/png"},
      {"JPG", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"Svg", "image/svg+xml"},
      {"ogv", "video/ogg"},
      {"mkv", "video/x-matroska"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"odp", "application/vnd.oasis.opendocument.presentation"},
      {"zip", "application/zip"},
      // Known to browsers, not to this table.
      {"html", "application/octet-stream"},
      {"js", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"pdf ", "application/octet-stream"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mime_for_extension(c.ext), c.type) << c.ext;
}

// Parameters after the semicolon and surrounding spaces don't count, so " text/csv ;
// charset=utf-8" passes. Case does count: "Text/plain" is refused. SVG is refused although it is
// an image, since it can carry script.
TEST(MimeTest, OnlyHarmlessTypesShowInPlace) {
  struct Case {
    std::string_view type;
    bool inline_safe;
  };
  const Case cases[] = {
      {"text/plain; charset=utf-8", true},
      {" text/csv ; charset=utf-8", true},
      {"text/markdown", true},
      {"application/pdf", true},
      {"image/png", true},
      {"image/svg+xml", false},
      {"image/svg+xml; charset=utf-8", false},
      {"video/mp4", true},
      {"text/html", false},
      {"Text/plain", false},
      {"application/zip", false},
      {"application/octet-stream", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_inline_safe(c.type), c.inline_safe) << c.type;
}

// Here n counts copies, not bytes: a two-byte character repeated 150 times gives 300 bytes. Zero
// or a negative n gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += s;
  return out;
}

TEST(DownloadNameTest, KeepsTheLastComponentWithoutControlsCutAndTrimmed) {
  struct Case {
    std::string name;
    std::string clean;
  };
  // Both slash and backslash end a component, so a Windows path shrinks to its last part and
  // "dir/" to nothing. The c1 row holds U+0085, a control character of two bytes; its literal is
  // split because the "c" of "control" would otherwise be read as another hex digit of the escape.
  const Case cases[] = {
      {"C:\\Users\\x\\Report M\xC3\xA4rz.pdf", "Report M\xC3\xA4rz.pdf"},
      {"a/b/c.png", "c.png"},
      {"dir/", ""},
      {"  spaced.txt \t", "spaced.txt"},
      {"bell\x07tab\there.txt", "belltabhere.txt"},
      {"c1\xC2\x85"
       "control.txt",
       "c1control.txt"},
      {"\x01\x02   ", ""},
      {std::string(300, 'x'), std::string(120, 'x')},
      // 120 characters, not bytes: each of these is two bytes.
      {repeat("\xC3\xA4", 150), repeat("\xC3\xA4", 120)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(clean_download_name(c.name), c.clean) << c.name;
}

// The kind can override the table: text under kFiles loses its own subtype, while the same name
// under kImages keeps text/markdown. Only the last extension counts, so "k3.board.jpg" is a JPEG,
// and ".md" has no extension because a leading dot starts a name.
TEST(ServedTypeTest, TextUnderFilesIsServedAsPlainText) {
  struct Case {
    std::string_view name;
    MediaKind kind;
    std::string_view type;
  };
  const Case cases[] = {
      {"k3.md", MediaKind::kFiles, "text/plain; charset=utf-8"},
      {"k3.csv", MediaKind::kFiles, "text/plain; charset=utf-8"},
      {"k3.md", MediaKind::kImages, "text/markdown; charset=utf-8"},
      {"k3.PNG", MediaKind::kImages, "image/png"},
      {"k3.board.jpg", MediaKind::kImages, "image/jpeg"},
      {"k3", MediaKind::kFiles, "application/octet-stream"},
      {"k3.pdf", MediaKind::kFiles, "application/pdf"},
      {".md", MediaKind::kFiles, "application/octet-stream"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(media_content_type(fs::path("/m") / c.name, c.kind), c.type) << c.name;
}

// Without a name, kFiles still gets inline or attachment by type, and the other kinds get no
// header. With a name, an SVG under kImages is inline even though the inline rule refuses its
// type.
TEST(DispositionTest, DependsOnKindTypeAndAskedName) {
  struct Case {
    MediaKind kind;
    std::string_view type;
    std::optional<std::string> name;
    std::optional<std::string> disposition;
  };
  // The rows keep only a string_view of this string, so it must outlive the table.
  const std::string docx =
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  const Case cases[] = {
      {MediaKind::kFiles, "text/plain; charset=utf-8", std::nullopt, "inline"},
      {MediaKind::kFiles, docx, std::nullopt, "attachment"},
      {MediaKind::kFiles, docx, "Report.docx", "attachment; filename*=UTF-8''Report.docx"},
      {MediaKind::kImages, "image/png", std::nullopt, std::nullopt},
      {MediaKind::kImages, "image/png", "a/b/c.png", "inline; filename*=UTF-8''c.png"},
      {MediaKind::kImages, "image/svg+xml", "x.svg", "inline; filename*=UTF-8''x.svg"},
      {MediaKind::kVideos, "video/mp4", "", std::nullopt},
      {MediaKind::kFiles, "application/pdf", "C:\\Users\\x\\Report M\xC3\xA4rz.pdf",
       "inline; filename*=UTF-8''Report%20M%C3%A4rz.pdf"},
      {MediaKind::kFiles, "application/zip", "   ", "attachment"},
      {MediaKind::kFiles, "application/zip", "a'b\"c;d%e!#$&+-.^_`|~.zip",
       "attachment; filename*=UTF-8''a%27b%22c%3Bd%25e!#$&+-.^_`|~.zip"},
  };
  for (const auto& c : cases) {
    // A null pointer means that no name was asked for, which differs from an empty name. The
    // pointer borrows from the row, which lives through the call.
    const std::string* name = c.name ? &*c.name : nullptr;
    EXPECT_EQ(media_content_disposition(c.kind, c.type, name), c.disposition)
        << c.type << " " << c.name.value_or("<none>");
  }
}

// Each test gets a fresh instance, and so an empty directory and a runtime of its own. The helpers
// block until the lookup is done, which lets the tests read as plain sequential code.
class MediaLookupTest : public ::testing::Test {
 protected:
  std::optional<fs::path> resolve(const std::string& id, bool original) {
    return rt::test::finish(rt_, resolve_media_file(dir_.path(), id, original));
  }
  std::optional<fs::path> find(const std::string& id) {
    return rt::test::finish(rt_, find_media_file(dir_.path(), id));
  }

  // Members are destroyed in reverse order: the directory goes first, then the runtime, and the
  // watchdog last, so it still exists while the runtime shuts down.
  rt::test::Watchdog watchdog_;
  rt::Runtime rt_{rt::RuntimeOptions{.worker_threads = 1}};
  TempDir dir_;
};

TEST_F(MediaLookupTest, BoardCopyFirstUnlessTheOriginalIsAsked) {
  put_file(dir_ / "k3.png", "original");
  put_file(dir_ / "k3.board.jpg", "copy");
  // Neighbours that only share a prefix, and the copy's temporary, are never the answer.
  put_file(dir_ / "k3x.png", "other");
  put_file(dir_ / ".k3.board.jpg.tmp", "half");
  put_file(dir_ / "k", "short");

  EXPECT_EQ(resolve("k3", false), dir_ / "k3.board.jpg");
  EXPECT_EQ(resolve("k3", true), dir_ / "k3.png");
  // Finding by id skips the board copy even though its name also starts with "k3.".
  EXPECT_EQ(find("k3"), dir_ / "k3.png");

  // With the copy gone, the same request falls back to the original instead of failing.
  fs::remove(dir_ / "k3.board.jpg");
  EXPECT_EQ(resolve("k3", false), dir_ / "k3.png");

  // Any kind of entry under the copy's name counts as the copy.
  fs::create_directory(dir_ / "k3.board.jpg");
  EXPECT_EQ(resolve("k3", false), dir_ / "k3.board.jpg");
}

TEST_F(MediaLookupTest, BareIdWinsAndNothingIsNone) {
  // Both names fit the id k4, so this settles the tie: the file without an extension is taken.
  put_file(dir_ / "k4", "bare");
  put_file(dir_ / "k4.pdf", "with extension");
  EXPECT_EQ(find("k4"), dir_ / "k4");
  EXPECT_EQ(resolve("k4", false), dir_ / "k4");

  // Only a board copy: the original is gone, so there is nothing to serve as original.
  put_file(dir_ / "k5.board.jpg", "copy");
  EXPECT_EQ(find("k5"), std::nullopt);
  EXPECT_EQ(resolve("k5", true), std::nullopt);
  EXPECT_EQ(resolve("k5", false), dir_ / "k5.board.jpg");

  EXPECT_EQ(find("k6"), std::nullopt);
  // A directory that doesn't exist reads as "not found", just like an unknown id in an existing
  // one.
  EXPECT_EQ(rt::test::finish(rt_, find_media_file(dir_ / "missing", "k4")), std::nullopt);
}

}  // namespace
}  // namespace pavlet
