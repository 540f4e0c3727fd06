// Decoding, resizing and JPEG encoding of the board copies, apart from any file or runtime so
// that a fuzzer can drive it on bytes alone.
//
// A copy is made in steps that each refuse early: the format comes from the file's extension and
// its signature must match (a decoder would otherwise sniff another format from the bytes);
// the header's dimensions are read before anything is decoded, and an image whose pixels would
// take more than `kMaxDecodedBytes` is not decoded at all. JPEG is read by libjpeg-turbo, at the
// smallest of its fast scales (1/8, 1/4, 1/2) that still gives at least the copy's size; PNG by
// libpng a row at a time into the RGB pixels, so a decode takes little more than its pixels; GIF
// by stb's decoder, WebP by libwebp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pavlet::image {

// The decoder's allocation limit: an image whose decoded pixels would take more gets no copy.
inline constexpr std::uint64_t kMaxDecodedBytes = 536'870'912;
inline constexpr int kBoardCopyQuality = 82;

enum class Format { kJpeg, kPng, kGif, kWebp };

// By a file's extension, without regard to case: "jpg", "jpeg", "jfif", "png", "apng", "gif",
// "webp"; none for any other.
std::optional<Format> format_for_extension(std::string_view extension);

// Whether `head`, the first bytes of a file, begins as a file of `format` does.
bool has_signature(Format format, std::span<const std::uint8_t> head);

// Where an image's bytes come from: a file or a buffer. The decoder reads it front to back, may
// skip ahead, and rewinds between reading the header and decoding (a JPEG is walked once more
// before each).
class Input {
 public:
  virtual ~Input() = default;
  // Up to `out.size()` bytes; 0 at the end or on an error.
  virtual std::size_t read(std::span<std::uint8_t> out) = 0;
  virtual void skip(std::size_t n) = 0;
  virtual bool at_end() = 0;
  // Back to the first byte; false when that is not possible.
  virtual bool rewind() = 0;
};

class MemoryInput final : public Input {
 public:
  explicit MemoryInput(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t read(std::span<std::uint8_t> out) override;
  void skip(std::size_t n) override;
  bool at_end() override { return pos_ >= bytes_.size(); }
  bool rewind() override {
    pos_ = 0;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// An open file read through a buffer of 8 KiB. Does not own the descriptor.
class FileInput final : public Input {
 public:
  explicit FileInput(int fd) : fd_(fd) {}
  std::size_t read(std::span<std::uint8_t> out) override;
  void skip(std::size_t n) override;
  bool at_end() override;
  bool rewind() override;

 private:
  bool fill();
  int fd_;
  std::uint8_t buf_[8192];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// What a file's header says, before any pixel is decoded.
struct Header {
  Size size;
  std::uint32_t channels = 0;          // as stored: 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
  std::uint32_t bytes_per_sample = 1;  // 2 for 16-bit PNG
  // A JPEG whose image comes in several scans (progressive ones): its decoder keeps the
  // coefficients of the whole image, whatever the scale it decodes at.
  std::uint64_t coefficient_bytes = 0;
};

// Reads the header of a file of `format` whose signature matched; none when it cannot be read.
// Leaves `in` rewound.
std::optional<Header> read_header(Format format, Input& in);

// Bytes the decoded image takes: its samples as stored, and at least its RGB form.
std::uint64_t decoded_bytes(const Header& header);

// The size of the board copy of a `size` image whose longer side may be at most `longest`;
// none when it gets no copy (a side of 0, or small enough already). The scale is computed in
// single precision and both sides rounded half away from zero, at least 1; the resize then fits
// that box keeping the aspect ratio, in double precision.
std::optional<Size> board_copy_size(Size size, std::uint32_t longest);

// The scale a JPEG of `size` is decoded at for a board copy whose longer side is `longest`:
// decoded at 1/N, N the largest of 8, 4 and 2 whose decoded image is still at least the copy's
// size in both sides, else 1 (and 1 when the image gets no copy).
std::uint32_t jpeg_scale_denominator(Size size, std::uint32_t longest);

// The memory the board copy of a `format` image with `header` takes at its peak, in bytes: its
// decoded pixels at the scale they are decoded at, what its decoder holds beside them (of a file
// of `file_bytes`), and the copy.
std::uint64_t board_copy_bytes(Format format, const Header& header, std::uint32_t longest,
                               std::uint64_t file_bytes);

// 8-bit RGB pixels, rows top to bottom without padding.
struct RgbImage {
  Size size;
  std::unique_ptr<std::uint8_t, void (*)(void*)> pixels{nullptr, nullptr};
  std::size_t bytes() const { return std::size_t{size.width} * size.height * 3; }
};

// The pixels of a file of `format` (from a rewound `in`) as RGB: alpha dropped, grey spread to
// three channels, only the first frame of an animation; a JPEG at 1/`jpeg_scale` of its size
// (1, 2, 4 or 8). None when it does not decode, or a file ends before its image does.
std::optional<RgbImage> decode_rgb(Format format, Input& in, std::uint32_t jpeg_scale = 1);

// `image` resized to `to` with a triangle filter, edges clamped, in linear colour space.
std::optional<RgbImage> resize_rgb(const RgbImage& image, Size to);

// A baseline JPEG of `image` at `quality`.
std::optional<std::string> encode_jpeg(const RgbImage& image, int quality);

// The whole reduction: the JPEG board copy of the file of `format` in `in` for a longer side of
// `longest`; none when it gets no copy. `on_decode` is called just before the pixels are
// decoded, after every check that can refuse without decoding.
std::optional<std::string> board_copy_jpeg(Format format, Input& in, std::uint32_t longest,
                                           const std::function<void()>& on_decode = {});

}  // namespace pavlet::image
