// Images the media tests make for themselves (no binary fixtures): RGB or RGBA pixels from a
// function of the position, written as PNG (stored deflate blocks, or by libpng in any of its
// forms), JPEG (baseline, progressive or CMYK), WebP or GIF (one or more frames, codes kept short
// by clear codes), and a look at the JPEG copies that come back.
#pragma once

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <stb/stb_image.h>
#include <webp/encode.h>

#include "src/media/image_codec.h"

namespace pavlet::testing {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

using Paint = std::function<Rgba(std::uint32_t x, std::uint32_t y)>;

inline Paint solid(Rgba c) {
  return [c](std::uint32_t, std::uint32_t) { return c; };
}

// Pixels of `w` × `h`, `channels` (3 or 4) per pixel.
inline std::vector<std::uint8_t> pixels_of(std::uint32_t w, std::uint32_t h, int channels,
                                           const Paint& paint) {
  std::vector<std::uint8_t> px;
  px.reserve(std::size_t{w} * h * static_cast<std::size_t>(channels));
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      Rgba c = paint(x, y);
      px.insert(px.end(), {c.r, c.g, c.b});
      if (channels == 4) px.push_back(c.a);
    }
  }
  return px;
}

namespace detail {

inline void put_be32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out += static_cast<char>((v >> shift) & 0xFF);
}

inline std::uint32_t crc32(std::string_view bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes)
    c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

inline void png_chunk(std::string& out, std::string_view type, std::string_view data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type) + std::string(data);
  out += body;
  put_be32(out, crc32(body));
}

inline std::string png_ihdr(std::uint32_t w, std::uint32_t h, int colour_type) {
  std::string ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  ihdr += static_cast<char>(8);
  ihdr += static_cast<char>(colour_type);
  ihdr += std::string(3, '\0');
  return ihdr;
}

}  // namespace detail

inline constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1A\n";

// A PNG of RGB (3) or RGBA (4) pixels, its image data in stored (uncompressed) deflate blocks.
inline std::string png_file(std::uint32_t w, std::uint32_t h, int channels, const Paint& paint) {
  auto px = pixels_of(w, h, channels, paint);
  std::string raw;
  const std::size_t row = std::size_t{w} * static_cast<std::size_t>(channels);
  for (std::uint32_t y = 0; y < h; ++y) {
    raw += '\0';  // filter: none
    raw.append(reinterpret_cast<const char*>(px.data() + y * row), row);
  }
  std::string z = "\x78\x01";
  for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    bool last = at + n >= raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z.append(raw, at, n);
    if (last) break;
  }
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  detail::put_be32(z, (b << 16) | a);
  std::string out(kPngSignature);
  detail::png_chunk(out, "IHDR", detail::png_ihdr(w, h, channels == 4 ? 6 : 2));
  detail::png_chunk(out, "IDAT", z);
  detail::png_chunk(out, "IEND", "");
  return out;
}

// A PNG whose header claims `w` × `h` RGB pixels and whose data is a few stray bytes.
inline std::string png_claiming(std::uint32_t w, std::uint32_t h) {
  std::string out(kPngSignature);
  detail::png_chunk(out, "IHDR", detail::png_ihdr(w, h, 2));
  detail::png_chunk(out, "IDAT", std::string("\x78\x01\x01\x00\x00\xFF\xFF", 7));
  detail::png_chunk(out, "IEND", "");
  return out;
}

inline std::string jpeg_file(std::uint32_t w, std::uint32_t h, const Paint& paint,
                             int quality = 90) {
  auto px = pixels_of(w, h, 3, paint);
  image::RgbImage img;
  img.size = {w, h};
  img.pixels = {px.data(), [](void*) {}};
  return image::encode_jpeg(img, quality).value_or(std::string());
}

// The forms a PNG may take: its colour type (0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA),
// its bits per sample (1 for grey, else 8 or 16) and whether it is interlaced.
struct PngForm {
  int colour_type = 2;
  int bit_depth = 8;
  bool interlaced = false;
};

