#include "src/media/image_codec.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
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

// A DHT segment whose sixteen code counts add up to more than the 256 codes a Huffman table
// holds is malformed, and not every decoder checks the sum before it builds the table (stb_image
// 2.27, as Debian 12 ships it, writes past its arrays). So before a JPEG is read, every DHT
// segment a decoder could meet is read here, and the file is refused when one of its tables
// claims more than 256 codes. The walk goes as a decoder does: a segment with a length is
// passed over whole (a decoder reads exactly that much of it or stops there), other bytes one
// by one; wherever a decoder could take a byte pair for a DHT marker, so does the walk, and it
// stops only where a decoder stops reading (the end of the image).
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

// ---- JPEG, through libjpeg-turbo ----
//
// The functions that call the library keep only plain C objects in their frames, and whatever
// must survive a longjmp out of it in a JpegReader: a longjmp skips no destructor then.

void jpeg_quiet(j_common_ptr) {}

// A JPEG read from an Input.
struct JpegReader {
  jpeg_decompress_struct cinfo;
  JpegErrors errors;
  jpeg_source_mgr source;
  Input* in;
  JOCTET buffer[4096];
  // The input ran out: an end-of-image marker stands in for the rest, as libjpeg's own sources
  // do, so a file that only lacks its last marker still reads.
  bool ended;
  // The decoder warned once the input had run out: it needed more of the image than there was.
  bool cut_short;
  std::uint8_t* pixels;  // malloc'ed; the caller's once the decode succeeded
};

JpegReader& reader_of(j_common_ptr cinfo) {
  return *static_cast<JpegReader*>(cinfo->client_data);
}

void jpeg_warning(j_common_ptr cinfo, int level) {
  JpegReader& r = reader_of(cinfo);
  if (level < 0 && r.ended) r.cut_short = true;
}

void jpeg_source_start(j_decompress_ptr) {}
void jpeg_source_end(j_decompress_ptr) {}

boolean jpeg_source_fill(j_decompress_ptr cinfo) {
  JpegReader& r = reader_of(reinterpret_cast<j_common_ptr>(cinfo));
  std::size_t n = r.in->read({r.buffer, sizeof r.buffer});
  if (n == 0) {
    r.ended = true;
    r.buffer[0] = 0xFF;
    r.buffer[1] = JPEG_EOI;
    n = 2;
  }
  r.source.next_input_byte = r.buffer;
  r.source.bytes_in_buffer = n;
  return TRUE;
}

void jpeg_source_skip(j_decompress_ptr cinfo, long count) {
  JpegReader& r = reader_of(reinterpret_cast<j_common_ptr>(cinfo));
  if (count <= 0) return;
  auto n = static_cast<std::size_t>(count);
  if (n <= r.source.bytes_in_buffer) {
    r.source.next_input_byte += n;
    r.source.bytes_in_buffer -= n;
    return;
  }
  n -= r.source.bytes_in_buffer;
  r.source.bytes_in_buffer = 0;
  r.in->skip(n);
}

// Sets up `r` to read `in`; the reader's errors jump to its jump buffer from here on.
void jpeg_prepare(JpegReader* r, Input* in) {
  std::memset(r, 0, sizeof *r);
  r->in = in;
  r->cinfo.err = jpeg_std_error(&r->errors.mgr);
  r->errors.mgr.error_exit = jpeg_fail;
  r->errors.mgr.emit_message = jpeg_warning;
  r->errors.mgr.output_message = jpeg_quiet;
  r->cinfo.client_data = r;
  r->source.init_source = jpeg_source_start;
  r->source.fill_input_buffer = jpeg_source_fill;
  r->source.skip_input_data = jpeg_source_skip;
  r->source.resync_to_restart = jpeg_resync_to_restart;
  r->source.term_source = jpeg_source_end;
}

bool is_cmyk(J_COLOR_SPACE space) {
  return space == JCS_CMYK || space == JCS_YCCK;
}

