// How far a replica has seen each writer (StateVector) and per-writer sets of clock ranges
// (ClientRanges, of which the DeleteSet is the best known). Plain values without locks: inside a
// document they are only touched under the document's lock.
#pragma once

#include <cstddef>
#include <map>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/ids.h"
#include "crdt/inline_vector.h"

namespace crdt {

// Per writer, the next clock: one past the highest clock the replica holds. An absent writer is
// at clock 0. Iteration order is the hash table's and carries no meaning.
class StateVector {
 public:
  using Map = std::unordered_map<ClientID, Clock, ClientIdHash>;

  Clock get(ClientID client) const;
  bool contains(ClientID client) const { return clocks_.count(client) != 0; }
  void set(ClientID client, Clock clock) { clocks_[client] = clock; }
  // Keeps the smaller of the entry and `clock`; an absent writer is entered with `clock`.
  void set_min(ClientID client, Clock clock);
  // Keeps the larger of the entry and `clock`; an absent writer is entered with `clock`.
  void set_max(ClientID client, Clock clock);

  size_t size() const { return clocks_.size(); }
  bool empty() const { return clocks_.empty(); }
  Map::const_iterator begin() const { return clocks_.begin(); }
  Map::const_iterator end() const { return clocks_.end(); }

  friend bool operator==(const StateVector&, const StateVector&) = default;

 private:
  Map clocks_;
};

// The writers `local` holds more of than `remote`, each with the clock `remote` has of it (0
// when `remote` does not know the writer). Unordered: callers sort it.
std::vector<std::pair<ClientID, Clock>> clients_ahead(const StateVector& local,
                                                      const StateVector& remote);

// Half-open [start, end) of one writer's clocks; empty when end <= start.
struct ClockRange {
  Clock start = 0;
  Clock end = 0;

  Clock len() const { return end - start; }
  bool empty() const { return end <= start; }
  friend bool operator==(const ClockRange&, const ClockRange&) = default;
};

// One writer's ranges. Normal form: sorted by start, no empty range, and consecutive ranges
// neither overlap nor touch. The operations below keep a list in normal form; a list read from
// the wire keeps its ranges as read (push_back), and insert_range copes with that too.
using ClockRanges = InlineVector<ClockRange, 1>;

// Adds [start, end). Appending or extending the last range, the usual case since clocks grow,
// costs constant time; other insertions find their place by binary search.
void insert_range(ClockRanges& list, Clock start, Clock end);
bool ranges_contain(const ClockRanges& list, Clock clock);

// Per-writer ranges, iterated in ascending ClientID. A writer may map to an empty list.
using ClientRanges = std::map<ClientID, ClockRanges>;
// The ranges of deleted content.
using DeleteSet = ClientRanges;

// Finds the writer's list, or enters it empty, and inserts [start, end) into it.
void add_range(ClientRanges& ranges, ClientID client, Clock start, Clock end);
bool ranges_contain(const ClientRanges& ranges, const ID& id);
// Unites `from` into `into`, consuming `from`. Both in normal form.
void merge_ranges(ClientRanges& into, ClientRanges&& from);
// Brings every list into normal form (lists read from the wire keep their ranges as read, in any
// order, overlapping or empty). Lists already in normal form are only checked.
void normalise_ranges(ClientRanges& ranges);

}  // namespace crdt
