#include "src/media/image_codec.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <webp/decode.h>

namespace pavlet::image {
namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

bool starts_with(std::span<const std::uint8_t> head, std::string_view prefix, std::size_t at = 0) {
  if (head.size() < at + prefix.size()) return false;
  return std::memcmp(head.data() + at, prefix.data(), prefix.size()) == 0;
}

// Fills `out` as far as `in` gives; the bytes read.
std::size_t read_full(Input& in, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    std::size_t n = in.read(out.subspan(got));
    if (n == 0) break;
    got += n;
  }
  return got;
}

// The decoder reads through these; a size it asks for is never negative.
int stb_read(void* user, char* data, int size) {
  auto* in = static_cast<Input*>(user);
  if (size <= 0) return 0;
  return static_cast<int>(
      in->read({reinterpret_cast<std::uint8_t*>(data), static_cast<std::size_t>(size)}));
}
void stb_skip(void* user, int n) {
  if (n > 0) static_cast<Input*>(user)->skip(static_cast<std::size_t>(n));
}
int stb_eof(void* user) {
  return static_cast<Input*>(user)->at_end() ? 1 : 0;
}
constexpr stbi_io_callbacks kStbCallbacks{stb_read, stb_skip, stb_eof};

// The JPEG decoder (stb_image 2.27, as Debian 12 ships it) builds a Huffman table from a DHT
// segment's sixteen code counts without checking that they add up to at most 256: a larger sum
// writes past the table's arrays, a heap overflow any upload could reach. So before the decoder
// reads a JPEG, every DHT segment it could meet is read here, and the file is refused when one of
// its tables claims more than 256 codes. The walk goes as the decoder does: a segment with a
// length is passed over whole (the decoder reads exactly that much of it or stops there), other
// bytes one by one; wherever the decoder could take a byte pair for a DHT marker, so does the
// walk, and it stops only where the decoder stops reading (the end of the image).
class JpegWalk {
 public:
  explicit JpegWalk(Input& in) : in_(in) {}
  // The next byte; -1 at the end.
  int get() {
    if (pos_ == end_) {
      end_ = in_.read(buf_);
      pos_ = 0;
      if (end_ == 0) return -1;
    }
    return buf_[pos_++];
  }
  // The decoder reads zeros past the end.
  int get_or_zero() { return std::max(get(), 0); }
  void skip(std::size_t n) {
    const std::size_t buffered = end_ - pos_;
    if (n <= buffered) {
      pos_ += n;
      return;
    }
    pos_ = end_;
    in_.skip(n - buffered);
  }

