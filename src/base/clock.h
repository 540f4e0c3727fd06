// The wall clock as the host stores times: milliseconds since the Unix epoch.
#pragma once

#include <cstdint>

namespace pavlet {

// Milliseconds since the Unix epoch by the real-time clock; 0 before the epoch.
std::uint64_t now_millis();
// The same for a clock reading of `seconds` and `nanos` since the epoch.
std::uint64_t millis_since_epoch(std::int64_t seconds, std::int64_t nanos);

}  // namespace pavlet
