// Reduces arbitrary bytes as an uploaded image: decode, resize and encode, as a board copy is
// made. The first byte picks the format (as the extension would) and the longer side; every
// input gives no copy or a JPEG of exactly the size the image's dimensions call for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include <stb/stb_image.h>

#include "src/media/image_codec.h"

namespace {

// Far below the host's own limit, so a run spends its time on many small inputs.
constexpr std::uint64_t kFuzzDecodedBytes = 16 * 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pavlet::image;
  if (size < 1) return 0;
  constexpr Format kFormats[] = {Format::kJpeg, Format::kPng, Format::kGif, Format::kWebp};
  const Format format = kFormats[data[0] & 3];
  const std::uint32_t longest = 1 + (data[0] >> 2) * 4;
  std::span<const std::uint8_t> bytes(data + 1, size - 1);

  MemoryInput probe(bytes);
  std::uint8_t head[12] = {};
  std::size_t got = probe.read(head);
  if (!has_signature(format, {head, got}) || !probe.rewind()) return 0;
  auto header = read_header(format, probe);
  if (!header || decoded_bytes(*header) > kFuzzDecodedBytes) return 0;

  MemoryInput in(bytes);
  bool decoded = false;
  auto jpeg = board_copy_jpeg(format, in, longest, [&] { decoded = true; });
  if (!jpeg) return 0;
  if (!decoded) std::abort();

  // The copy is a JPEG whose longer side is at most the limit, its size that of the header
  // scaled as the copy's rules say.
  int w = 0;
  int h = 0;
  int comp = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(jpeg->data()),
                             static_cast<int>(jpeg->size()), &w, &h, &comp)) {
    std::abort();
  }
  auto expected = board_copy_size(header->size, longest);
  if (!expected || static_cast<std::uint32_t>(w) != expected->width ||
      static_cast<std::uint32_t>(h) != expected->height || comp != 3) {
    std::abort();
  }
  if (static_cast<std::uint32_t>(w > h ? w : h) > longest) std::abort();
  return 0;
}
