#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "src/media/board_copy.h"
#include "src/media/image_codec.h"
#include "src/media/media.h"
#include "tests/support/image_fixtures.h"
#include "tests/support/test_support.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;
using testing::FaultyEnv;
using testing::Rgba;
using testing::TempDir;

constexpr Rgba kRed{220, 30, 30, 255};
constexpr Rgba kBlue{30, 40, 210, 255};

// Left half red, right half blue: shows that rows, columns and channels come out in place.
testing::Paint halves(std::uint32_t w) {
  return [w](std::uint32_t x, std::uint32_t) { return x < w / 2 ? kRed : kBlue; };
}

TEST(BoardCopySizeTest, ScalesTheLongerSideToTheLimit) {
  struct Case {
    image::Size in;
    std::uint32_t limit;
    std::optional<image::Size> out;
  };
  const Case cases[] = {
      {{4000, 3000}, 2048, image::Size{2048, 1536}},
      {{4000, 3000}, 640, image::Size{640, 480}},
      {{3000, 4000}, 640, image::Size{480, 640}},
      {{640, 200}, 640, std::nullopt},
      {{2048, 2048}, 2048, std::nullopt},
      {{2049, 2049}, 2048, image::Size{2048, 2048}},
      {{5000, 1}, 640, image::Size{640, 1}},
      {{1, 5000}, 640, image::Size{1, 640}},
      {{0, 5000}, 640, std::nullopt},
      {{1001, 999}, 640, image::Size{640, 639}},
      // 3 × 640/1000 = 1.92 rounds to 2; the box keeps the ratio of the rounded sides.
      {{1000, 3}, 640, image::Size{640, 2}},
      // 300 × 640/900 rounds to 213, and 900 fitted at 213/300 gives 639.
      {{900, 300}, 640, image::Size{639, 213}},
      {{6000, 4000}, 2048, image::Size{2048, 1365}},
  };
  for (const auto& c : cases) {
    auto got = image::board_copy_size(c.in, c.limit);
    EXPECT_EQ(got, c.out) << c.in.width << "x" << c.in.height << " @" << c.limit;
  }
}

// A DHT segment whose sixteen code counts add up to more than the 256 codes a Huffman table
// holds: the JPEG decoder would write past its arrays building it, so no such file is read,
// wherever the decoder would meet the segment; bytes the decoder never reads as a marker (inside
// another segment, after the end of the image) refuse nothing.
TEST(ImageCodecTest, JpegHuffmanTablesTooLargeForTheDecoderAreRefused) {
  std::string oversized_dht("\xFF\xC4\x02\x13\x00", 5);  // length 2 + 17 + 512, table 0
  oversized_dht += std::string(16, '\x20');              // 16 × 32 = 512 codes
  oversized_dht += std::string(512, '\x01');
  const std::string valid = testing::jpeg_file(16, 16, halves(16));
  ASSERT_GT(valid.size(), 4u);
  const std::string body = valid.substr(2, valid.size() - 4);  // between SOI and EOI
  const std::string soi = valid.substr(0, 2);
  const std::string eoi = valid.substr(valid.size() - 2);
  ASSERT_EQ(soi, "\xFF\xD8");
  ASSERT_EQ(eoi, "\xFF\xD9");
  std::string in_app1 = "\xFF\xE1";
  in_app1 += static_cast<char>((oversized_dht.size() + 2) >> 8);
  in_app1 += static_cast<char>((oversized_dht.size() + 2) & 0xFF);
  in_app1 += oversized_dht;

  struct Case {
    const char* what;
    std::string bytes;
    bool reads;
  };
  const Case cases[] = {
      {"a valid file", valid, true},
      {"before the first frame", soi + oversized_dht + body + eoi, false},
      {"after the scan, before the end", soi + body + oversized_dht + eoi, false},
      {"after fill bytes", soi + body + "\xFF\xFF\xFF" + oversized_dht + eoi, false},
      {"inside an application segment", soi + in_app1 + body + eoi, true},
      {"after the end of the image", valid + oversized_dht, true},
      // A fuzzer's find: fill bytes, then a DHT claiming 1,613 codes.
      {"a fuzzer's file",
       std::string("\xFF\xD8\xFF\xFF\xFF\xFF\xFF\xC4\x01\x00\x00\x00\x70\xFF\xD8\xFF\xFF\xFF"
                   "\xFF\x00\x00\x00\x0A\x00\x00\x00\x00\xFF\x00",
                   29),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                              c.bytes.size());
    image::MemoryInput header_in(bytes);
    auto header = image::read_header(image::Format::kJpeg, header_in);
    EXPECT_EQ(header.has_value(), c.reads);
    image::MemoryInput pixels_in(bytes);
    auto pixels = image::decode_rgb(image::Format::kJpeg, pixels_in);
    ASSERT_EQ(pixels.has_value(), c.reads);
    if (pixels) {
      EXPECT_EQ(pixels->size, (image::Size{16, 16}));
    }
  }
}

