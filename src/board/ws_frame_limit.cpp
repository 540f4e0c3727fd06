#include "src/board/ws_frame_limit.h"

namespace pavlet {

namespace {

constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;

}  // namespace

std::size_t FrameSizeWatch::see(const std::uint8_t* data, std::size_t n) {
  if (over_) return 0;
  std::size_t pos = 0;
  while (pos < n) {
    if (payload_left_ > 0) {
      const std::uint64_t skip = std::min<std::uint64_t>(payload_left_, n - pos);
      payload_left_ -= skip;
      pos += static_cast<std::size_t>(skip);
      continue;
    }
    const std::size_t header_start = pos;
    while (pos < n && have_ < need_) {
      header_[have_++] = data[pos++];
      if (have_ == 2) {
        const std::uint8_t length7 = header_[1] & 0x7f;
        need_ = 2 +
                (length7 == kLength16   ? 2
                 : length7 == kLength64 ? 8
                                        : 0) +
                ((header_[1] & kMaskBit) != 0 ? 4 : 0);
      }
    }
    if (have_ < need_) break;  // the header goes on in the next bytes

    const std::uint8_t length7 = header_[1] & 0x7f;
    std::uint64_t length = length7;
    if (length7 == kLength16) {
      length = (std::uint64_t{header_[2]} << 8) | header_[3];
    } else if (length7 == kLength64) {
      length = 0;
      for (std::size_t i = 2; i < 10; ++i)
        length = (length << 8) | header_[i];
    }
    have_ = 0;
    need_ = 2;
    if (length > max_payload_) {
      over_ = true;
      // A header begun in an earlier piece was handed up already; the frame's bytes of this
      // piece are not.
      return header_start;
    }
    payload_left_ = length;
  }
  return n;
}

}  // namespace pavlet
