/*
 * Packs a directory into one blob: read_bundle_dir loads the files, and pack_bundle sorts, checks,
 * compresses and lays them out. The blob is a header, a table of fixed-size entries, the paths,
 * then the brotli streams; each entry is filled in as its parts are appended.
 */
#include "src/shell/pack/bundle_pack.h"

#include <brotli/encode.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "src/base/fsx.h"
#include "src/shell/asset_table.h"

namespace pavlet {
namespace fs = std::filesystem;

namespace {

// Writes the lowest byte first: 300 becomes 2c 01 00 00. Bits above 32 are dropped, so the caller
// must bound the value.
void put_u32(std::string& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 4; ++i)
    out[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
}

Result<std::string, std::string> compress(const std::string& bytes, int quality) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  // Brotli's bound is 0 when it would overflow.
  if (out.empty()) out.resize(bytes.size() + 1024);
  // Goes in as the buffer's capacity and comes back as the stream's length.
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return Err{std::string("brotli could not compress a file")};
  }
  out.resize(size);
  return out;
}

}  // namespace

Result<std::string, std::string> pack_bundle(std::vector<PackInput> files, int quality) {
  // Puts equal paths side by side for the check below and makes the layout independent of input
  // order.
  std::sort(files.begin(), files.end(),
            [](const PackInput& a, const PackInput& b) { return a.path < b.path; });
  for (std::size_t i = 1; i < files.size(); ++i) {
    if (files[i].path == files[i - 1].path) {
      return Err{fmt::format("{} is in the bundle twice", files[i].path)};
    }
  }
  for (const auto& f : files) {
    if (f.path.empty() || f.path.front() != '/') {
      return Err{fmt::format("bundle path {} does not begin with /", f.path)};
    }
  }

  // Compression dominates; spread it over a few threads.
  std::vector<Result<std::string, std::string>> compressed(files.size(),
                                                           Err{std::string("not compressed")});
  // Each increment hands out a different index, so no two threads write the same result and no
  // lock is needed.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < files.size(); i = next++) {
      compressed[i] = compress(files[i].bytes, quality);
    }
  };
  const std::size_t threads =
      std::min<std::size_t>(4, std::max<std::size_t>(1, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t)
    pool.emplace_back(work);
  // The calling thread works too, so the pool has one thread fewer; the joins must finish before
  // the results are read.
  work();
  for (auto& t : pool)
    t.join();

  // With two files the first path starts at 16 + 2 * 20 = 56; if it is "/index.html", 11 bytes,
  // the second starts at 67.
  constexpr std::size_t kHeader = 16, kEntry = 20;
  std::string blob(kHeader + kEntry * files.size(), '\0');
  blob.replace(0, kBundleMagic.size(), kBundleMagic);
  put_u32(blob, 8, files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    put_u32(blob, kHeader + i * kEntry, blob.size());
    put_u32(blob, kHeader + i * kEntry + 4, files[i].path.size());
    blob += files[i].path;
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!compressed[i].ok()) return Err{std::move(compressed[i]).error()};
    // The blob already holds every path and only grows, so this also bounds the path offsets
    // written earlier.
    if (blob.size() + compressed[i]->size() > 0xffffffffu || files[i].bytes.size() > 0xffffffffu) {
      return Err{std::string("the bundle does not fit in 4 GiB")};
    }
    put_u32(blob, kHeader + i * kEntry + 8, blob.size());
    put_u32(blob, kHeader + i * kEntry + 12, compressed[i]->size());
    put_u32(blob, kHeader + i * kEntry + 16, files[i].bytes.size());
    blob += *compressed[i];
  }
  return blob;
}

Result<std::vector<PackInput>, std::string> read_bundle_dir(const fs::path& dir) {
  std::vector<PackInput> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::follow_directory_symlink, ec);
  if (ec) return Err{fmt::format("cannot list {}: {}", dir.string(), ec.message())};
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Err{fmt::format("cannot list {}: {}", dir.string(), ec.message())};
    if (!it->is_regular_file(ec)) continue;
    auto bytes = Env::real().read_file(it->path());
    if (!bytes.ok()) {
      return Err{fmt::format("cannot read {}: {}", it->path().string(), bytes.error().message)};
    }
    // For `dir` "dist", the file "dist/js/app.js" becomes "/js/app.js", with the leading slash
    // pack_bundle requires.
    files.push_back(
        PackInput{"/" + it->path().lexically_relative(dir).generic_string(), std::move(*bytes)});
  }
  return files;
}

}  // namespace pavlet