 private:
  Input& in_;
  std::uint8_t buf_[4096];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// Reads the DHT segment after its marker as the decoder does; false when a table claims more
// codes than the decoder's table holds.
bool dht_tables_fit(JpegWalk& walk) {
  const int hi = walk.get_or_zero();
  long left = (hi << 8 | walk.get_or_zero()) - 2;
  while (left > 0) {
    const int q = walk.get_or_zero();
    if ((q >> 4) > 1 || (q & 15) > 3) return true;  // the decoder refuses the segment here
    int codes = 0;
    for (int i = 0; i < 16; ++i)
      codes += walk.get_or_zero();
    if (codes > 256) return false;
    walk.skip(static_cast<std::size_t>(codes));
    left -= 17 + codes;
  }
  return true;
}

// Whether the decoder can read the JPEG in `in` without meeting an oversized Huffman table. Reads
// `in` to the end of the image; the caller rewinds it.
bool jpeg_tables_fit(Input& in) {
  JpegWalk walk(in);
  for (;;) {
    int b = walk.get();
    if (b < 0) return true;
    if (b != 0xFF) continue;  // entropy-coded data, or padding the decoder passes over
    int m = walk.get();
    while (m == 0xFF)
      m = walk.get();  // fill bytes
    // The end of the image: the decoder reads no further.
    if (m < 0 || m == 0xD9) return true;
    // Stuffing, TEM, restart markers and SOI have no segment.
    if (m == 0x00 || m == 0x01 || (m >= 0xD0 && m <= 0xD8)) continue;
    if (m == 0xC4) {
      if (!dht_tables_fit(walk)) return false;
      continue;
    }
    const int hi = walk.get();
    const int lo = walk.get();
    if (lo < 0) return true;
    const int len = hi << 8 | lo;
    if (len >= 2) walk.skip(static_cast<std::size_t>(len - 2));
  }
}

// A WebP file holds its whole header in its first chunks; the rest is only read to decode.
constexpr std::size_t kWebpHeaderBytes = 4096;

std::vector<std::uint8_t> read_all(Input& in, std::size_t at_most = SIZE_MAX) {
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  while (bytes.size() < at_most) {
    std::size_t want = std::min(sizeof chunk, at_most - bytes.size());
    std::size_t n = in.read({chunk, want});
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  return bytes;
}

std::uint32_t round_side(double v) {
  // Half away from zero; a side is at least 1.
  double r = std::round(v);
  return r < 1.0 ? 1u : static_cast<std::uint32_t>(r);
}

// The JPEG library reports a fatal error by calling this; it must not return.
struct JpegErrors {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

[[noreturn]] void jpeg_fail(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrors*>(cinfo->err);
  std::longjmp(errors->jump, 1);
}

// Only plain C objects live in this frame: a longjmp out of the library skips no destructor.
// On success `*out` is a buffer of `*out_size` bytes to be freed with free().
bool compress(const std::uint8_t* pixels, std::uint32_t width, std::uint32_t height, int quality,
              unsigned char** out, unsigned long* out_size) {
  jpeg_compress_struct cinfo;
  JpegErrors errors;
  cinfo.err = jpeg_std_error(&errors.mgr);
  errors.mgr.error_exit = jpeg_fail;
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&cinfo);
    std::free(*out);
    *out = nullptr;
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, out_size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t{width} * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(pixels + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::optional<Format> format_for_extension(std::string_view extension) {
  for (std::string_view e : {"jpg", "jpeg", "jfif"}) {
    if (same_ignoring_case(extension, e)) return Format::kJpeg;
  }
  for (std::string_view e : {"png", "apng"}) {
    if (same_ignoring_case(extension, e)) return Format::kPng;
  }
  if (same_ignoring_case(extension, "gif")) return Format::kGif;
  if (same_ignoring_case(extension, "webp")) return Format::kWebp;
  return std::nullopt;
}

bool has_signature(Format format, std::span<const std::uint8_t> head) {
  switch (format) {
    case Format::kJpeg:
      return starts_with(head, "\xFF\xD8\xFF");
    case Format::kPng:
      return starts_with(head, "\x89PNG\r\n\x1A\n");
    case Format::kGif:
      return starts_with(head, "GIF87a") || starts_with(head, "GIF89a");
    case Format::kWebp:
      return starts_with(head, "RIFF") && starts_with(head, "WEBP", 8);
  }
  return false;
}

std::size_t MemoryInput::read(std::span<std::uint8_t> out) {
  std::size_t n = std::min(out.size(), bytes_.size() - pos_);
  if (n > 0) std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

void MemoryInput::skip(std::size_t n) {
  pos_ += std::min(n, bytes_.size() - pos_);
}

bool FileInput::fill() {
  if (eof_) return false;
  for (;;) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;  // an error ends the input like its end: the decoder then fails
      return false;
    }
    begin_ = 0;
    end_ = static_cast<std::size_t>(n);
    return true;
  }
}

std::size_t FileInput::read(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    if (begin_ == end_ && !fill()) break;
    std::size_t n = std::min(out.size() - got, end_ - begin_);
    std::memcpy(out.data() + got, buf_ + begin_, n);
    begin_ += n;
    got += n;
  }
  return got;
}

void FileInput::skip(std::size_t n) {
  std::size_t buffered = end_ - begin_;
  if (n <= buffered) {
    begin_ += n;
    return;
  }
  begin_ = end_;
  if (::lseek(fd_, static_cast<off_t>(n - buffered), SEEK_CUR) < 0) eof_ = true;
}

bool FileInput::at_end() {
  return begin_ == end_ && !fill();
}

bool FileInput::rewind() {
  begin_ = end_ = 0;
  eof_ = false;
  return ::lseek(fd_, 0, SEEK_SET) == 0;
}

std::optional<Header> read_header(Format format, Input& in) {
  Header h;
  if (format == Format::kWebp) {
    std::vector<std::uint8_t> head = read_all(in, kWebpHeaderBytes);
    if (!in.rewind()) return std::nullopt;
    WebPBitstreamFeatures features;
    if (WebPGetFeatures(head.data(), head.size(), &features) != VP8_STATUS_OK) return std::nullopt;
    if (features.width <= 0 || features.height <= 0) return std::nullopt;
    h.size = {static_cast<std::uint32_t>(features.width),
              static_cast<std::uint32_t>(features.height)};
    h.channels = features.has_alpha ? 4 : 3;
    return h;
  }
  if (format == Format::kJpeg && (!jpeg_tables_fit(in) || !in.rewind())) return std::nullopt;
  int w = 0;
  int ht = 0;
  int comp = 0;
  int ok = stbi_info_from_callbacks(&kStbCallbacks, &in, &w, &ht, &comp);
  if (!in.rewind() || !ok || w <= 0 || ht <= 0) return std::nullopt;
  h.size = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(ht)};
  h.channels = static_cast<std::uint32_t>(comp);
  if (format == Format::kPng) {
    h.bytes_per_sample = stbi_is_16_bit_from_callbacks(&kStbCallbacks, &in) ? 2 : 1;
    if (!in.rewind()) return std::nullopt;
  }
  return h;
}

std::uint64_t decoded_bytes(const Header& header) {
  std::uint64_t pixels = std::uint64_t{header.size.width} * header.size.height;
  std::uint64_t stored = pixels * header.channels * header.bytes_per_sample;
  return std::max(stored, pixels * 3);
}

std::optional<Size> board_copy_size(Size size, std::uint32_t longest) {
  const std::uint32_t w = size.width;
  const std::uint32_t h = size.height;
  if (w == 0 || h == 0) return std::nullopt;
  const std::uint32_t m = std::max(w, h);
  if (longest >= m) return std::nullopt;
  const float s = static_cast<float>(longest) / static_cast<float>(m);
  const std::uint32_t tw = round_side(static_cast<double>(static_cast<float>(w) * s));
  const std::uint32_t th = round_side(static_cast<double>(static_cast<float>(h) * s));
  const double r = std::min(static_cast<double>(tw) / static_cast<double>(w),
                            static_cast<double>(th) / static_cast<double>(h));
  return Size{round_side(static_cast<double>(w) * r), round_side(static_cast<double>(h) * r)};
}

std::optional<RgbImage> decode_rgb(Format format, Input& in) {
  RgbImage out;
  if (format == Format::kWebp) {
    std::vector<std::uint8_t> bytes = read_all(in);
    int w = 0;
    int h = 0;
    std::uint8_t* px = WebPDecodeRGB(bytes.data(), bytes.size(), &w, &h);
    if (px == nullptr) return std::nullopt;
    out.pixels = {px, WebPFree};
    out.size = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    return out;
  }
  if (format == Format::kJpeg && (!jpeg_tables_fit(in) || !in.rewind())) return std::nullopt;
  int w = 0;
  int h = 0;
  int comp = 0;
  std::uint8_t* px = stbi_load_from_callbacks(&kStbCallbacks, &in, &w, &h, &comp, 3);
  if (px == nullptr) return std::nullopt;
  out.pixels = {px, stbi_image_free};
  out.size = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
  return out;
}

std::optional<RgbImage> resize_rgb(const RgbImage& image, Size to) {
  RgbImage out;
  out.size = to;
  auto* px = static_cast<std::uint8_t*>(std::malloc(out.bytes()));
  if (px == nullptr) return std::nullopt;
  out.pixels = {px, std::free};
  int ok = stbir_resize_uint8_generic(image.pixels.get(), static_cast<int>(image.size.width),
                                      static_cast<int>(image.size.height), 0, px,
                                      static_cast<int>(to.width), static_cast<int>(to.height), 0, 3,
                                      STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP,
                                      STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> encode_jpeg(const RgbImage& image, int quality) {
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (!compress(image.pixels.get(), image.size.width, image.size.height, quality, &buf, &size)) {
    return std::nullopt;
  }
  std::string jpeg(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  return jpeg;
}

std::optional<std::string> board_copy_jpeg(Format format, Input& in, std::uint32_t longest,
                                           const std::function<void()>& on_decode) {
  std::uint8_t head[12];
  std::size_t got = read_full(in, head);
  if (!has_signature(format, {head, got}) || !in.rewind()) return std::nullopt;
  auto header = read_header(format, in);
  if (!header || decoded_bytes(*header) > kMaxDecodedBytes) return std::nullopt;
  if (!board_copy_size(header->size, longest)) return std::nullopt;
  if (on_decode) on_decode();
  auto decoded = decode_rgb(format, in);
  if (!decoded) return std::nullopt;
  // The decoded size decides; a header that claimed another one changes nothing but the checks.
  auto target = board_copy_size(decoded->size, longest);
  if (!target) return std::nullopt;
  auto resized = resize_rgb(*decoded, *target);
  if (!resized) return std::nullopt;
  decoded.reset();
  return encode_jpeg(*resized, kBoardCopyQuality);
}

}  // namespace pavlet::image
