// Board copies of huge images stored at once, as uploads store them (store_media), on the
// blocking pool of one runtime: a 12000 x 12000 RGB PNG is 432 MB of pixels in a file of a few
// hundred KB. One JSON line per run: how many at once, the time until every copy was made, and
// the growth of the process's peak resident memory over what it held before.
//
//   board_copy_budget [AT_ONCE...]      (default: 1 4)
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/measure.h"
#include "src/async/kit.h"
#include "src/media/media_store.h"

namespace {

namespace fs = std::filesystem;
using namespace pavlet;

constexpr std::uint32_t kSide = 12000;

void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((v >> shift) & 0xFF);
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                   static_cast<uInt>(body.size()))));
}

// A kSide x kSide RGB PNG of squares of colour (a few hundred KB, as a file of a few colours
// is), deflated row by row as it is made.
std::string huge_png() {
  z_stream z{};
  deflateInit(&z, 6);
  std::string idat;
  std::vector<unsigned char> row(1 + std::size_t{kSide} * 3);
  std::vector<unsigned char> out(1 << 16);
  for (std::uint32_t y = 0; y < kSide; ++y) {
    row[0] = 0;  // filter: none
    for (std::uint32_t x = 0; x < kSide; ++x) {
      row[1 + x * 3] = static_cast<unsigned char>(x / 500 * 10);
      row[2 + x * 3] = static_cast<unsigned char>(y / 500 * 10);
      row[3 + x * 3] = static_cast<unsigned char>(((x / 500) + (y / 500)) % 2 * 200);
    }
    z.next_in = row.data();
    z.avail_in = static_cast<uInt>(row.size());
    const int flush = y + 1 == kSide ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out.data();
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      idat.append(reinterpret_cast<char*>(out.data()), out.size() - z.avail_out);
    } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in > 0));
  }
  deflateEnd(&z);
  std::string png("\x89PNG\r\n\x1A\n", 8);
  std::string ihdr;
  put_be32(ihdr, kSide);
  put_be32(ihdr, kSide);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", idat);
  chunk(png, "IEND", "");
  return png;
}

long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> runs;
  for (int i = 1; i < argc; ++i)
    runs.push_back(std::max(1, std::atoi(argv[i])));
  if (runs.empty()) runs = {1, 4};
  char tmpl[] = "/tmp/pavlet-copy-budget-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  const std::string png = huge_png();
  std::ofstream(dir / "huge.png", std::ios::binary) << png;

  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
  for (int at_once : runs) {
    const fs::path office = dir / ("office" + std::to_string(at_once));
    measure::reset_peak_rss();
    const long before_kb = rss_kb();
    const double start = measure::now_ms();
    std::vector<rt::JoinHandle<Result<ImportedMedia, MediaImportError>>> stores;
    std::vector<std::unique_ptr<LocalFileSource>> sources;
    for (int i = 0; i < at_once; ++i) {
      sources.push_back(std::make_unique<LocalFileSource>(dir / "huge.png"));
      stores.push_back(
          runtime.spawn(store_media(office, MediaScope::folder(*SegmentId::parse("k3")), "huge.png",
                                    "image/png", *sources.back(), kMaxMediaBytes)));
    }
    int copies = 0;
    for (auto& s : stores) {
      auto stored = runtime.block_on([&]() { return s.join(); });
      if (!stored.ok() || !stored->ok() || !(*stored)->ok()) return 1;
      const auto& media = **stored;
      if (fs::exists(office / "boards/k3/media/images" / (media->id + ".board.jpg"))) ++copies;
    }
    const double seconds = measure::ms_since(start) / 1000;
    const long peak_kb = measure::peak_rss_kb();
    std::printf(
        "{\"bench\":\"board_copy_budget\",\"at_once\":%d,\"width\":%u,\"height\":%u,"
        "\"file_kb\":%zu,\"decoded_mb\":%.0f,\"copies\":%d,\"seconds\":%.2f,\"rss_before_mb\":%.0f,"
        "\"peak_growth_mb\":%.0f}\n",
        at_once, kSide, kSide, png.size() / 1024, static_cast<double>(kSide) * kSide * 3 / 1e6,
        copies, seconds, static_cast<double>(before_kb) / 1024,
        static_cast<double>(peak_kb > before_kb ? peak_kb - before_kb : 0) / 1024);
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  return 0;
}