// A JPEG is decoded at the smallest of libjpeg-turbo's fast scales that still gives at least the
// copy's size in both sides: a 24-megapixel photograph at a quarter of its pixels.
TEST(JpegScaleTest, TheSmallestFastScaleThatKeepsTheCopysSize) {
  struct Case {
    image::Size in;
    std::uint32_t limit;
    std::uint32_t denominator;
  };
  const Case cases[] = {
      {{6000, 4000}, 2048, 2},    // 3000 × 2000 for a copy of 2048 × 1365
      {{6000, 4000}, 640, 8},     // 750 × 500 for 640 × 427
      {{4000, 3000}, 2048, 1},    // 2000 × 1500 would be smaller than 2048 × 1536
      {{4000, 3000}, 640, 4},     // 1000 × 750; 500 × 375 would be smaller than 640 × 480
      {{12000, 12000}, 2048, 4},  // 3000 × 3000
      {{16400, 100}, 2048, 8},    // 2050 × 13 for 2048 × 12: the short side counts too
      {{2048, 2048}, 2048, 1},    // no copy
  };
  for (const auto& c : cases) {
    EXPECT_EQ(image::jpeg_scale_denominator(c.in, c.limit), c.denominator)
        << c.in.width << "x" << c.in.height << " @" << c.limit;
  }
}

// Decoded at its scale, a JPEG keeps its pixels in place, baseline, progressive or CMYK; the
// memory a progressive one takes counts the coefficients its decoder keeps at full size.
TEST(JpegScaleTest, DecodesAtItsScale) {
  struct Case {
    const char* what;
    bool progressive;
    bool cmyk;
  };
  const Case cases[] = {
      {"baseline", false, false}, {"progressive", true, false}, {"CMYK", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = testing::jpeg_of(1200, 800, halves(1200), c.progressive, c.cmyk);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.data()),
                                              file.size());
    image::MemoryInput in(bytes);
    auto header = image::read_header(image::Format::kJpeg, in);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->size, (image::Size{1200, 800}));
    EXPECT_EQ(header->coefficient_bytes > 0, c.progressive);
    const std::uint32_t scale = image::jpeg_scale_denominator(header->size, 256);
    ASSERT_EQ(scale, 4u);  // 300 × 200 for a copy of 256 × 171
    const std::uint64_t pixels = 300 * 200 * 3 + 256 * 171 * 3;
    EXPECT_EQ(image::board_copy_bytes(image::Format::kJpeg, *header, 256, file.size()),
              pixels + header->coefficient_bytes);
    auto decoded = image::decode_rgb(image::Format::kJpeg, in, scale);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size, (image::Size{300, 200}));
    auto at = [&](std::uint32_t x, std::uint32_t y) {
      const std::uint8_t* p = decoded->pixels.get() + (std::size_t{y} * 300 + x) * 3;
      return testing::Rgba{p[0], p[1], p[2], 255};
    };
    EXPECT_TRUE(testing::near(at(40, 100), kRed));
    EXPECT_TRUE(testing::near(at(260, 100), kBlue));
  }
}

