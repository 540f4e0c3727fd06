#include "crdt/apply_update.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "crdt/inline_vector.h"
#include "crdt/internal/doc_store.h"
#include "crdt/internal/integrate.h"
#include "crdt/merge_updates.h"
#include "crdt/transaction.h"

namespace crdt {

std::string update_error_message(const UpdateError& error) {
  switch (error.kind) {
    case UpdateError::Kind::InvalidParent:
      return invalid_parent_message(error.parent, error.type_ref);
    case UpdateError::Kind::Inconsistent:
    case UpdateError::Kind::TooManySubdocuments:
      break;
  }
  return "the update cannot be applied: " + error.detail;
}

namespace {

template <typename T>
std::optional<T> take(std::optional<T>& slot) {
  std::optional<T> out = std::move(slot);
  slot.reset();
  return out;
}

// One past the last clock of the writer's list (Skip placeholders count); 0 without a list.
Clock store_end(const BlockStore& blocks, ClientID client) {
  const BlockList* list = blocks.list(client);
  return list == nullptr ? 0 : list->end_clock();
}

bool present(const BlockStore& blocks, const ID& id) {
  const BlockList* list = blocks.list(id.client);
  if (list == nullptr || id.clock >= list->end_clock()) return false;
  return blocks.holes.empty() || !ranges_contain(blocks.holes, id);
}

// Cuts a block of an update's queue (not of a store) `offset` units in; the right part goes in
// after it. Items of an update have no neighbours; the right part names the unit before the cut
// as its origin and so, as on the wire, takes its parent and key from that neighbour.
void cut_queue_block(ItemArena& arena, BlockList& queue, size_t index, uint32_t offset) {
  const BlockRef ref = queue[index];
  if (ItemBlock* item = ref.item()) {
    ItemBlock* right = split_item(arena, item, offset, OffsetKind::Utf16);
    item->right = nullptr;
    right->left = nullptr;
    right->parent = ItemParent();
    right->parent_sub = SharedText();
    queue.insert(index + 1, BlockRef::item(right));
  } else {
    queue[index] = BlockRef::range(ref.kind(), ref.clock(), offset);
    queue.insert(index + 1, BlockRef::range(ref.kind(), ref.clock() + offset, ref.len() - offset));
  }
}

// The index of the queue block that starts at `clock`, cutting the one holding it when needed.
// The queue holds `clock` (it lies strictly between its first and its end clock).
size_t queue_index_at(ItemArena& arena, BlockList& queue, Clock clock) {
  size_t index = find_block_index(queue, clock).value_or(0);
  if (queue[index].clock() == clock) return index;
  cut_queue_block(arena, queue, index, clock - queue[index].clock());
  return index + 1;
}

// Replaces what the queue holds of [s, e) by one Skip range.
void cut_range(ItemArena& arena, BlockList& queue, Clock s, Clock e) {
  if (queue.empty()) return;
  const Clock first = queue.front().clock();
  const Clock end = queue.back().end();
  if (s >= end || e <= first) return;
  const size_t i = s <= first ? 0 : queue_index_at(arena, queue, s);
  const size_t j = e >= end ? queue.size() : queue_index_at(arena, queue, e);
  if (j <= i) return;
  for (size_t k = i; k < j; ++k) {
    if (ItemBlock* item = queue[k].item()) arena.destroy(item);
  }
  queue[i] = BlockRef::skip(s, e - s);
  queue.erase(i + 1, j);
}

// Every clock range the document holds already becomes a Skip range of the update, so that only
// new content is integrated.
void cut_known_content(BlockStore& blocks, Update& update) {
  for (auto& entry : update.blocks) {
    const ClientID client = entry.first;
    const BlockList* list = blocks.list(client);
    if (list == nullptr || list->empty()) continue;
    const Clock end = list->end_clock();
    Clock from = 0;
    auto holes = blocks.holes.find(client);
    if (holes != blocks.holes.end()) {
      for (const ClockRange& hole : holes->second) {
        if (hole.start > from) cut_range(blocks.arena(), entry.second, from, hole.start);
        from = std::max(from, hole.end);
      }
    }
    if (from < end) cut_range(blocks.arena(), entry.second, from, end);
  }
}

// The update's items become the document's. A large update hands over its whole arena; the few
// items of a small one (a peer's keystroke) move into the document's own arena instead, so that
// the spare slots of each small update's first chunk do not pile up in the document.
void take_items(ItemArena& arena, Update& update) {
  constexpr size_t kMoveAtMost = 32;
  // Nothing of its own: no items, or items that are the document's already.
  if (update.arena.live() == 0) return;
  if (update.arena.live() > kMoveAtMost) {
    arena.absorb(std::move(update.arena));
    return;
  }
  for (auto& entry : update.blocks) {
    for (BlockRef& ref : entry.second) {
      ItemBlock* old = ref.item();
      if (old == nullptr) continue;
      ItemBlock* item =
          arena.create(old->id, old->len, old->origin, old->right_origin, std::move(old->parent),
                       std::move(old->parent_sub), std::move(old->content));
      item->flags = old->flags;
      item->redone = old->redone;
      if (item->content.is(ContentKind::Type)) item->content.type()->owner = item;
      update.arena.destroy(old);
      ref = BlockRef::item(item);
    }
  }
}

// Each writer's list of a rest or pending update must be ascending and contiguous (the wire form
// names only the first clock): sorted, with Skip ranges over the gaps.
void make_contiguous(BlockList& list) {
  bool ordered = true;
  for (size_t i = 1; i < list.size() && ordered; ++i)
    ordered = list[i].clock() == list[i - 1].end();
  if (ordered) return;
  std::vector<BlockRef> sorted(list.begin(), list.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const BlockRef& a, const BlockRef& b) { return a.clock() < b.clock(); });
  list.clear();
  for (const BlockRef& ref : sorted) {
    if (!list.empty() && ref.clock() > list.end_clock()) {
      list.push_back(BlockRef::skip(list.end_clock(), ref.clock() - list.end_clock()));
    }
    list.push_back(ref);
  }
}

// The first of origin, right origin and parent that the document does not hold.
std::optional<ID> first_missing(const BlockStore& blocks, const ItemBlock& item) {
  if (item.origin && !present(blocks, item.origin.value())) return item.origin.value();
  if (item.right_origin && !present(blocks, item.right_origin.value())) {
    return item.right_origin.value();
  }
  if (item.parent.kind() == ItemParent::Kind::Id && !present(blocks, item.parent.as_id())) {
    return item.parent.as_id();
  }
  return std::nullopt;
}

// Whether a block of `client` covering [clock, clock + len) can go into the store: at or beyond
// the end of its list, or inside one Skip placeholder.
bool fits(const BlockStore& blocks, ClientID client, Clock clock, uint32_t len) {
  const BlockList* list = blocks.list(client);
  if (list == nullptr || clock >= list->end_clock()) return true;
  auto index = find_block_index(*list, clock);
  return index && (*list)[*index].is_skip() && clock + len <= (*list)[*index].end();
}

class Integrator {
 public:
  Integrator(Transaction& txn, Update& update, bool skip_invalid)
      : txn_(txn),
        store_(txn.store()),
        blocks_(store_.blocks),
        arena_(blocks_.arena()),
        pending_(store_.pending_update),
        update_(update),
        skip_invalid_(skip_invalid) {}

