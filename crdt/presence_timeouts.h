// The timers every replica of a room runs over its presence states: its own state is announced
// again (unchanged, with the next clock) when it was last set long enough ago, so that peers and
// the host go on seeing it, and a peer's state that has not been renewed for long enough is
// dropped, since that peer is gone without saying so.
#pragma once

#include <cstdint>

#include "crdt/awareness.h"

namespace crdt {

// How often the timers are checked; the own state is renewed once this long has passed since it
// was last set; a peer's state not updated for this long is removed.
inline constexpr uint64_t kPresenceCheckMs = 3000;
inline constexpr uint64_t kPresenceRenewMs = 15000;
inline constexpr uint64_t kPresenceTimeoutMs = 30000;

// One check at `now` (milliseconds on the awareness's own time source). A dropped peer keeps its
// clock, so that its next renewal is taken again; observers hear of both as of any change.
void check_presence_timeouts(Awareness& awareness, uint64_t now);

}  // namespace crdt