// A PNG written by libpng in `form`: grey takes a pixel's red, a palette image the colours (and
// the transparency) of `palette`, which every pixel must come from.
inline std::string png_of(std::uint32_t w, std::uint32_t h, PngForm form, const Paint& paint,
                          const std::vector<Rgba>& palette = {}) {
  const int channels = form.colour_type == 0 || form.colour_type == 3 ? 1
                       : form.colour_type == 4                        ? 2
                       : form.colour_type == 2                        ? 3
                                                                      : 4;
  const int bytes = form.bit_depth == 16 ? 2 : 1;
  std::vector<std::vector<png_byte>> rows(h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Rgba c = paint(x, y);
      std::vector<int> samples;
      if (form.colour_type == 3) {
        samples = {
            static_cast<int>(std::find(palette.begin(), palette.end(), c) - palette.begin())};
      } else if (form.bit_depth == 1) {
        samples = {c.r >= 128 ? 1 : 0};
      } else {
        const int all[] = {c.r, c.g, c.b, c.a};
        samples = channels == 1   ? std::vector<int>{c.r}
                  : channels == 2 ? std::vector<int>{c.r, c.a}
                                  : std::vector<int>(all, all + channels);
      }
      for (int v : samples) {
        if (bytes == 2) rows[y].push_back(static_cast<png_byte>(v));  // high byte, then low
        rows[y].push_back(static_cast<png_byte>(v));
      }
    }
  }
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return {};
  }
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, std::size_t n) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), n);
      },
      nullptr);
  png_set_IHDR(png, info, w, h, form.bit_depth, form.colour_type,
               form.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (form.colour_type == 3) {
    std::vector<png_color> colours;
    std::vector<png_byte> alphas;
    for (const Rgba& c : palette) {
      colours.push_back({c.r, c.g, c.b});
      alphas.push_back(c.a);
    }
    png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
    png_set_tRNS(png, info, alphas.data(), static_cast<int>(alphas.size()), nullptr);
  }
  png_write_info(png, info);
  if (form.bit_depth == 1) png_set_packing(png);
  std::vector<png_bytep> pointers;
  for (auto& row : rows)
    pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A JPEG written by libjpeg-turbo as progressive scans, or in CMYK as Adobe stores it (a sample
// is 255 less its ink): a pixel's colour as its three inks, and no black.
inline std::string jpeg_of(std::uint32_t w, std::uint32_t h, const Paint& paint, bool progressive,
                           bool cmyk) {
  const int channels = cmyk ? 4 : 3;
  std::vector<std::uint8_t> px;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const Rgba c = paint(x, y);
      px.insert(px.end(), {c.r, c.g, c.b});
      if (cmyk) px.push_back(255);
    }
  }
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buf, &size);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = channels;
  cinfo.in_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = px.data() + std::size_t{cinfo.next_scanline} * w * channels;
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::string out(reinterpret_cast<const char*>(buf), size);
  std::free(buf);
  return out;
}

