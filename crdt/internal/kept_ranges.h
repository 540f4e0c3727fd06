// Deleted content that somebody may still bring back (the steps of an undo manager): garbage
// collection passes over it, and over everything nested beneath it, for as long as anybody keeps
// it. Holders are counted, so two holders of one range each let go of it once. Content let go of
// by its last holder waits in `released` until the next commit collects it.
#pragma once

#include <cstdint>
#include <map>
#include <unordered_map>

#include "crdt/ids.h"
#include "crdt/ranges.h"

namespace crdt {

class KeptRanges {
 public:
  // One more holder for every clock of `ranges`.
  void keep(const ClientRanges& ranges);
  // One holder less for every clock of `ranges` (which the caller kept before); the clocks nobody
  // keeps any more are added to `released`.
  void release(const ClientRanges& ranges);

  bool empty() const { return counts_.empty(); }
  // Whether any clock of [start, end) of the writer is kept.
  bool any_kept(ClientID client, Clock start, Clock end) const;
  bool kept(const ID& id) const { return any_kept(id.client, id.clock, id.clock + 1); }

  // Deleted content nobody keeps any more; the next commit's garbage collection takes it.
  ClientRanges released;

 private:
  // Per writer, the number of holders from each key's clock up to the next key's; a writer's map
  // ends with a key whose count is 0.
  using Counts = std::map<Clock, uint32_t>;
  // Makes `at` a key of `counts`, holding the count in force there.
  static Counts::iterator split_at(Counts& counts, Clock at);

  std::unordered_map<ClientID, Counts, ClientIdHash> counts_;
};

// The clocks of `a` that are not in `b`.
ClientRanges subtract_ranges(const ClientRanges& a, const ClientRanges& b);

}  // namespace crdt
