#include "crdt/clock.h"

#include <chrono>

namespace crdt {

uint64_t clock_now_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A clock set before the epoch gives a negative count: presence stamps would wrap to the far
  // future, so they read as the epoch itself instead.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace crdt
