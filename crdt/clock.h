// The engine's wall clock. Presence records stamp their changes with it; everything that needs
// a different notion of now (tests, a host with its own clock) passes a time source instead.
#pragma once

#include <cstdint>
#include <functional>

namespace crdt {

// Whole milliseconds since 1970-01-01T00:00:00Z; 0 when the system clock reads an earlier time.
uint64_t clock_now_ms();

// Something that answers "now" in milliseconds since the Unix epoch.
using TimeSource = std::function<uint64_t()>;

}  // namespace crdt
