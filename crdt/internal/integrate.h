// Placing one item among its neighbours: the rule every replica applies alike, so that the same
// items end up in the same order everywhere. Items a peer sent (apply_update) and items this
// replica writes itself (the editing operations) both come through here, so a local edit can
// never be ordered differently from the same edit arriving as an update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "crdt/internal/block.h"
#include "crdt/transaction.h"

namespace crdt {

// The items one conflict scan has passed, in the order passed. The conflicting items are always
// the last of them (those passed since the scan last settled a left neighbour), so one record
// serves both sets: an item is conflicting when it was passed at or after `conflicts_from`.
// Scans are short as a rule: a small list is searched until it grows, then a hash map takes over.
class ConflictScan {
 public:
  void reset();
  void pass(const ItemBlock* item);
  // Everything passed so far stops being conflicting.
  void settle() { conflicts_from_ = count_; }
  bool passed(const ItemBlock* item) const { return position(item) != kAbsent; }
  bool conflicting(const ItemBlock* item) const {
    const size_t at = position(item);
    return at != kAbsent && at >= conflicts_from_;
  }

 private:
  static constexpr size_t kSmallLimit = 32;
  static constexpr size_t kAbsent = SIZE_MAX;
  size_t position(const ItemBlock* item) const;

  std::vector<const ItemBlock*> small_;
  std::unordered_map<const ItemBlock*, size_t> large_;
  size_t count_ = 0;
  size_t conflicts_from_ = 0;
};

// Places `item` (an item of the document's arena, not yet in any list) between `left` and
// `right`, the neighbours it was written between (cut so that `left` ends at its origin and
// `right` starts at its right origin; either may be null). Its parent must be resolved: a
// SharedType, or none, in which case its clocks are kept as collected content (a GC range) and
// the item is destroyed. A Remote item placed in a sequence makes the parent's position cache
// start over; a Local one leaves the cache to the editing operation that made it.
//
// Concurrent items between the same neighbours are ordered by the conflict scan; the item is then
// linked in, counted in its parent's lengths, put into its writer's list and noted in the
// transaction (insert set, changed types). A new map value deletes the value it replaces; an
// item inside a deleted type, or under a key it is not the value of, is deleted at once.
void integrate_item(Transaction& txn, ItemBlock* item, ItemBlock* left, ItemBlock* right,
                    ConflictScan& scan, ItemSource source);

// The leftmost item of a key's chain in `parent`, or null when the key is absent. A long chain is
// kept in `parent` from then on (key_chain.h).
ItemBlock* leftmost_of_key(SharedType* parent, const SharedText& key);

}  // namespace crdt
