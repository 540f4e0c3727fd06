/*
 * These checks fix the vocabulary that media storage is built from: kinds, ids, directories,
 * stored names, the JSON answer and the error texts. Nothing here touches the disk; inputs are
 * literals and results are compared exactly. An id has to pass parsing before it can become part
 * of a folder's path, and a client's file name contributes at most a short extension to the stored
 * name.
 */
#include <string>

#include <gtest/gtest.h>

#include "src/media/media.h"

namespace pavlet {
namespace {

// Each kind's text must parse back to the same kind. Parsing neither folds case nor trims, so
// "videos " and "FILES" are refused.
TEST(MediaKindTest, ReadsExactlyTheThreeWords) {
  for (MediaKind k : {MediaKind::kImages, MediaKind::kVideos, MediaKind::kFiles}) {
    EXPECT_EQ(parse_media_kind(media_kind_text(k)), k);
  }
  for (std::string_view bad : {"Images", "image", "FILES", "", "videos ", "images/"}) {
    EXPECT_FALSE(parse_media_kind(bad)) << bad;
  }
}

TEST(SegmentIdTest, AcceptsOnlyShortLowerCaseAlphanumerics) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The length rows sit on both sides of the limit, 64 and 65. The last row passes its length
  // explicitly, because a plain literal would end at the NUL and test just "a".
  const Case cases[] = {
      {"a", true},
      {"k3j4h5g6f7", true},
      {std::string(64, 'z'), true},
      {std::string(65, 'z'), false},
      {"", false},
      {"ABC", false},
      {"a-b", false},
      {"a.b", false},
      {"..", false},
      {"a/b", false},
      {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    auto id = SegmentId::parse(c.text);
    EXPECT_EQ(id.ok(), c.ok) << c.text;
    // A failed parse holds no id, so the text is read only on success and the error only on
    // failure.
    if (id.ok()) {
      EXPECT_EQ(id->text(), c.text);
    } else {
      EXPECT_EQ(id.error(), "an id is 1 to 64 characters of [0-9a-z]");
    }
  }
}

TEST(MediaPathsTest, PlaceEachScopeAndKindInItsOwnDirectory) {
  const std::filesystem::path office = "/srv/office";
  EXPECT_EQ(index_media_dir(office, MediaKind::kVideos), "/srv/office/index/media/videos");
  // Building a folder's path from raw text can fail, hence the dereference; the index path takes
  // no id and is returned directly.
  EXPECT_EQ(*board_media_dir(office, "zzzz"), "/srv/office/boards/zzzz/media");
  EXPECT_EQ(media_dir(MediaScope::index(), office, MediaKind::kImages),
            "/srv/office/index/media/images");
  EXPECT_EQ(media_dir(MediaScope::folder(*SegmentId::parse("k3j4")), office, MediaKind::kFiles),
            "/srv/office/boards/k3j4/media/files");
  // A folder id that is no id never becomes part of a path.
  for (std::string_view bad : {"..", "ABC", "", "a/b", "x.y"}) {
    auto dir = board_media_dir(office, bad);
    ASSERT_FALSE(dir.ok()) << bad;
    EXPECT_EQ(dir.error(), "not a folder id");
  }
  // The scope also sets the longest side of a board copy in pixels: smaller for the index than for
  // a folder.
  EXPECT_EQ(MediaScope::index().board_copy_side(), 640u);
  EXPECT_EQ(MediaScope::folder(*SegmentId::parse("a")).board_copy_side(), 2048u);
}

TEST(StoredNameTest, KeepsOnlyAShortPlainExtension) {
  struct Case {
    std::string_view name;
    std::string_view ext;
  };
  // Only the last component counts, after a trailing slash is dropped: "clip.mp4/" gives mp4 but
  // "a.b/c" gives nothing. An extension of 12 characters is kept and one of 13 is dropped whole,
  // not cut. One character outside letters and digits also drops it, as in "jpeg~".
  const Case cases[] = {
      {"Scan 12.PDF", "pdf"},
      {"archive.tar.gz", "gz"},
      {".bashrc", ""},
      {"notes.", ""},
      {"a.b-c", ""},
      {"photo.jpeg~", ""},
      {"dir/x.MOV", "mov"},
      {"C:\\photos\\a.JPG", "jpg"},
      {"clip.mp4/", "mp4"},
      {"a.b/c", ""},
      {"x.123456789012", "123456789012"},
      {"x.1234567890123", ""},
      {"x.t\xC3\xA9l", ""},
      {".", ""},
      {"..", ""},
      {"/", ""},
      {"", ""},
      {"dir/.", ""},
      {"no extension", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safe_extension(c.name), c.ext) << c.name;
    std::string stored = stored_file_name("k3j4h5g6f7", c.name);
    // The dot is added only together with an extension, so a refused one leaves the bare id.
    EXPECT_EQ(stored, c.ext.empty() ? "k3j4h5g6f7" : "k3j4h5g6f7." + std::string(c.ext)) << c.name;
  }
  EXPECT_EQ(board_copy_name("k3j4h5g6f7"), "k3j4h5g6f7.board.jpg");
}

// The prefix includes the slash: "image/" alone is an image, but "video" is a plain file. Case and
// leading spaces aren't forgiven, and whatever doesn't match becomes kFiles.
TEST(MediaKindTest, ComesFromTheMimeByteForByte) {
  struct Case {
    std::string_view mime;
    MediaKind kind;
  };
  const Case cases[] = {
      {"video/mp4", MediaKind::kVideos},      {"image/svg+xml", MediaKind::kImages},
      {"image/", MediaKind::kImages},         {"Image/png", MediaKind::kFiles},
      {"video", MediaKind::kFiles},           {"", MediaKind::kFiles},
      {"application/pdf", MediaKind::kFiles}, {" image/png", MediaKind::kFiles},
  };
  for (const auto& c : cases)
    EXPECT_EQ(media_kind_for_mime(c.mime), c.kind) << c.mime;
}

// Quotes in the file name must come out escaped, and the size is a bare number, not a string.
TEST(ImportedMediaTest, IsOneCompactObjectInItsKeyOrder) {
  ImportedMedia m{"k3j4h5g6f7", MediaKind::kImages, "a \"b\".png", "image/png", 104857600};
  EXPECT_EQ(imported_media_json(m),
            R"({"id":"k3j4h5g6f7","kind":"images","fileName":"a \"b\".png",)"
            R"("mime":"image/png","size":104857600})");
}

// Read and write errors put a fixed prefix before their cause. A custom cause keeps its own text,
// while an OS error shows the system's wording for its code.
TEST(MediaImportErrorTest, TellsUsersWhatWentWrong) {
  EXPECT_EQ(MediaImportError::too_large().message(), "The file is larger than the host takes.");
  EXPECT_EQ(MediaImportError::disk_full().message(), "The host disk is nearly full.");
  EXPECT_EQ(MediaImportError::read(IoError::custom("the body broke off")).message(),
            "Cannot read the file: the body broke off");
  EXPECT_EQ(MediaImportError::write(IoError::os(ENOSPC)).message(),
            "Cannot write the copy: No space left on device");
}

}  // namespace
}  // namespace pavlet