// The header of the JPEG in `in` into `out`.
bool jpeg_read_info(JpegReader* r, Input* in, Header* out) {
  jpeg_prepare(r, in);
  if (setjmp(r->errors.jump)) {
    jpeg_destroy_decompress(&r->cinfo);
    return false;
  }
  jpeg_create_decompress(&r->cinfo);
  r->cinfo.src = &r->source;
  jpeg_read_header(&r->cinfo, TRUE);
  out->size = {r->cinfo.image_width, r->cinfo.image_height};
  out->channels = r->cinfo.num_components >= 3 ? 3 : 1;
  out->bytes_per_sample = 1;
  out->coefficient_bytes = 0;
  if (jpeg_has_multiple_scans(&r->cinfo)) {
    for (int c = 0; c < r->cinfo.num_components; ++c) {
      const jpeg_component_info& comp = r->cinfo.comp_info[c];
      const auto round_up = [](std::uint64_t v, std::uint64_t to) {
        return (v + to - 1) / to * to;
      };
      out->coefficient_bytes += round_up(comp.width_in_blocks, comp.h_samp_factor) *
                                round_up(comp.height_in_blocks, comp.v_samp_factor) *
                                sizeof(JBLOCK);
    }
  }
  jpeg_destroy_decompress(&r->cinfo);
  return true;
}

// CMYK as Adobe writes it (each channel inverted) to RGB, as stb_image does.
std::uint8_t cmyk_channel(std::uint8_t c, std::uint8_t k) {
  const unsigned t = unsigned{c} * k + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}

// The pixels of the JPEG in `in`, decoded at 1/`denominator`, into r->pixels (`*size` them).
bool jpeg_read_pixels(JpegReader* r, Input* in, unsigned denominator, Size* size) {
  jpeg_prepare(r, in);
  if (setjmp(r->errors.jump)) {
    jpeg_destroy_decompress(&r->cinfo);
    std::free(r->pixels);
    r->pixels = nullptr;
    return false;
  }
  jpeg_create_decompress(&r->cinfo);
  r->cinfo.src = &r->source;
  jpeg_read_header(&r->cinfo, TRUE);
  r->cinfo.scale_num = 1;
  r->cinfo.scale_denom = denominator;
  const bool cmyk = is_cmyk(r->cinfo.jpeg_color_space);
  r->cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&r->cinfo);
  const std::size_t width = r->cinfo.output_width;
  const std::size_t stride = width * 3;
  r->pixels = static_cast<std::uint8_t*>(std::malloc(stride * r->cinfo.output_height));
  if (r->pixels == nullptr) ERREXIT1(&r->cinfo, JERR_OUT_OF_MEMORY, 0);
  JSAMPARRAY cmyk_row =
      cmyk ? (*r->cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&r->cinfo), JPOOL_IMAGE,
                                           static_cast<JDIMENSION>(width * 4), 1)
           : nullptr;
  while (r->cinfo.output_scanline < r->cinfo.output_height && !r->cut_short) {
    std::uint8_t* dest = r->pixels + stride * r->cinfo.output_scanline;
    JSAMPROW row = cmyk ? cmyk_row[0] : dest;
    if (jpeg_read_scanlines(&r->cinfo, &row, 1) != 1) ERREXIT(&r->cinfo, JERR_INPUT_EOF);
    if (!cmyk) continue;
    for (std::size_t x = 0; x < width; ++x) {
      const std::uint8_t* p = row + x * 4;
      dest[x * 3] = cmyk_channel(p[0], p[3]);
      dest[x * 3 + 1] = cmyk_channel(p[1], p[3]);
      dest[x * 3 + 2] = cmyk_channel(p[2], p[3]);
    }
  }
  if (r->cut_short) ERREXIT(&r->cinfo, JERR_INPUT_EOF);
  *size = {r->cinfo.output_width, r->cinfo.output_height};
  jpeg_destroy_decompress(&r->cinfo);
  return true;
}

// ---- PNG, through libpng ----
//
// As for JPEG: plain C objects only in the frames that call the library, which longjmps out of
// its errors.