  Result<IntegrateOutcome, UpdateError> run() {
    IntegrateOutcome outcome;
    if (!update_.blocks.empty()) {
      if (auto error = place_blocks()) {
        update_.blocks.clear();  // every block was placed or destroyed
        return Err{std::move(*error)};
      }
      update_.blocks.clear();
      collect_rest();
      if (rest_ && !rest_->blocks.empty()) {
        outcome.rest = PendingUpdate{std::move(*rest_), std::move(missing_)};
      }
    }
    outcome.unapplied = apply_delete_set(txn_, update_.delete_set);
    return outcome;
  }

  // The first item dropped because it can never be placed (when told to skip such items).
  const std::optional<UpdateError>& skipped_error() const { return skipped_error_; }

 private:
  struct Queue {
    ClientID client;
    BlockList* list;
    size_t pos = 0;
    bool in_update = true;  // not yet taken as the current queue
    uint32_t on_stack = 0;  // blocks of this writer on the waiting stack
    bool reserved = false;  // the document's list has room for the queue
  };
  struct Taken {
    size_t queue;
    BlockRef block;
  };
  // A block on the waiting stack, with the first clock it found missing.
  struct Waiting {
    Taken taken;
    ID needs;
  };
  static constexpr size_t kNone = SIZE_MAX;

