// What a document keeps of received blocks it could not place yet (apply_update): each waits for
// one ID its origin, right origin or parent names, and is taken up again as soon as content with
// that ID is placed, by itself: a block that arrives costs about its own size, however much
// already waits.
//
// Readers see the waiting blocks as one update (writer by writer in clock order, Skip ranges over
// the gaps) with, per writer waited for, the smallest store clock that writer had when a wait for
// it began: `store.pending_update` reads like an optional PendingUpdate. That form is made when
// it is read and kept until the blocks change.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/ids.h"
#include "crdt/internal/block_store.h"
#include "crdt/ranges.h"
#include "crdt/update.h"

namespace crdt {

// Blocks that could not be placed yet, with, per writer whose content they wait for, the store
// clock that writer had when the wait began. The update's items live in the document's arena
// (its own arena stays empty).
struct PendingUpdate {
  Update update;
  StateVector missing;
};

class PendingBlocks {
 public:
  PendingBlocks() = default;
  PendingBlocks(const PendingBlocks&) = delete;
  PendingBlocks& operator=(const PendingBlocks&) = delete;
  ~PendingBlocks();

  // ---- what readers see

  bool has_value() const { return count_ != 0; }
  explicit operator bool() const { return has_value(); }
  // The waiting blocks as one update; only while has_value().
  const PendingUpdate& operator*() const { return view(); }
  const PendingUpdate* operator->() const { return &view(); }

  // ---- what apply_update does with them (every item lives in the document's arena)

  size_t size() const { return count_; }
  // Whether any block of `update` holds a clock a waiting block holds.
  bool overlaps(const Update& update) const;
  // Adds an item that holds none of the clocks of the waiting blocks. It waits for `needs`, the
  // first ID it names that the store lacks (`store_clock` is the store clock of that writer), or
  // for nothing: then the caller takes it out again (take) to try it.
  void add(ItemBlock* item, const std::optional<ID>& needs, Clock store_clock);
  // Takes every waiting block out, as one update (the form readers see), noting in `began` the
  // store clock each block's wait began at (by the block's first ID).
  Update take_all(std::unordered_map<ID, Clock>* began);
  // Takes out every block that waits for a clock of `client` in [start, end), in clock order
  // of the blocks; they are to be tried again.
  void take_waiting_for(ClientID client, Clock start, Clock end, std::vector<ItemBlock*>& out);
  // Cuts the clocks [start, end) of `client` out of the waiting blocks: items inside go
  // (destroyed through `arena`), items reaching over its ends are cut and keep their parts
  // outside. A part cut off at `end` names the clock before it as its origin, so it waits for
  // something else now: its first ID goes to `cut`, to be taken out and tried again (take) once
  // every range is cut out.
  void cut_out(ItemArena& arena, ClientID client, Clock start, Clock end, std::vector<ID>& cut);
  // Takes out the waiting block that starts at `id`, if there is one.
  void take(const ID& id, std::vector<ItemBlock*>& out);
  // Destroys every waiting block through `arena`.
  void destroy_all(ItemArena& arena);

  // Ranges that became present since the waiting blocks were last checked against the store:
  // what integration placed (noted as it happens), and what the document's own writer appended
  // to its list (found from the end its list had at the last check).
  // Not while noting is off (set_noting): then nothing reads them.
  void note_placed(ClientID client, Clock start, Clock end) {
    if (noting_) add_range(changes_, client, start, end);
  }
  void set_noting(bool on) { noting_ = on; }
  // The noted ranges plus what `store` appended for its own writer since the last call.
  ClientRanges take_changes(const BlockStore& store, ClientID own);
  // The same, for a caller with nothing waiting: the changes concern nobody and are dropped.
  void skip_changes(const BlockStore& store, ClientID own);

 private:
  // [from, end) of what `store` appended for its own writer since the last check; the end is
  // remembered for the next one.
  std::pair<Clock, Clock> advance_own_end(const BlockStore& store, ClientID own);

  struct Waiting {
    ID item;            // the waiting block (its first clock)
    Clock store_clock;  // of the writer waited for, when the wait began
  };
  using ByClock = std::map<Clock, ItemBlock*>;

  const PendingUpdate& view() const;
  void forget_view() const;
  void remove_item(ClientID client, ByClock::iterator it);

  // Per writer, its waiting blocks by their first clock; they never overlap.
  std::unordered_map<ClientID, ByClock, ClientIdHash> items_;
  // Per writer waited for, by the clock waited for. Entries of blocks no longer waiting (placed,
  // cut, dropped) stay until that clock is placed, and are passed over then.
  std::unordered_map<ClientID, std::multimap<Clock, Waiting>, ClientIdHash> waiting_;
  size_t count_ = 0;
  ClientRanges changes_;
  bool noting_ = true;
  // The end of the document's own writer's list at the last check.
  std::optional<std::pair<ClientID, Clock>> own_end_;
  mutable std::optional<PendingUpdate> view_;
};

}  // namespace crdt
