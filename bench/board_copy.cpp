// The board copy of a large photograph: a 24-megapixel JPEG this program makes, reduced to a
// case file's 2048-pixel copy. Prints the median of 5 runs of each step (decode at the scale the
// copy decodes at, resize, encode), of the whole copy from file to file, and of a plain
// libjpeg-turbo decode of the same file to RGB at full size, which the whole copy is compared
// with; then 8 copies at once on 8 threads. The last line is all of it as one JSON line.
//
//   build/bench/board_copy [runs]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <jpeglib.h>
#include <unistd.h>

#include "src/media/board_copy.h"
#include "src/media/image_codec.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pavlet::image::RgbImage;

constexpr std::uint32_t kWidth = 6000;
constexpr std::uint32_t kHeight = 4000;
constexpr std::uint32_t kLongest = 2048;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timed(int runs, const std::function<void()>& fn) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    fn();
    times.push_back(ms_since(start));
  }
  return median(times);
}

// A photograph-like picture: smooth gradients with fine noise, so it compresses as photos do
// (about 2 bits per pixel at quality 90) and not as a flat colour would.
std::string make_photo() {
  std::vector<std::uint8_t> px(std::size_t{kWidth} * kHeight * 3);
  std::mt19937 gen(7);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::size_t i = (std::size_t{y} * kWidth + x) * 3;
      int r = static_cast<int>(x * 255 / kWidth);
      int g = static_cast<int>(y * 255 / kHeight);
      int b = static_cast<int>(((x / 40 + y / 40) % 2) * 120 + 60);
      px[i] = static_cast<std::uint8_t>(std::clamp(r + noise(gen), 0, 255));
      px[i + 1] = static_cast<std::uint8_t>(std::clamp(g + noise(gen), 0, 255));
      px[i + 2] = static_cast<std::uint8_t>(std::clamp(b + noise(gen), 0, 255));
    }
  }
  RgbImage img;
  img.size = {kWidth, kHeight};
  img.pixels = {px.data(), [](void*) {}};
  return pavlet::image::encode_jpeg(img, 90).value();
}

// libjpeg-turbo's own decode of the whole file to RGB: the yardstick.
std::size_t plain_decode(const std::string& jpeg) {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
  jpeg_read_header(&cinfo, TRUE);
  cinfo.out_color_space = JCS_RGB;
  jpeg_start_decompress(&cinfo);
  std::vector<std::uint8_t> out(std::size_t{cinfo.output_width} * cinfo.output_height * 3);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW row = out.data() + std::size_t{cinfo.output_scanline} * cinfo.output_width * 3;
    jpeg_read_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out.size();
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  fs::path dir = fs::temp_directory_path() / ("pavlet-board-copy-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string jpeg = make_photo();
  const fs::path original = dir / "photo0.jpg";
  std::ofstream(original, std::ios::binary) << jpeg;

  const double plain = timed(runs, [&] { (void)plain_decode(jpeg); });

  const std::uint32_t scale = pavlet::image::jpeg_scale_denominator({kWidth, kHeight}, kLongest);
  std::optional<RgbImage> decoded;
  const double decode = timed(runs, [&] {
    int fd = ::open(original.c_str(), O_RDONLY);
    pavlet::image::FileInput in(fd);
    decoded = pavlet::image::decode_rgb(pavlet::image::Format::kJpeg, in, scale);
    ::close(fd);
  });
  const auto decoded_size = decoded->size;
  auto target = pavlet::image::board_copy_size({kWidth, kHeight}, kLongest).value();
  std::optional<RgbImage> resized;
  const double resize = timed(runs, [&] { resized = pavlet::image::resize_rgb(*decoded, target); });
  decoded.reset();
  const double encode = timed(
      runs, [&] { (void)pavlet::image::encode_jpeg(*resized, pavlet::image::kBoardCopyQuality); });
  const double whole = timed(runs, [&] {
    if (!pavlet::make_board_copy(dir, original, "photo0", kLongest)) std::abort();
  });

  // 8 copies at once, each of its own original.
  constexpr int kAtOnce = 8;
  for (int i = 1; i < kAtOnce; ++i)
    fs::copy_file(original, dir / ("photo" + std::to_string(i) + ".jpg"));
  std::vector<double> each(kAtOnce);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < kAtOnce; ++i) {
    threads.emplace_back([&, i] {
      auto t0 = Clock::now();
      std::string id = "photo" + std::to_string(i);
      if (!pavlet::make_board_copy(dir, dir / (id + ".jpg"), id, kLongest)) std::abort();
      each[static_cast<std::size_t>(i)] = ms_since(t0);
    });
  }
  for (auto& t : threads)
    t.join();
  const double wall = ms_since(start);

  std::printf("24-megapixel JPEG (%ux%u, %.1f MiB) to a %ux%u board copy; median of %d; %u cores\n",
              kWidth, kHeight, static_cast<double>(jpeg.size()) / (1 << 20), target.width,
              target.height, runs, std::thread::hardware_concurrency());
  std::printf("  plain libjpeg-turbo decode   %8.1f ms\n", plain);
  std::printf("  decode at 1/%u (%ux%u)     %8.1f ms\n", scale, decoded_size.width,
              decoded_size.height, decode);
  std::printf("  resize                       %8.1f ms\n", resize);
  std::printf("  encode                       %8.1f ms\n", encode);
  std::printf(
      "  whole copy, file to file     %8.1f ms  = %.2fx the plain decode (target <= 2.5x)\n", whole,
      whole / plain);
  std::printf(
      "  %d at once                    %8.1f ms wall, %.1f ms median each, peak RSS %.0f MiB\n",
      kAtOnce, wall, median(each), static_cast<double>(peak_rss_kib()) / 1024);
  std::printf(
      "{\"bench\":\"board_copy\",\"width\":%u,\"height\":%u,\"jpeg_scale\":\"1/%u\","
      "\"decoded\":\"%ux%u\",\"plain_decode_ms\":%.1f,\"decode_ms\":%.1f,\"resize_ms\":%.1f,"
      "\"encode_ms\":%.1f,\"whole_ms\":%.1f,\"ratio_to_plain\":%.2f,\"at_once\":%d,"
      "\"at_once_wall_ms\":%.1f,\"peak_rss_mb\":%.0f}\n",
      kWidth, kHeight, scale, decoded_size.width, decoded_size.height, plain, decode, resize,
      encode, whole, whole / plain, kAtOnce, wall, static_cast<double>(peak_rss_kib()) / 1024);
  fs::remove_all(dir);
  return 0;
}
