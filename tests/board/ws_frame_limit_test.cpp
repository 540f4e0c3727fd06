// The frame headers a peer sends, followed through its bytes however the network cuts them.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "src/board/ws_format.h"
#include "src/board/ws_frame_limit.h"
#include "tests/support/ws_test_support.h"

namespace pavlet::testing {
namespace {

using Bytes = crdt::Bytes;

Bytes header(std::uint64_t length, bool masked = true) {
  return frame_header(2, length, masked);
}

Bytes frame(std::uint64_t length, bool masked = true) {
  Bytes out = header(length, masked);
  out.resize(out.size() + length, 0x7e);  // 0x7e also reads as a header's first byte
  return out;
}

struct Stream {
  const char* name;
  Bytes bytes;
  std::size_t passed;  // the bytes before the header of the first frame over the limit
  std::size_t header;  // the length of that header (0 when there is none)
};

Bytes concat(std::vector<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// However the stream is cut into pieces, nothing before the first frame over the limit is held
// back and nothing after its header goes up; only the pieces that hold the start of that header
// (handed up before its length was known) may go up with it.
TEST(FrameSizeWatchTest, FindsTheFirstFrameOverTheLimitWhereverTheBytesAreCut) {
  constexpr std::uint64_t kLimit = 70'000;  // past the 16-bit length form
  const Bytes small = frame(5);
  const Bytes medium = frame(300);
  const Bytes big = frame(kLimit);
  const Bytes within = concat(
      {small, frame(125), frame(126), medium, frame(0xffff), big, frame(0, /*masked=*/false)});
  const std::vector<Stream> streams = {
      {"frames of every length form up to the limit", within, within.size(), 0},
      {"a 64-bit length one past the limit, after two frames",
       concat({small, medium, header(kLimit + 1), Bytes(10, 0)}), small.size() + medium.size(), 14},
      {"an unmasked frame over the limit", concat({small, header(kLimit + 1, false)}), small.size(),
       10},
      {"a length no frame can have", header(~std::uint64_t{0}), 0, 14},
      {"frames after a frame over the limit are not looked at",
       concat({header(kLimit * 2), small, small}), 0, 14},
  };
  for (const auto& s : streams) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
                              std::size_t{4096}, s.bytes.size()}) {
      SCOPED_TRACE(std::string(s.name) + ", pieces of " + std::to_string(piece));
      FrameSizeWatch watch(kLimit);
      std::size_t passed = 0;
      for (std::size_t at = 0; at < s.bytes.size(); at += piece) {
        const std::size_t n = std::min(piece, s.bytes.size() - at);
        const std::size_t taken = watch.see(s.bytes.data() + at, n);
        ASSERT_LE(taken, n);
        passed += taken;
        if (taken < n) {
          ASSERT_TRUE(watch.over());
          break;
        }
      }
      const std::size_t header_end_piece = (s.passed + s.header - 1) / piece * piece;
      if (s.header == 0) {
        EXPECT_EQ(passed, s.passed);
      } else {
        // The piece with the header's last byte goes up only as far as the header's start.
        EXPECT_EQ(passed, std::max(s.passed, header_end_piece));
      }
      EXPECT_EQ(watch.over(), s.header != 0);
      if (watch.over()) {
        EXPECT_EQ(watch.see(small.data(), small.size()), 0u) << "a later piece was let through";
      }
    }
  }
}

TEST(FrameSizeWatchTest, TheBoardServersLimitIsSixteenMebibytesOfPayload) {
  for (auto [length, over] : {std::pair{std::uint64_t{kWsMaxFrameBytes}, false},
                              std::pair{std::uint64_t{kWsMaxFrameBytes} + 1, true}}) {
    FrameSizeWatch watch(kWsMaxFrameBytes);
    const Bytes h = header(length);
    EXPECT_EQ(watch.see(h.data(), h.size()), over ? 0u : h.size()) << length;
    EXPECT_EQ(watch.over(), over) << length;
  }
}

}  // namespace
}  // namespace pavlet::testing