// What a decode holds at its peak is about its pixels, whatever the file's size: one of a
// 12000 × 12000 PNG (420 KB as a file) fits the budget of the reductions alone, two do not, so
// two never run at once.
TEST(BoardCopyBytesTest, AHugePngTakesMostOfTheBudget) {
  image::Header png;
  png.size = {12000, 12000};
  png.channels = 3;
  const std::uint64_t bytes = image::board_copy_bytes(image::Format::kPng, png, 2048, 420'000);
  EXPECT_GE(bytes, std::uint64_t{12000} * 12000 * 3);
  EXPECT_LT(bytes, kBoardCopyMemoryBudget);
  EXPECT_GT(2 * bytes, kBoardCopyMemoryBudget);
}

TEST(ImageFormatTest, ExtensionChoosesAndSignatureMustAgree) {
  EXPECT_EQ(image::format_for_extension("JPG"), image::Format::kJpeg);
  EXPECT_EQ(image::format_for_extension("jfif"), image::Format::kJpeg);
  EXPECT_EQ(image::format_for_extension("apng"), image::Format::kPng);
  EXPECT_EQ(image::format_for_extension("WebP"), image::Format::kWebp);
  EXPECT_FALSE(image::format_for_extension("svg"));
  EXPECT_FALSE(image::format_for_extension("bmp"));
  EXPECT_FALSE(image::format_for_extension(""));

  using namespace std::string_view_literals;
  auto bytes = [](std::string_view s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  std::string jpeg = testing::jpeg_file(8, 8, testing::solid(kRed));
  std::string png = testing::png_file(8, 8, 3, testing::solid(kRed));
  EXPECT_TRUE(image::has_signature(image::Format::kJpeg, bytes(jpeg)));
  EXPECT_FALSE(image::has_signature(image::Format::kPng, bytes(jpeg)));
  EXPECT_TRUE(image::has_signature(image::Format::kPng, bytes(png)));
  EXPECT_FALSE(image::has_signature(image::Format::kJpeg, bytes(png)));
  EXPECT_TRUE(image::has_signature(image::Format::kGif, bytes("GIF87a...")));
  EXPECT_FALSE(image::has_signature(image::Format::kGif, bytes("GIF88a...")));
  EXPECT_TRUE(image::has_signature(image::Format::kWebp, bytes("RIFF\x10\0\0\0WEBPVP8 "sv)));
  EXPECT_FALSE(image::has_signature(image::Format::kWebp, bytes("RIFF\x10\0\0\0WAVEfmt "sv)));
  EXPECT_FALSE(image::has_signature(image::Format::kWebp, bytes("RIFF")));
}

class BoardCopyTest : public ::testing::Test {
 protected:
  // Stores `bytes` as "<id>.<ext>" and makes its copy; what came of it.
  bool copy(std::string_view ext, const std::string& bytes, std::uint32_t limit,
            const BoardCopyOptions& options = {}) {
    fs::path original = dir_ / (std::string(kId) + "." + std::string(ext));
    testing::put_file(original, bytes);
    return make_board_copy(dir_.path(), original, kId, limit, options);
  }
  std::optional<testing::JpegLook> copy_look() {
    fs::path p = dir_ / "k3j4h5g6f7.board.jpg";
    if (!fs::exists(p)) return std::nullopt;
    return testing::look_at_jpeg(testing::slurp(p));
  }

  static constexpr std::string_view kId = "k3j4h5g6f7";
  TempDir dir_;
};

// The sizes, formats and pixels of the copies the host makes of the images it is given.
TEST_F(BoardCopyTest, CopiesOfGeneratedImages) {
  struct Case {
    std::string_view what;
    std::string_view ext;
    std::function<std::string()> file;
    std::uint32_t limit;
    std::optional<image::Size> copy;
  };
  const Case cases[] = {
      {"JPEG to a case file", "jpg", [] { return testing::jpeg_file(4000, 3000, halves(4000)); },
       2048, image::Size{2048, 1536}},
      {"JPEG to the index", "JPEG", [] { return testing::jpeg_file(4000, 3000, halves(4000)); },
       640, image::Size{640, 480}},
      {"small enough for the index", "png",
       [] { return testing::png_file(640, 200, 3, halves(640)); }, 640, std::nullopt},
      {"small enough for a case file", "png",
       [] { return testing::png_file(2048, 2048, 3, halves(2048)); }, 2048, std::nullopt},
      {"a line", "png", [] { return testing::png_file(5000, 1, 3, halves(5000)); }, 640,
       image::Size{640, 1}},
      {"WebP", "webp", [] { return testing::webp_file(1000, 800, halves(1000)); }, 640,
       image::Size{640, 512}},
      {"GIF", "gif",
       [] {
         return testing::gif_file(800, 600, {kRed, kBlue},
                                  {[](std::uint32_t x, std::uint32_t) { return x < 400 ? 0 : 1; }});
       },
       640, image::Size{640, 480}},
      {"PNG named .apng", "apng", [] { return testing::png_file(1300, 650, 3, halves(1300)); }, 640,
       image::Size{640, 320}},
      {"JPEG bytes named .png", "png", [] { return testing::jpeg_file(1000, 1000, halves(1000)); },
       640, std::nullopt},
      {"PNG bytes named .jpg", "jpg", [] { return testing::png_file(1000, 1000, 3, halves(1000)); },
       640, std::nullopt},
      {"truncated JPEG", "jpg",
       [] { return testing::jpeg_file(1000, 1000, halves(1000)).substr(0, 600); }, 640,
       std::nullopt},
      {"SVG", "svg", [] { return std::string("<svg xmlns='http://www.w3.org/2000/svg'/>"); }, 640,
       std::nullopt},
      {"BMP", "bmp", [] { return std::string("BM") + std::string(4000, '\0'); }, 640, std::nullopt},
      {"no bytes", "png", [] { return std::string(); }, 640, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    fs::path original = dir / (std::string(kId) + "." + std::string(c.ext));
    testing::put_file(original, c.file());
    EXPECT_EQ(make_board_copy(dir.path(), original, kId, c.limit), c.copy.has_value());
    fs::path copy = dir / "k3j4h5g6f7.board.jpg";
    ASSERT_EQ(fs::exists(copy), c.copy.has_value());
    EXPECT_FALSE(fs::exists(dir / ".k3j4h5g6f7.board.jpg.tmp"));
    if (!c.copy) continue;
    auto look = testing::look_at_jpeg(testing::slurp(copy));
    ASSERT_TRUE(look);
    EXPECT_EQ(look->width, static_cast<int>(c.copy->width));
    EXPECT_EQ(look->height, static_cast<int>(c.copy->height));
    EXPECT_EQ(look->components, 3);
    // Baseline, quality 82: the standard luminance table's first entry 16 becomes 6.
    EXPECT_TRUE(look->baseline);
    EXPECT_EQ(look->first_quant, 6);
    const int w = look->width;
    const int h = look->height;
    EXPECT_TRUE(testing::near(look->at(w / 8, h / 2), kRed)) << "left";
    EXPECT_TRUE(testing::near(look->at(w - 1 - w / 8, h / 2), kBlue)) << "right";
  }
}

// Every form a PNG may take reads as RGB: grey spreads to three channels, a palette is looked up
// (its transparency dropped), 16-bit samples keep their high byte, interlaced passes come
// together.
TEST_F(BoardCopyTest, EveryFormOfPngReads) {
  const testing::Rgba dark{60, 60, 60, 0};
  const testing::Rgba light{200, 200, 200, 128};
  const testing::Rgba black{0, 0, 0, 255};
  const testing::Rgba white{255, 255, 255, 255};
  struct Case {
    const char* what;
    testing::PngForm form;
    testing::Rgba left;
    testing::Rgba right;
  };
  const Case cases[] = {
      {"grey", {0, 8, false}, dark, light},
      {"grey of one bit", {0, 1, false}, black, white},
      {"grey and alpha", {4, 8, false}, dark, light},
      {"palette with transparency", {3, 8, false}, {220, 30, 30, 0}, kBlue},
      {"RGB of 16 bits", {2, 16, false}, kRed, kBlue},
      {"RGBA of 16 bits", {6, 16, false}, {220, 30, 30, 0}, kBlue},
      {"interlaced RGB", {2, 8, true}, kRed, kBlue},
      {"interlaced palette", {3, 8, true}, kRed, kBlue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto paint = [&c](std::uint32_t x, std::uint32_t) { return x < 500 ? c.left : c.right; };
    ASSERT_TRUE(copy("png", testing::png_of(1000, 500, c.form, paint, {c.left, c.right}), 640));
    auto look = copy_look();
    ASSERT_TRUE(look);
    EXPECT_EQ(look->width, 640);
    EXPECT_EQ(look->height, 320);
    EXPECT_TRUE(testing::near(look->at(80, 160), c.left)) << "left";
    EXPECT_TRUE(testing::near(look->at(560, 160), c.right)) << "right";
  }
}

// The alpha channel is dropped, not blended: fully transparent red stays red.
TEST_F(BoardCopyTest, TransparencyIsDropped) {
  const Rgba clear_red{230, 20, 20, 0};
  ASSERT_TRUE(copy("png", testing::png_file(1000, 500, 4, testing::solid(clear_red)), 640));
  auto look = copy_look();
  ASSERT_TRUE(look);
  EXPECT_EQ(look->width, 640);
  EXPECT_EQ(look->height, 320);
  EXPECT_EQ(look->components, 3);
  EXPECT_TRUE(testing::near(look->at(320, 160), clear_red));
}

// An animation gives its first frame.
TEST_F(BoardCopyTest, GifGivesItsFirstFrame) {
  auto first = [](std::uint32_t, std::uint32_t) -> std::uint8_t { return 0; };
  auto second = [](std::uint32_t, std::uint32_t) -> std::uint8_t { return 1; };
  ASSERT_TRUE(copy("gif", testing::gif_file(900, 300, {kRed, kBlue}, {first, second}), 640));
  auto look = copy_look();
  ASSERT_TRUE(look);
  // 300 × 640/900 rounds to 213; fitted into 640 × 213 the ratio gives 639 × 213.
  EXPECT_EQ(look->width, 639);
  EXPECT_EQ(look->height, 213);
  EXPECT_TRUE(testing::near(look->at(320, 100), kRed));
}

// A header that claims more pixels than the decoder may hold is refused before any decoding;
// the same seam sees a decode for an image that is decoded.
TEST_F(BoardCopyTest, HugeClaimIsNeverDecoded) {
  std::atomic<int> decodes{0};
  BoardCopyOptions options;
  options.on_decode = [&] { ++decodes; };
  EXPECT_FALSE(copy("png", testing::png_claiming(60000, 60000), 640, options));
  EXPECT_EQ(decodes.load(), 0);
  // 16384 × 10923 × 3 bytes is just above 512 MiB.
  EXPECT_FALSE(copy("png", testing::png_claiming(16384, 10923), 640, options));
  EXPECT_EQ(decodes.load(), 0);
  EXPECT_FALSE(copy("png", testing::png_claiming(16384, 10922), 640, options));
  EXPECT_EQ(decodes.load(), 1) << "a claim within the limit is decoded (and fails here)";
  EXPECT_FALSE(fs::exists(dir_ / "k3j4h5g6f7.board.jpg"));
}

// Any failing step of writing the copy leaves neither a copy nor its temporary.
TEST_F(BoardCopyTest, FailedWriteLeavesNothing) {
  const std::string jpeg = testing::jpeg_file(1600, 1200, halves(1600));
  for (std::string_view step : {"open", "write", "write-none", "fsync", "close", "rename"}) {
    SCOPED_TRACE(step);
    FaultyEnv env([step](std::string_view s, const fs::path& p) {
      // The rename is seen at its target.
      std::string name = p.filename().string();
      return s == step && (name.ends_with(".tmp") || name.ends_with(".board.jpg")) ? EIO : 0;
    });
    BoardCopyOptions options;
    options.env = &env;
    EXPECT_FALSE(copy("jpg", jpeg, 640, options));
    EXPECT_EQ(testing::listing(dir_.path()), std::vector<std::string>{"k3j4h5g6f7.jpg"});
  }
}

// The copy replaces the entry, never writes through it: a copy that seeding hard-linked from
// another case file, and a stale temporary that is a link to a file elsewhere, stay as they were.
TEST_F(BoardCopyTest, ReplacesLinksInsteadOfWritingThroughThem) {
  TempDir elsewhere;
  testing::put_file(elsewhere / "other.board.jpg", "another case file's copy");
  testing::put_file(elsewhere / "victim", "not ours");
  fs::create_hard_link(elsewhere / "other.board.jpg", dir_ / "k3j4h5g6f7.board.jpg");
  fs::create_symlink(elsewhere / "victim", dir_ / ".k3j4h5g6f7.board.jpg.tmp");

  ASSERT_TRUE(copy("jpg", testing::jpeg_file(1600, 1200, halves(1600)), 640));
  EXPECT_EQ(testing::slurp(elsewhere / "other.board.jpg"), "another case file's copy");
  EXPECT_EQ(testing::slurp(elsewhere / "victim"), "not ours");
  auto look = copy_look();
  ASSERT_TRUE(look);
  EXPECT_EQ(look->width, 640);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / ".k3j4h5g6f7.board.jpg.tmp")));
}

}  // namespace
}  // namespace pavlet