[[noreturn]] void png_fail(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void png_quiet(png_structp, png_const_charp) {}

void png_source(png_structp png, png_bytep data, std::size_t length) {
  auto* in = static_cast<Input*>(png_get_io_ptr(png));
  if (read_full(*in, {data, length}) != length) png_error(png, "the file ends early");
}

struct PngReader {
  png_structp png;
  png_infop info;
  std::uint8_t* pixels;  // malloc'ed; the caller's once the decode succeeded
};

// Sets up `r` to read `in` as stb_image reads a PNG: checksums are not held against the data, and
// its limit on the sides is the same. False when libpng cannot start.
bool png_prepare(PngReader* r, Input* in) {
  std::memset(r, 0, sizeof *r);
  r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, png_fail, png_quiet);
  if (r->png == nullptr) return false;
  r->info = png_create_info_struct(r->png);
  if (r->info == nullptr) {
    png_destroy_read_struct(&r->png, nullptr, nullptr);
    return false;
  }
  png_set_read_fn(r->png, in, png_source);
  png_set_crc_action(r->png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
  png_set_option(r->png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  png_set_benign_errors(r->png, 1);
  png_set_user_limits(r->png, 1u << 24, 1u << 24);
  return true;
}

void png_finish(PngReader* r) {
  png_destroy_read_struct(&r->png, &r->info, nullptr);
}

// The header of the PNG `r` reads, into `out`.
bool png_read_header(PngReader* r, Header* out) {
  if (setjmp(png_jmpbuf(r->png))) return false;
  png_read_info(r->png, r->info);
  out->size = {png_get_image_width(r->png, r->info), png_get_image_height(r->png, r->info)};
  const int type = png_get_color_type(r->png, r->info);
  // Counted as stb_image counts them: a palette as RGB, or RGBA with transparency.
  out->channels = type == PNG_COLOR_TYPE_PALETTE
                      ? (png_get_valid(r->png, r->info, PNG_INFO_tRNS) ? 4 : 3)
                      : png_get_channels(r->png, r->info);
  out->bytes_per_sample = png_get_bit_depth(r->png, r->info) == 16 ? 2 : 1;
  out->coefficient_bytes = 0;
  return true;
}

// The pixels of the PNG `r` reads, as 8-bit RGB, into r->pixels (`*size` them).
bool png_read_pixels(PngReader* r, Size* size) {
  if (setjmp(png_jmpbuf(r->png))) {
    std::free(r->pixels);
    r->pixels = nullptr;
    return false;
  }
  png_read_info(r->png, r->info);
  const png_uint_32 width = png_get_image_width(r->png, r->info);
  const png_uint_32 height = png_get_image_height(r->png, r->info);
  const int type = png_get_color_type(r->png, r->info);
  // Samples of 16 bits keep their high byte, grey spreads to three channels, alpha is dropped
  // without blending (a transparent pixel keeps its colour), as stb_image gives them.
  if (png_get_bit_depth(r->png, r->info) == 16) png_set_strip_16(r->png);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r->png);
  if (type == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(r->png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(r->png);
  png_set_strip_alpha(r->png);
  const int passes = png_set_interlace_handling(r->png);
  png_read_update_info(r->png, r->info);
  const std::size_t stride = std::size_t{width} * 3;
  if (png_get_rowbytes(r->png, r->info) != stride) png_error(r->png, "not read as RGB");
  r->pixels = static_cast<std::uint8_t*>(std::malloc(stride * height));
  if (r->pixels == nullptr) png_error(r->png, "out of memory");
  // An interlaced image's passes each fill in their pixels of the same rows.
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y)
      png_read_row(r->png, r->pixels + stride * y, nullptr);
  }
  *size = {width, height};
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
  if (format == Format::kJpeg) {
    if (!jpeg_tables_fit(in) || !in.rewind()) return std::nullopt;
    auto reader = std::make_unique<JpegReader>();
    const bool ok = jpeg_read_info(reader.get(), &in, &h);
    if (!in.rewind() || !ok || h.size.width == 0 || h.size.height == 0) return std::nullopt;
    return h;
  }
  if (format == Format::kPng) {
    PngReader reader;
    if (!png_prepare(&reader, &in)) return std::nullopt;
    const bool ok = png_read_header(&reader, &h);
    png_finish(&reader);
    if (!in.rewind() || !ok || h.size.width == 0 || h.size.height == 0) return std::nullopt;
    return h;
  }
  int w = 0;
  int ht = 0;
  int comp = 0;
  int ok = stbi_info_from_callbacks(&kStbCallbacks, &in, &w, &ht, &comp);
  if (!in.rewind() || !ok || w <= 0 || ht <= 0) return std::nullopt;
  h.size = {static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(ht)};
  h.channels = static_cast<std::uint32_t>(comp);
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

std::uint32_t jpeg_scale_denominator(Size size, std::uint32_t longest) {
  auto target = board_copy_size(size, longest);
  if (!target) return 1;
  auto scaled = [](std::uint32_t side, std::uint32_t d) { return (side + d - 1) / d; };
  for (std::uint32_t d : {8u, 4u, 2u}) {
    if (scaled(size.width, d) >= target->width && scaled(size.height, d) >= target->height) {
      return d;
    }
  }
  return 1;
}

std::uint64_t board_copy_bytes(Format format, const Header& header, std::uint32_t longest,
                               std::uint64_t file_bytes) {
  const std::uint64_t w = header.size.width;
  const std::uint64_t h = header.size.height;
  std::uint64_t decoding = 0;
  switch (format) {
    case Format::kJpeg: {
      const std::uint64_t d = jpeg_scale_denominator(header.size, longest);
      decoding = (w + d - 1) / d * ((h + d - 1) / d) * 3 + header.coefficient_bytes;
      break;
    }
    case Format::kPng:
      // The RGB pixels, and the two rows libpng keeps as stored.
      decoding = w * h * 3 + 2 * (w * header.channels * header.bytes_per_sample + 1);
      break;
    case Format::kGif:
      // stb's decoder keeps a frame, its background and a byte per pixel of history, all RGBA,
      // then makes the RGB copy beside them.
      decoding = w * h * (4 + 4 + 1 + 3);
      break;
    case Format::kWebp:
      // The whole file, the RGB pixels and, for a lossless image, its pixels as ARGB.
      decoding = file_bytes + w * h * (3 + 4);
      break;
  }
  std::uint64_t copy = 0;
  if (auto target = board_copy_size(header.size, longest)) {
    copy = std::uint64_t{target->width} * target->height * 3;
  }
  return decoding + copy;
}

std::optional<RgbImage> decode_rgb(Format format, Input& in, std::uint32_t jpeg_scale) {
  RgbImage out;
  if (format == Format::kJpeg) {
    if (!jpeg_tables_fit(in) || !in.rewind()) return std::nullopt;
    auto reader = std::make_unique<JpegReader>();
    if (!jpeg_read_pixels(reader.get(), &in, jpeg_scale, &out.size)) return std::nullopt;
    out.pixels = {reader->pixels, std::free};
    return out;
  }
  if (format == Format::kPng) {
    PngReader reader;
    if (!png_prepare(&reader, &in)) return std::nullopt;
    const bool ok = png_read_pixels(&reader, &out.size);
    png_finish(&reader);
    if (!ok) return std::nullopt;
    out.pixels = {reader.pixels, std::free};
    return out;
  }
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
  const std::uint32_t scale =
      format == Format::kJpeg ? jpeg_scale_denominator(header->size, longest) : 1;
  auto decoded = decode_rgb(format, in, scale);
  if (!decoded) return std::nullopt;
  // The decoded size decides; a header that claimed another one changes nothing but the checks.
  // A JPEG decoded at a smaller scale is sized from its whole size, which its decoder read.
  auto target = board_copy_size(scale == 1 ? decoded->size : header->size, longest);
  if (!target) return std::nullopt;
  auto resized = resize_rgb(*decoded, *target);
  if (!resized) return std::nullopt;
  decoded.reset();
  return encode_jpeg(*resized, kBoardCopyQuality);
}

}  // namespace pavlet::image
