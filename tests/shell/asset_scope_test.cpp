// Which local files a page may load by address: by real path inside the scope, never through a
// hidden name or a link out of it, and only of a type a page shows.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "src/shell/asset_scope.h"
#include "tests/support/test_support.h"

namespace pavlet::testing {
namespace {

namespace fs = std::filesystem;

// Builds a real tree on disk, because links and hidden names are judged by what the file system
// holds, then resolves each row's address against two roots. A row with a refusal must fail for
// exactly that reason; a row without one must be served with the given type.
TEST(AssetScopeTest, ScopeTable) {
  TempDir dir;
  const fs::path home = dir / "home";
  // The second root lies inside the first, below the hidden name ".local", so its files pass only
  // because this root is in scope itself.
  const fs::path data = home / ".local" / "share" / "zz.pavlet.desktop";
  for (const auto& d : {home / "Pictures", home / ".ssh", data / "boards", dir / "outside"}) {
    fs::create_directories(d);
  }
  for (const auto& f : {home / "Pictures" / "cat.png", home / "Pictures" / "clip.mp4",
                        home / "Pictures" / "doc.pdf", home / "Pictures" / "d r ä w.jpg",
                        home / "Pictures" / "logo.svg", home / "Pictures" / "page.html",
                        home / "Pictures" / "notes.txt", home / ".ssh" / "id.png",
                        data / "boards" / "photo.webp", dir / "outside" / "secret.png"}) {
    // Every file holds the same text, so the expected types can come only from the file names.
    put_file(f, "bytes");
  }
  // The links go both ways: link.png and out lead from home to outside, while in.png leads from
  // outside to cat.png in home.
  fs::create_symlink(dir / "outside" / "secret.png", home / "Pictures" / "link.png");
  fs::create_symlink(dir / "outside", home / "Pictures" / "out");
  fs::create_symlink(home / "Pictures" / "cat.png", dir / "outside" / "in.png");
  const std::vector<fs::path> roots{home, data};

  struct Case {
    std::string url;
    std::optional<AssetRefusal> refusal;  // none: served
    std::string type;
  };
  // secret.png and id.png exist and have a type that is served in other rows, so only their place
  // can refuse them. The row with two ".." climbs from home/Pictures to dir, then goes down into
  // outside. A directory counts as not found, like a missing file. The malformed rows are an
  // encoded zero byte, an escape cut short, another host and another scheme.
  const Case cases[] = {
      {to_asset_url(home / "Pictures" / "cat.png"), std::nullopt, "image/png"},
      {to_asset_url(home / "Pictures" / "clip.mp4"), std::nullopt, "video/mp4"},
      {to_asset_url(home / "Pictures" / "doc.pdf"), std::nullopt, "application/pdf"},
      {to_asset_url(home / "Pictures" / "d r ä w.jpg"), std::nullopt, "image/jpeg"},
      {to_asset_url(home / "Pictures" / "cat.png") + "?v=2", std::nullopt, "image/png"},
      // The data directory is in scope although it lies under a hidden name of the home.
      {to_asset_url(data / "boards" / "photo.webp"), std::nullopt, "image/webp"},
      // A link is judged by where it leads.
      {to_asset_url(dir / "outside" / "in.png"), std::nullopt, "image/png"},
      {to_asset_url(home / "Pictures" / "link.png"), AssetRefusal::kOutOfScope, ""},
      {to_asset_url(home / "Pictures" / "out" / "secret.png"), AssetRefusal::kOutOfScope, ""},
      {to_asset_url(home / "Pictures" / ".." / ".." / "outside" / "secret.png"),
       AssetRefusal::kOutOfScope, ""},
      {to_asset_url(dir / "outside" / "secret.png"), AssetRefusal::kOutOfScope, ""},
      {to_asset_url(home / ".ssh" / "id.png"), AssetRefusal::kHidden, ""},
      {to_asset_url(home / "Pictures" / "logo.svg"), AssetRefusal::kType, ""},
      {to_asset_url(home / "Pictures" / "page.html"), AssetRefusal::kType, ""},
      {to_asset_url(home / "Pictures" / "notes.txt"), AssetRefusal::kType, ""},
      {to_asset_url(home / "Pictures"), AssetRefusal::kNotFound, ""},
      {to_asset_url(home / "Pictures" / "gone.png"), AssetRefusal::kNotFound, ""},
      {"pavlet-asset://localhost" + (home / "Pictures").string() + "/cat.png%00.png",
       AssetRefusal::kMalformed, ""},
      {"pavlet-asset://localhost" + (home / "Pictures").string() + "/cat%2",
       AssetRefusal::kMalformed, ""},
      {"pavlet-asset://elsewhere" + (home / "Pictures" / "cat.png").string(),
       AssetRefusal::kMalformed, ""},
      {"file://" + (home / "Pictures" / "cat.png").string(), AssetRefusal::kMalformed, ""},
  };
  for (const auto& c : cases) {
    auto r = resolve_asset(c.url, roots);
    if (c.refusal) {
      // ASSERT leaves the test here, so error() is not read from a result that succeeded.
      ASSERT_FALSE(r.ok()) << c.url;
      EXPECT_EQ(r.error(), *c.refusal) << c.url;
    } else {
      ASSERT_TRUE(r.ok()) << c.url;
      EXPECT_EQ(r->content_type, c.type) << c.url;
    }
  }
  // The space becomes %20 and the percent sign %25, while the slashes stay.
  EXPECT_EQ(to_asset_url("/a b/c%.png"), "pavlet-asset://localhost/a%20b/c%25.png");
}

}  // namespace
}  // namespace pavlet::testing
