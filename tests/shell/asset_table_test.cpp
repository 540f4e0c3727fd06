/*
 * Checks the packed form of a site from blob to answer: EmbeddedAssetTable::from_blob opens a
 * blob, and lookup_bundle_file maps a request path to one of its files. The fixture tests open a
 * blob packed beforehand and compare it with the site directory on disk. The other table tests
 * pack their own with pack_bundle, some of them damaged afterwards. A table is looked into only
 * after from_blob has succeeded.
 */
#include "src/shell/asset_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "src/shell/pack/bundle_pack.h"
#include "tests/support/test_support.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

// The result borrows the string's memory, so the string must outlive the span and must not be
// resized while the span is in use.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The fixture site as the build tool packed it.
class FixtureTable : public ::testing::Test {
 protected:
  void SetUp() override {
    blob_ = slurp(SHELL_FIXTURE_TABLE);
    auto t = EmbeddedAssetTable::from_blob(bytes_of(blob_));
    // A fatal failure here keeps the test body from running, so the tests use table_ without
    // checking it again.
    ASSERT_TRUE(t.ok()) << t.error();
    table_ = std::move(*t);
  }
  // Declared before table_ and so destroyed after it: the packed bytes last as long as the table.
  std::string blob_;
  EmbeddedAssetTable table_;
};

TEST_F(FixtureTable, EveryFileComesBackByteForByteWithItsType) {
  const fs::path site = SHELL_FIXTURE_SITE;
  std::vector<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(site)) {
    if (e.is_regular_file()) on_disk.push_back("/" + e.path().lexically_relative(site).string());
  }
  // A directory walk has no fixed order, while the table lists its paths sorted; unsorted, equal
  // sets could compare as different.
  std::sort(on_disk.begin(), on_disk.end());
  const auto paths = table_.paths();
  ASSERT_EQ(std::vector<std::string>(paths.begin(), paths.end()), on_disk);
  for (const auto& path : on_disk) {
    const auto file = lookup_bundle_file(table_, path);
    ASSERT_TRUE(file.has_value()) << path;
    EXPECT_EQ(file->path, path);
    // substr(1) drops the leading "/", because joining with an absolute path would replace site
    // instead of extending it.
    EXPECT_EQ(file->bytes, slurp(site / path.substr(1))) << path;
  }
  const std::vector<std::pair<std::string, std::string>> types = {
      {"/index.html", "text/html"},
      {"/assets/engine.wasm", "application/wasm"},
      {"/assets/entry.js", "text/javascript"},
      {"/assets/entry.css", "text/css"},
      {"/folders/_payload.json", "application/json"},
      {"/manifest.webmanifest", "application/manifest+json"},
      {"/robots.txt", "text/plain"},
  };
  for (const auto& [path, type] : types) {
    EXPECT_EQ(lookup_bundle_file(table_, path)->content_type, type) << path;
  }
}

// A request is percent-decoded and loses at most one trailing "/". It may then match as it stands,
// with ".html" added, or as a directory with an index.html; otherwise /index.html answers. So
// "/about/" becomes "/about" and finds /about.html, while "/cards//" keeps a slash and falls
// through to /index.html.
TEST_F(FixtureTable, RequestPathsFindTheirFileInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/manual/the-board/", "/manual/the-board/index.html"},
      {"/manual/the-board", "/manual/the-board/index.html"},
      {"/manual", "/manual/index.html"},
      {"/cards", "/cards/index.html"},
      {"/about", "/about.html"},  // the path with ".html" before the directory's index
      {"/about/", "/about.html"},
      {"/about/index.html", "/about/index.html"},
      {"/robots.txt", "/robots.txt"},
      {"/assets/a%20b.txt", "/assets/a b.txt"},
      {"/assets%2Fentry.css", "/assets/entry.css"},
      {"/Cards", "/index.html"},  // letter case matters
      {"/board/k3x9q2m7p0", "/index.html"},
      {"/cards//", "/index.html"},  // only one "/" is removed
      {"/assets/%zz", "/index.html"},
      {"/nothing-here.js", "/index.html"},
  };
  for (const auto& [request, expected] : cases) {
    const auto file = lookup_bundle_file(table_, request);
    ASSERT_TRUE(file.has_value()) << request;
    EXPECT_EQ(file->path, expected) << request;
  }
  EXPECT_EQ(lookup_bundle_file(table_, "/")->bytes,
            lookup_bundle_file(table_, "/index.html")->bytes);
  EXPECT_EQ(lookup_bundle_file(table_, "/assets/empty.txt")->bytes, "");
}