  std::optional<UpdateError> place_blocks() {
    queues_.reserve(update_.blocks.size());
    for (auto& entry : update_.blocks)
      queues_.push_back(Queue{entry.first, &entry.second});
    std::sort(queues_.begin(), queues_.end(),
              [](const Queue& a, const Queue& b) { return a.client < b.client; });
    next_client_ = queues_.size();

    Taken taken{0, BlockRef::skip(0, 0)};
    while (next_block(&taken)) {
      const Queue& q = queues_[taken.queue];
      const BlockRef block = taken.block;
      const ClientID client = q.client;
      if (block.is_skip()) continue;

      ItemBlock* left = nullptr;
      ItemBlock* right = nullptr;
      if (ItemBlock* item = block.item()) {
        if (auto missing = missing_dependency(*item)) {
          wait(taken, *missing);
          continue;
        }
        std::optional<UpdateError> error = resolve(item, &left, &right);
        if (error) {
          if (auto stop = drop_invalid(item, std::move(*error))) return stop;
          continue;
        }
      }
      if (!fits(blocks_, client, block.clock(), block.len())) {
        auto error = UpdateError::inconsistent("block " + id_text(ID{client, block.clock()}) +
                                               " overlaps content the document holds");
        if (ItemBlock* item = block.item()) {
          if (auto stop = drop_invalid(item, std::move(error))) return stop;
        } else if (!skip_invalid_) {
          drop_all_remaining();
          return error;
        } else if (!skipped_error_) {
          skipped_error_ = std::move(error);
        }
        continue;
      }
      if (!queues_[taken.queue].reserved) make_room(queues_[taken.queue]);
      const Clock end = store_end(blocks_, client);
      if (block.clock() > end) put_hole(blocks_, client, end, block.clock() - end);
      const Clock clock = block.clock();
      const uint32_t len = block.len();
      if (ItemBlock* item = block.item()) {
        integrate_item(txn_, item, left, right, scan_, ItemSource::Remote);
      } else {
        put_gc_range(txn_, client, clock, len);
      }
      // What waits in the document for these clocks is taken up once this update is placed.
      pending_.note_placed(client, clock, clock + len);
      if (parked_count_ != 0) wake(client, clock, len);
    }
    return std::nullopt;
  }

  // A large update (a stored document, a peer's first sync) grows the writer's list once rather
  // than doubling it again and again; only when a block of the writer is placed, since an empty
  // list would name the writer in the document's state.
  void make_room(Queue& q) {
    q.reserved = true;
    constexpr size_t kLargeQueue = 64;
    if (q.list->size() < kLargeQueue) return;
    blocks_.client_blocks_mut(q.client).reserve_more(q.list->size() - q.pos + 1);
  }

