/*
 * Walks the known presence records once, renewing the own state on the spot and gathering silent
 * peers into one update that is applied after the loop.
 */
#include "crdt/presence_timeouts.h"

#include <vector>

namespace crdt {

void check_presence_timeouts(Awareness& awareness, uint64_t now) {
  auto known = awareness_update_all(awareness);
  if (!known.ok()) return;
  const ClientID own = awareness.client_id();
  AwarenessUpdate dropped;
  for (const auto& [client, entry] : known->clients) {
    const std::optional<ClientPresence> record = awareness.presence(client);
    if (!record || !record->state) continue;
    // A record stamped later than `now` counts as just updated; the plain unsigned subtraction
    // would wrap to a huge age and drop a live peer.
    const uint64_t quiet = now >= record->last_updated ? now - record->last_updated : 0;
    if (client == own) {
      if (quiet >= kPresenceRenewMs) (void)awareness.set_local_state(*record->state);
    } else if (quiet >= kPresenceTimeoutMs) {
      // A removal at the record's own clock: taken, and the clock stays where it was.
      dropped.clients[client] = AwarenessUpdateEntry{record->clock, std::string(kNullState)};
    }
  }
  if (!dropped.clients.empty()) apply_awareness_update(awareness, dropped);
}

}  // namespace crdt
