// Build tool of the compiled-in web client and window icon.
//
//   bundle_pack bundle --out FILE [--stage DIR] [--quality N] SOURCE...
//       packs the first SOURCE directory that holds "index.html" into FILE (the blob that
//       EmbeddedAssetTable reads) and, with --stage, makes DIR an exact copy of that directory
//       (the web root browsers get from a build tree). Nothing is rewritten while the chosen
//       directory's files (names, sizes, times) are as at the last run, so the program is not
//       relinked for nothing.
//   bundle_pack icon IN.png OUT
//       writes the picture as 32 x 32 RGBA pixels, rows top to bottom (4,096 bytes).
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "src/base/fsx.h"
#include "src/shell/pack/bundle_pack.h"

namespace {

using namespace pavlet;
namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bundle_pack: %s\n", why.c_str());
  std::exit(1);
}

std::optional<std::string> read_text(const fs::path& p) {
  auto r = Env::real().read_file(p);
  if (!r.ok()) return std::nullopt;
  return std::move(*r);
}

void write_if_changed(const fs::path& p, const std::string& bytes) {
  if (read_text(p) == bytes) return;
  if (!write_file_atomic(p, bytes).ok()) fail("cannot write " + p.string());
}

// What the output depends on: the chosen directory and every file's name, size and time.
std::string listing_of(const fs::path& dir, int quality) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::follow_directory_symlink,
                                           ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const auto size = it->file_size(ec);
    const auto time = it->last_write_time(ec).time_since_epoch().count();
    lines.push_back(fmt::format("{}\t{}\t{}\n", it->path().string(), size, time));
  }
  if (ec) fail(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
  std::sort(lines.begin(), lines.end());
  std::string out = fmt::format("{}\tquality {}\n", fs::absolute(dir).string(), quality);
  for (const auto& l : lines)
    out += l;
  return out;
}

void stage(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::remove_all(to, ec);
  if (ec) fail(fmt::format("cannot clear {}: {}", to.string(), ec.message()));
  fs::create_directories(to.parent_path(), ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  if (ec) fail(fmt::format("cannot copy {} to {}: {}", from.string(), to.string(), ec.message()));
}

int bundle(const std::vector<std::string_view>& args) {
  fs::path out;
  std::optional<fs::path> stage_dir;
  int quality = kBundleQuality;
  std::vector<fs::path> sources;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "--out" || args[i] == "--stage" || args[i] == "--quality") &&
        i + 1 < args.size()) {
      const std::string value(args[i + 1]);
      if (args[i] == "--out") out = value;
      if (args[i] == "--stage") stage_dir = value;
      if (args[i] == "--quality") quality = std::atoi(value.c_str());
      ++i;
    } else {
      sources.emplace_back(args[i]);
    }
  }
  if (out.empty() || sources.empty()) fail("bundle needs --out and a source directory");
  std::optional<fs::path> chosen;
  for (const auto& s : sources) {
    std::error_code ec;
    if (fs::is_regular_file(s / "index.html", ec)) {
      chosen = s;
      break;
    }
  }
  if (!chosen) fail("no source directory holds index.html");

  const fs::path stamp = out.string() + ".inputs";
  const std::string listing = listing_of(*chosen, quality);
  std::error_code ec;
  const bool staged = !stage_dir || fs::exists(*stage_dir / "index.html", ec);
  if (read_text(stamp) == listing && fs::exists(out, ec) && staged) return 0;

  auto files = read_bundle_dir(*chosen);
  if (!files.ok()) fail(files.error());
  const std::size_t count = files->size();
  auto blob = pack_bundle(std::move(*files), quality);
  if (!blob.ok()) fail(blob.error());
  write_if_changed(out, *blob);
  if (stage_dir) stage(*chosen, *stage_dir);
  write_if_changed(stamp, listing);
  std::printf("bundle_pack: %zu files from %s, %zu bytes\n", count, chosen->string().c_str(),
              blob->size());
  return 0;
}

int icon(const std::vector<std::string_view>& args) {
  if (args.size() != 2) fail("icon needs IN.png OUT");
  GError* error = nullptr;
  GdkPixbuf* loaded =
      gdk_pixbuf_new_from_file_at_scale(std::string(args[0]).c_str(), 32, 32, FALSE, &error);
  if (!loaded) fail(fmt::format("cannot read {}: {}", args[0], error ? error->message : "?"));
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
  g_object_unref(loaded);
  if (gdk_pixbuf_get_width(rgba) != 32 || gdk_pixbuf_get_height(rgba) != 32) {
    fail("the icon is not 32 x 32 after scaling");
  }
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  std::string out;
  for (int y = 0; y < 32; ++y) {
    out.append(reinterpret_cast<const char*>(pixels + y * stride), 32 * 4);
  }
  g_object_unref(rgba);
  write_if_changed(std::string(args[1]), out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) fail("usage: bundle_pack bundle|icon ...");
  const std::string_view mode = args.front();
  args.erase(args.begin());
  if (mode == "bundle") return bundle(args);
  if (mode == "icon") return icon(args);
  fail("unknown mode " + std::string(mode));
}