  // The next block: the one a wait asked for, else one whose missing clock was just placed, else
  // the top of the waiting stack, else the front of the current writer's queue, else the front of
  // the highest writer's queue still in the update.
  bool next_block(Taken* out) {
    if (forced_) {
      *out = *forced_;
      forced_.reset();
      return true;
    }
    if (woken_next_ < woken_.size()) {
      *out = woken_[woken_next_++];
      if (woken_next_ == woken_.size()) {
        woken_.clear();
        woken_next_ = 0;
      }
      return true;
    }
    if (!stack_.empty()) {
      *out = stack_.back().taken;
      stack_.pop_back();
      --queues_[out->queue].on_stack;
      return true;
    }
    for (;;) {
      if (current_ != kNone) {
        Queue& q = queues_[current_];
        if (q.pos < q.list->size()) {
          *out = Taken{current_, (*q.list)[q.pos++]};
          return true;
        }
        current_ = kNone;
      }
      while (next_client_ > 0 && current_ == kNone) {
        Queue& q = queues_[--next_client_];
        if (q.in_update) {
          q.in_update = false;
          current_ = next_client_;
        }
      }
      if (current_ == kNone) return false;
    }
  }

  Queue* queue_of(ClientID client) {
    auto it = std::lower_bound(queues_.begin(), queues_.end(), client,
                               [](const Queue& q, ClientID c) { return q.client < c; });
    return it != queues_.end() && it->client == client ? &*it : nullptr;
  }

  std::optional<ID> missing_dependency(const ItemBlock& item) const {
    return first_missing(blocks_, item);
  }

  // The block waits for `needs`: first for the rest of that writer's queue in this update, when
  // there is one to try. Otherwise everything waiting is parked, each block under the clock it
  // waits for, and taken up again as soon as a block holding that clock is placed; what is still
  // parked when the update is done is the rest. The queues themselves go on: a later block of a
  // writer needs nothing of an earlier one it does not name.
  void wait(const Taken& taken, const ID& needs) {
    stack_.push_back(Waiting{taken, needs});
    ++queues_[taken.queue].on_stack;
    Queue* d = queue_of(needs.client);
    if (d != nullptr && d->in_update && d->pos < d->list->size() && d->on_stack == 0) {
      const size_t index = static_cast<size_t>(d - queues_.data());
      forced_ = Taken{index, (*d->list)[d->pos++]};
      return;
    }
    missing_.set_min(needs.client, store_end(blocks_, needs.client));
    for (const Waiting& w : stack_) {
      --queues_[w.taken.queue].on_stack;
      parked_[w.needs.client][w.needs.clock].push_back(w.taken);
      ++parked_count_;
    }
    stack_.clear();
  }

  // A block of `client` covering [clock, clock + len) was placed: whatever waits for one of those
  // clocks is taken up again, in clock order.
  void wake(ClientID client, Clock clock, uint32_t len) {
    auto by_client = parked_.find(client);
    if (by_client == parked_.end()) return;
    auto& waiting = by_client->second;
    auto first = waiting.lower_bound(clock);
    auto last = first;
    while (last != waiting.end() && last->first - clock < len) {
      for (const Taken& t : last->second) {
        woken_.push_back(t);
        --parked_count_;
      }
      ++last;
    }
    waiting.erase(first, last);
    if (waiting.empty()) parked_.erase(by_client);
  }

  // What is still parked becomes the rest, with each writer's blocks in clock order; every
  // writer it waits for is in `missing`.
  void collect_rest() {
    if (parked_.empty()) return;
    if (!rest_) rest_.emplace();
    for (auto& by_client : parked_) {
      missing_.set_min(by_client.first, store_end(blocks_, by_client.first));
      for (auto& by_clock : by_client.second) {
        for (const Taken& t : by_clock.second)
          rest_->blocks[queues_[t.queue].client].push_back(t.block);
      }
    }
    parked_.clear();
    parked_count_ = 0;
    for (auto& entry : rest_->blocks)
      make_contiguous(entry.second);
  }