TEST(BundleTable, TheManualPrintFileComesBackWhole) {
  // As large as the manual's print file, partly compressible like a PDF.
  std::string pdf = "%PDF-1.7\n";
  std::mt19937 rng(7);
  while (pdf.size() < 2'763'379) {
    pdf += "stream " + std::to_string(rng()) + " endstream\n";
    for (int i = 0; i < 64 && pdf.size() < 2'763'379; ++i)
      pdf.push_back(static_cast<char>(rng()));
  }
  // The text line can overshoot the size, since only the inner loop checks before each byte; this
  // cuts the excess.
  pdf.resize(2'763'379);
  auto blob = pack_bundle(
      {{"/index.html", "<!doctype html>"}, {"/manual/Pavlet-Field-Manual-1.6.5.pdf", pdf}}, 5);
  ASSERT_TRUE(blob.ok()) << blob.error();
  auto table = EmbeddedAssetTable::from_blob(bytes_of(*blob));
  ASSERT_TRUE(table.ok()) << table.error();
  const auto file = lookup_bundle_file(*table, "/manual/Pavlet-Field-Manual-1.6.5.pdf");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->bytes.size(), 2'763'379u);
  // EXPECT_EQ would print both strings, over 2.7 million bytes each, if they differed.
  EXPECT_TRUE(file->bytes == pdf);
  EXPECT_EQ(file->content_type, "application/pdf");
}

// The fallback is an ordinary file of the table: without /index.html an unknown path gets no
// answer, while "/other" still finds /other.html.
TEST(BundleTable, WithoutIndexNothingIsAnswered) {
  auto blob = pack_bundle({{"/other.html", "x"}}, 1);
  ASSERT_TRUE(blob.ok());
  auto table = EmbeddedAssetTable::from_blob(bytes_of(*blob));
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(lookup_bundle_file(*table, "/missing"), std::nullopt);
  EXPECT_TRUE(lookup_bundle_file(*table, "/other").has_value());
}

TEST(BundleTable, DamagedBlobsAreRefusedOrAnswerNothing) {
  auto packed = pack_bundle({{"/a.txt", std::string(500, 'a')}, {"/b.txt", "bbb"}}, 5);
  ASSERT_TRUE(packed.ok());
  const std::string good = *packed;
  // Overwrites four bytes, lowest first: 1000 is 0x3e8 and is stored as e8 03 00 00.
  auto u32_at = [](std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
      s[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  };
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  // The offsets follow the blob's layout: a 16-byte header with the entry count at 8, then 20
  // bytes per entry. So 16 is where the first entry places its path, and 16 + 20 + 12 = 48 is
  // where the second places its data. A change of layout must be carried over here.
  const std::vector<Case> refused = {
      {"another magic", [](std::string& s) { s[0] = 'X'; }},
      {"shorter than its header", [](std::string& s) { s.resize(10); }},
      {"more entries than fit", [&](std::string& s) { u32_at(s, 8, 1000); }},
      {"a path outside the blob", [&](std::string& s) { u32_at(s, 16, 0xfffffff0u); }},
      {"data outside the blob", [&](std::string& s) { u32_at(s, 16 + 20 + 12, 0xfffffff0u); }},
      {"paths out of order",
       [](std::string& s) {
         const auto a = s.find("/a.txt");
         s[a + 1] = 'c';  // "/c.txt" before "/b.txt"
       }},
  };
  for (const auto& c : refused) {
    std::string blob = good;
    c.damage(blob);
    EXPECT_FALSE(EmbeddedAssetTable::from_blob(bytes_of(blob)).ok()) << c.name;
  }
  // A stream that does not decode to its recorded length answers nothing.
  std::string wrong_length = good;
  // 16 + 16 = 32 holds the first entry's recorded length, 500 for /a.txt. from_blob still accepts
  // the blob; the mismatch shows only in get, and /b.txt is not affected.
  u32_at(wrong_length, 16 + 16, 499);
  auto table = EmbeddedAssetTable::from_blob(bytes_of(wrong_length));
  ASSERT_TRUE(table.ok());
  EXPECT_EQ(table->get("/a.txt"), std::nullopt);
  EXPECT_EQ(table->get("/b.txt"), "bbb");
}

TEST(BundleTable, PackingRefusesDuplicateAndRelativePaths) {
  EXPECT_FALSE(pack_bundle({{"/a", "1"}, {"/a", "2"}}, 1).ok());
  EXPECT_FALSE(pack_bundle({{"a", "1"}}, 1).ok());
}

TEST(PercentDecode, DecodesOnlyWholeEscapes) {
  // An escape needs two hex digits, in either letter case; anything less stays as written.
  // Decoding works on bytes, so three escapes give the three UTF-8 bytes of the euro sign. The
  // zero byte is built with a length, because a plain literal would read as an empty string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a%20b", "a b"},
      {"%2f%2F", "//"},
      {"%", "%"},
      {"%2", "%2"},
      {"%g0", "%g0"},
      {"100%", "100%"},
      {"%e2%82%ac", "\xe2\x82\xac"},
      {"%00", std::string(1, '\0')},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(percent_decode(in), out) << in;
}

}  // namespace
}  // namespace pavlet
