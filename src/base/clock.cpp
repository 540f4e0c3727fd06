/*
 * Turns a seconds-and-nanoseconds reading into whole milliseconds and drops the remainder: 1 s and
 * 1,999,999 ns give 1001.
 */
#include "src/base/clock.h"

#include <ctime>

namespace pavlet {

std::uint64_t millis_since_epoch(std::int64_t seconds, std::int64_t nanos) {
  if (seconds < 0) return 0;
  return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanos) / 1000000;
}

std::uint64_t now_millis() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return millis_since_epoch(ts.tv_sec, ts.tv_nsec);
}

}  // namespace pavlet