  // An item that can never be placed as it stands: it is dropped. Unless told to skip such items,
  // integration stops there and everything not placed yet is dropped with it; the error is
  // returned to stop.
  std::optional<UpdateError> drop_invalid(ItemBlock* item, UpdateError error) {
    arena_.destroy(item);
    if (skip_invalid_) {
      if (!skipped_error_) skipped_error_ = std::move(error);
      return std::nullopt;
    }
    drop_all_remaining();
    return error;
  }

  void drop_all_remaining() {
    auto drop = [this](const BlockRef& ref) {
      if (ItemBlock* item = ref.item()) arena_.destroy(item);
    };
    if (forced_) drop(forced_->block);
    forced_.reset();
    for (size_t i = woken_next_; i < woken_.size(); ++i)
      drop(woken_[i].block);
    woken_.clear();
    woken_next_ = 0;
    for (const Waiting& w : stack_)
      drop(w.taken.block);
    stack_.clear();
    for (auto& by_client : parked_) {
      for (auto& by_clock : by_client.second) {
        for (const Taken& t : by_clock.second)
          drop(t.block);
      }
    }
    parked_.clear();
    parked_count_ = 0;
    for (Queue& q : queues_) {
      for (size_t i = q.pos; i < q.list->size(); ++i)
        drop((*q.list)[i]);
      q.pos = q.list->size();
    }
    // The rest's items live in the document's arena, like every other item of the update.
    if (rest_) {
      for (auto& entry : rest_->blocks) {
        for (const BlockRef& ref : entry.second)
          drop(ref);
      }
      rest_->blocks.clear();
    }
  }

  // The neighbours an item was written between, cut to end at its origin and to start at its
  // right origin, and its parent as a shared type when the update names one.
  std::optional<UpdateError> resolve(ItemBlock* item, ItemBlock** left, ItemBlock** right) {
    if (item->origin) {
      const ID origin = item->origin.value();
      if (ItemBlock* o = blocks_.find_item(origin)) {
        const uint32_t offset = origin.clock - o->id.clock;
        *left = offset + 1 < o->len ? isolate_slice(store_, o, 0, offset) : o;
      }
    }
    if (item->right_origin) {
      const ID ro = item->right_origin.value();
      // An item written without a concurrent neighbour still has its right origin right after
      // its origin, as in a document's own history loaded in clock order: the neighbour then
      // saves a search of the writer's whole list.
      ItemBlock* next = *left != nullptr ? (*left)->right : nullptr;
      const bool next_holds = next != nullptr && next->id.client == ro.client &&
                              ro.clock >= next->id.clock && ro.clock - next->id.clock < next->len;
      if (ItemBlock* o = next_holds ? next : blocks_.find_item(ro)) {
        const uint32_t offset = ro.clock - o->id.clock;
        *right = offset > 0 ? isolate_slice(store_, o, offset, o->len - 1) : o;
      }
    }
    switch (item->parent.kind()) {
      case ItemParent::Kind::None: {
        const ItemBlock* from = nullptr;
        if (*left != nullptr && !(*left)->parent.is_none()) {
          from = *left;
        } else if (*right != nullptr && !(*right)->parent.is_none()) {
          from = *right;
        }
        if (from != nullptr) {
          item->parent = from->parent;
          item->parent_sub = from->parent_sub;
        }
        break;
      }
      case ItemParent::Kind::Type:
        break;
      case ItemParent::Kind::RootName:
        item->parent = ItemParent::type(
            root_for_name(store_, item->parent.root_name_view(), TypeRef::Undefined));
        break;
      case ItemParent::Kind::Id: {
        const ID parent_id = item->parent.as_id();
        ItemBlock* holder = blocks_.find_item(parent_id);
        if (holder != nullptr && holder->content.is(ContentKind::Type)) {
          item->parent = ItemParent::type(holder->content.type());
        } else if (holder == nullptr || holder->content.is(ContentKind::Deleted)) {
          item->parent = ItemParent();
        } else {
          return UpdateError::invalid_parent(parent_id,
                                             static_cast<uint8_t>(holder->content.kind()));
        }
        break;
      }
    }
    return std::nullopt;
  }

