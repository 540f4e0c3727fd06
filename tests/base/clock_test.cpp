/*
 * Checks the conversion of seconds and nanoseconds to unsigned milliseconds with fixed inputs,
 * then compares the live clock with the system clock.
 */
#include "src/base/clock.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pavlet {
namespace {

TEST(NowMillis, ConvertsTheClockAndClampsBeforeTheEpoch) {
  // This is one nanosecond before the epoch, and it still clamps to 0 rather than wrapping round.
  EXPECT_EQ(millis_since_epoch(-1, 999'999'999), 0u);
  EXPECT_EQ(millis_since_epoch(-86400, 0), 0u);
  EXPECT_EQ(millis_since_epoch(0, 0), 0u);
  // Nanoseconds are cut, not rounded: 1000 + 999 gives 1999.
  EXPECT_EQ(millis_since_epoch(1, 999'999'999), 1999u);
  EXPECT_EQ(millis_since_epoch(1'700'000'000, 123'456'789), 1'700'000'000'123u);

  auto system_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  // Two system readings bracket the call, so no tolerance is needed.
  std::uint64_t before = system_ms();
  std::uint64_t now = now_millis();
  std::uint64_t after = system_ms();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace pavlet