inline std::string webp_file(std::uint32_t w, std::uint32_t h, const Paint& paint) {
  auto px = pixels_of(w, h, 3, paint);
  std::uint8_t* out = nullptr;
  std::size_t n = WebPEncodeRGB(px.data(), static_cast<int>(w), static_cast<int>(h),
                                static_cast<int>(w * 3), 90.0f, &out);
  std::string file(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return file;
}

// A GIF of the given frames (each `w` × `h`, painted from a palette of at most 256 colours
// that every frame's pixels must come from).
inline std::string gif_file(
    std::uint32_t w, std::uint32_t h, const std::vector<Rgba>& palette,
    const std::vector<std::function<std::uint8_t(std::uint32_t, std::uint32_t)>>& frames) {
  auto le16 = [](std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  std::string out = "GIF89a";
  le16(out, w);
  le16(out, h);
  out += static_cast<char>(0xF7);  // global table of 256 entries
  out += '\0';
  out += '\0';
  for (int i = 0; i < 256; ++i) {
    Rgba c = i < static_cast<int>(palette.size()) ? palette[static_cast<std::size_t>(i)] : Rgba{};
    out += static_cast<char>(c.r);
    out += static_cast<char>(c.g);
    out += static_cast<char>(c.b);
  }
  for (const auto& frame : frames) {
    out += "\x21\xF9\x04";
    out += static_cast<char>(0x04);  // keep the frame
    le16(out, 10);
    out += '\0';
    out += '\0';
    out += ',';
    le16(out, 0);
    le16(out, 0);
    le16(out, w);
    le16(out, h);
    out += '\0';
    out += static_cast<char>(8);  // minimum code size: codes of 9 bits
    // Every code is a literal of 9 bits; a clear code every 200 keeps the width at 9.
    std::string data;
    std::uint32_t bits = 0;
    int nbits = 0;
    auto emit = [&](std::uint32_t code) {
      bits |= code << nbits;
      nbits += 9;
      while (nbits >= 8) {
        data += static_cast<char>(bits & 0xFF);
        bits >>= 8;
        nbits -= 8;
      }
    };
    std::size_t since_clear = 200;
    for (std::uint32_t y = 0; y < h; ++y) {
      for (std::uint32_t x = 0; x < w; ++x) {
        if (since_clear == 200) {
          emit(256);
          since_clear = 0;
        }
        emit(frame(x, y));
        ++since_clear;
      }
    }
    emit(257);
    if (nbits > 0) data += static_cast<char>(bits & 0xFF);
    for (std::size_t at = 0; at < data.size(); at += 255) {
      std::size_t n = std::min<std::size_t>(255, data.size() - at);
      out += static_cast<char>(n);
      out.append(data, at, n);
    }
    out += '\0';
  }
  out += ';';
  return out;
}

// What a JPEG board copy holds: its size, its components, whether it is baseline, the first
// entry of its first quantisation table, and its pixels as RGB.
struct JpegLook {
  int width = 0;
  int height = 0;
  int components = 0;
  bool baseline = false;
  int first_quant = -1;
  std::vector<std::uint8_t> rgb;

  Rgba at(int x, int y) const {
    std::size_t i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                     static_cast<std::size_t>(x)) *
                    3;
    return {rgb[i], rgb[i + 1], rgb[i + 2], 255};
  }
};

inline std::optional<JpegLook> look_at_jpeg(std::string_view bytes) {
  JpegLook look;
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  for (std::size_t i = 2; i + 4 < bytes.size();) {
    if (data[i] != 0xFF) break;
    std::uint8_t marker = data[i + 1];
    std::size_t len = (std::size_t{data[i + 2]} << 8) | data[i + 3];
    if (marker == 0xC0) look.baseline = true;
    if (marker == 0xDB && look.first_quant < 0 && i + 5 < bytes.size()) {
      look.first_quant = data[i + 5];
    }
    if (marker == 0xDA) break;
    i += 2 + len;
  }
  int comp = 0;
  if (!stbi_info_from_memory(data, static_cast<int>(bytes.size()), &look.width, &look.height,
                             &comp)) {
    return std::nullopt;
  }
  look.components = comp;
  int w = 0, h = 0, c = 0;
  std::uint8_t* px = stbi_load_from_memory(data, static_cast<int>(bytes.size()), &w, &h, &c, 3);
  if (px == nullptr) return std::nullopt;
  look.rgb.assign(px, px + std::size_t(w) * std::size_t(h) * 3);
  stbi_image_free(px);
  return look;
}

// Whether `got` is within `tolerance` of `want` in every colour channel.
inline bool near(Rgba got, Rgba want, int tolerance = 12) {
  auto close = [tolerance](int a, int b) { return a - b <= tolerance && b - a <= tolerance; };
  return close(got.r, want.r) && close(got.g, want.g) && close(got.b, want.b);
}

}  // namespace pavlet::testing