  Transaction& txn_;
  DocStore& store_;
  BlockStore& blocks_;
  ItemArena& arena_;
  PendingBlocks& pending_;
  Update& update_;
  const bool skip_invalid_;

  // A peer's update names a writer or two: their queues are kept without an allocation.
  InlineVector<Queue, 2> queues_;
  size_t next_client_ = 0;
  size_t current_ = kNone;
  std::vector<Waiting> stack_;
  std::optional<Taken> forced_;
  // Blocks waiting for a clock, by the writer and clock they wait for.
  std::unordered_map<ClientID, std::map<Clock, std::vector<Taken>>, ClientIdHash> parked_;
  size_t parked_count_ = 0;
  std::vector<Taken> woken_;
  size_t woken_next_ = 0;
  // Made only when something waits: most updates place every block.
  std::optional<Update> rest_;
  StateVector missing_;
  std::optional<UpdateError> skipped_error_;
  ConflictScan scan_;
};

// The union of two optional delete sets.
std::optional<DeleteSet> unite(std::optional<DeleteSet> a, std::optional<DeleteSet> b) {
  if (!a) return b;
  if (b) merge_ranges(*a, std::move(*b));
  return a;
}

// Blocks to try again, as an update: each writer's in clock order, Skip ranges over the gaps.
Update as_update(std::vector<ItemBlock*>& items) {
  std::sort(items.begin(), items.end(), [](const ItemBlock* a, const ItemBlock* b) {
    return a->id.client != b->id.client ? a->id.client < b->id.client : a->id.clock < b->id.clock;
  });
  Update out;
  BlockList* list = nullptr;
  ClientID client = 0;
  for (ItemBlock* item : items) {
    if (list == nullptr || item->id.client != client) {
      client = item->id.client;
      list = &out.blocks[client];
    }
    if (!list->empty() && list->end_clock() < item->id.clock) {
      list->push_back(BlockRef::skip(list->end_clock(), item->id.clock - list->end_clock()));
    }
    list->push_back(BlockRef::item(item));
  }
  items.clear();
  return out;
}

// Blocks that could not be placed join those that wait in the document. Each waits for the first
// ID it names that the document lacks (`began` gives the store clock of its writer when the wait
// began, else `rest.missing` or the store clock now); one that lacks nothing is to be tried again
// (its first ID goes to `ready`).
void add_waiting(BlockStore& blocks, PendingBlocks& pending, Update& update,
                 const StateVector& missing, const std::unordered_map<ID, Clock>& began,
                 std::vector<ID>& ready) {
  for (auto& entry : update.blocks) {
    for (const BlockRef& ref : entry.second) {
      ItemBlock* item = ref.item();
      if (item == nullptr) continue;
      const std::optional<ID> needs = first_missing(blocks, *item);
      Clock since = 0;
      if (needs) {
        since = store_end(blocks, needs->client);
        if (missing.contains(needs->client)) since = std::min(since, missing.get(needs->client));
        if (auto it = began.find(item->id); it != began.end()) since = std::min(since, it->second);
      } else {
        ready.push_back(item->id);
      }
      pending.add(item, needs, since);
    }
    entry.second.clear();  // the items are the pending blocks' now
  }
  update.blocks.clear();
}

// The rest of an integration joins the waiting blocks. Where the two hold the same clocks (a
// peer sent again what waits), they are merged as updates are, so that the block met first in
// reading order stays; otherwise each block of the rest simply joins.
void park(DocStore& store, PendingUpdate rest, std::vector<ID>& ready) {
  BlockStore& blocks = store.blocks;
  PendingBlocks& pending = store.pending_update;
  std::unordered_map<ID, Clock> began;
  if (!pending.overlaps(rest.update)) {
    add_waiting(blocks, pending, rest.update, rest.missing, began, ready);
    return;
  }
  std::vector<Update> parts;
  parts.push_back(pending.take_all(&began));
  parts.push_back(std::move(rest.update));
  Update merged = merge_updates(std::move(parts));
  blocks.arena().absorb(std::move(merged.arena));
  add_waiting(blocks, pending, merged, rest.missing, began, ready);
}

// Deletions that found no content are kept, and those that wait for clocks in `changed` are
// applied again; `unapplied` (what a new update's delete set did not find) joins them. A kept
// range that no change reaches would find nothing again, so only the others are looked at.
void settle_deletions(Transaction& txn, const ClientRanges& changed,
                      std::optional<DeleteSet> unapplied) {
  DocStore& store = txn.store();
  std::optional<DeleteSet> kept = take(store.pending_delete_set);
  std::optional<DeleteSet> again;
  if (kept) {
    DeleteSet due;
    for (const auto& [client, ranges] : changed) {
      auto waiting = kept->find(client);
      if (waiting == kept->end()) continue;
      ClockRanges& list = waiting->second;
      for (const ClockRange& r : ranges) {
        auto first = std::partition_point(list.begin(), list.end(),
                                          [&r](const ClockRange& w) { return w.end <= r.start; });
        size_t i = static_cast<size_t>(first - list.begin());
        size_t j = i;
        while (j < list.size() && list[j].start < r.end) {
          add_range(due, client, list[j].start, list[j].end);
          ++j;
        }
        list.erase(i, j);
      }
      if (list.empty()) kept->erase(waiting);
    }
    if (kept->empty()) kept.reset();
    if (!due.empty()) again = apply_delete_set(txn, due);
  }
  store.pending_delete_set = unite(unite(std::move(unapplied), std::move(kept)), std::move(again));
}

}  // namespace

Result<IntegrateOutcome, UpdateError> integrate_update(Transaction& txn, Update& update) {
  return Integrator(txn, update, false).run();
}

Status<UpdateError> apply_update(Transaction& txn, Update update) {
  txn.mark_remote();
  DocStore& store = txn.store();
  BlockStore& blocks = store.blocks;
  PendingBlocks& pending = store.pending_update;
  take_items(blocks.arena(), update);
  cut_known_content(blocks, update);

  // With no block and no deletion waiting, what this update places concerns nothing that waits:
  // what it leaves waiting itself lacks content it did not place. So it is not noted (the common
  // case of a peer's keystroke arriving in order).
  const bool anything_waited = pending.has_value() || store.pending_delete_set.has_value();
  pending.set_noting(anything_waited);
  auto integrated = Integrator(txn, update, false).run();
  pending.set_noting(true);
  if (!integrated.ok()) return Err{std::move(integrated).error()};
  IntegrateOutcome outcome = std::move(integrated).value();

  // What this update could not place waits with the rest. Content that arrived since the waiting
  // blocks were last looked at (placed by this update, or typed here) replaces their copies of
  // it (a writer never uses a clock twice), and what waits for it is taken up.
  std::vector<ID> ready;
  if (outcome.rest) park(store, std::move(*outcome.rest), ready);
  ClientRanges changed;
  if (anything_waited) {
    changed = pending.take_changes(blocks, store.client_id);
  } else {
    pending.skip_changes(blocks, store.client_id);
  }
  for (const auto& [client, ranges] : changed) {
    for (const ClockRange& r : ranges)
      pending.cut_out(blocks.arena(), client, r.start, r.end, ready);
  }
  std::vector<ItemBlock*> retry;
  for (const ID& id : ready)
    pending.take(id, retry);
  for (const auto& [client, ranges] : changed) {
    for (const ClockRange& r : ranges)
      pending.take_waiting_for(client, r.start, r.end, retry);
  }
  settle_deletions(txn, changed, std::move(outcome.unapplied));

  // Blocks taken up are placed as far as they can be now; placing them may take up more. What
  // still lacks something waits again. A block that can never be placed is dropped alone, and the
  // first such failure is the result.
  std::optional<UpdateError> first_error;
  ClientRanges retried;
  while (!retry.empty()) {
    Update again = as_update(retry);
    Integrator integrator(txn, again, true);
    auto placed = integrator.run();
    if (!first_error) first_error = integrator.skipped_error();
    if (placed.ok() && placed->rest) {
      ready.clear();
      park(store, std::move(*placed->rest), ready);
      for (const ID& id : ready)
        pending.take(id, retry);
    }
    changed = pending.take_changes(blocks, store.client_id);
    for (const auto& [client, ranges] : changed) {
      for (const ClockRange& r : ranges) {
        pending.take_waiting_for(client, r.start, r.end, retry);
        add_range(retried, client, r.start, r.end);
      }
    }
  }
  if (!retried.empty()) settle_deletions(txn, retried, std::nullopt);
  if (first_error) return Err{std::move(*first_error)};
  return Unit{};
}

Status<UpdateError> apply_update(Transaction& txn, Update update, size_t max_subdocuments) {
  const DocStore& store = txn.store();
  size_t subdocs = store.subdocs.size();
  auto count = [&subdocs](const Update& u, const BlockStore* known) {
    for (const auto& entry : u.blocks) {
      for (const BlockRef& ref : entry.second) {
        const ItemBlock* item = ref.item();
        if (item == nullptr || !item->content.is(ContentKind::Doc)) continue;
        if (known == nullptr || !present(*known, item->id)) ++subdocs;
      }
    }
  };
  if (store.pending_update) count(store.pending_update->update, nullptr);
  count(update, &store.blocks);
  if (subdocs > max_subdocuments) return Err{UpdateError::too_many_subdocuments(max_subdocuments)};
  return apply_update(txn, std::move(update));
}

std::optional<DeleteSet> apply_delete_set(Transaction& txn, const DeleteSet& delete_set) {
  DocStore& store = txn.store();
  DeleteSet unapplied;
  for (const auto& entry : delete_set) {
    const ClientID client = entry.first;
    // Ranges as read from the wire may come in any order.
    DeleteSet one;
    one[client] = entry.second;
    normalise_ranges(one);
    BlockList* list = store.blocks.list(client);
    for (const ClockRange& r : one[client]) {
      if (list == nullptr || list->empty() || r.start >= list->end_clock()) {
        add_range(unapplied, client, r.start, r.end);
        continue;
      }
      if (list->end_clock() < r.end) add_range(unapplied, client, list->end_clock(), r.end);
      auto found = find_block_index(*list, r.start);
      if (!found) continue;
      size_t i = *found;
      if (ItemBlock* item = (*list)[i].item();
          item != nullptr && !item->is_deleted() && item->id.clock < r.start) {
        ItemBlock* right = cut_store_item(store, *list, i, item, r.start - item->id.clock);
        txn.merge_candidates.push_back(right->id);
        ++i;
      }
      for (; i < list->size() && (*list)[i].clock() < r.end; ++i) {
        const BlockRef ref = (*list)[i];
        if (ref.is_skip()) {
          add_range(unapplied, client, std::max(ref.clock(), r.start), std::min(ref.end(), r.end));
          continue;
        }
        ItemBlock* item = ref.item();
        if (item == nullptr || item->is_deleted()) continue;
        if (item->end() > r.end) {
          ItemBlock* right = cut_store_item(store, *list, i, item, r.end - item->id.clock);
          txn.merge_candidates.push_back(right->id);
        }
        delete_item(txn, item);
      }
    }
  }
  if (unapplied.empty()) return std::nullopt;
  return unapplied;
}

}  // namespace crdt
