/*
 * Indexes waiting items twice: items_ by their own clocks, waiting_ by the clock they wait for.
 * Taking a single block out edits items_ and may leave its entry in waiting_, so view and
 * take_waiting_for look the block up again before using an entry. The combined update is built on
 * demand and discarded when the blocks change. Separately, ranges that became present are gathered
 * for take_changes, which also finds what the document's own writer appended.
 */
#include "crdt/internal/pending.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace crdt {

PendingBlocks::~PendingBlocks() {
  // The document destroys the items (destroy_all) before its arena goes.
  assert(count_ == 0);
  forget_view();
}

void PendingBlocks::forget_view() const {
  if (!view_) return;
  // The view's lists refer to the waiting items; they are not its to destroy.
  for (auto& entry : view_->update.blocks)
    entry.second.clear();
  view_.reset();
}

const PendingUpdate& PendingBlocks::view() const {
  assert(has_value());
  if (view_) return *view_;
  view_.emplace();
  PendingUpdate& view = *view_;
  for (const auto& [client, by_clock] : items_) {
    if (by_clock.empty()) continue;
    BlockList& list = view.update.blocks[client];
    for (const auto& [clock, item] : by_clock) {
      // Blocks [0, 5) and [8, 10) get a Skip of length 3 at clock 5 between them. Nothing is put
      // before the first block, whatever its clock.
      if (!list.empty() && list.end_clock() < clock) {
        list.push_back(BlockRef::skip(list.end_clock(), clock - list.end_clock()));
      }
      list.push_back(BlockRef::item(item));
    }
  }
  // Per writer waited for, the smallest store clock among the blocks that still wait for it.
  for (const auto& [client, by_clock] : waiting_) {
    for (const auto& entry : by_clock) {
      const Waiting& w = entry.second;
      auto list = items_.find(w.item.client);
      // An entry whose block has left must not count, or `missing` could name a writer that nobody
      // waits for.
      if (list == items_.end() || list->second.count(w.item.clock) == 0) continue;
      view.missing.set_min(client, w.store_clock);
    }
  }
  return view;
}

bool PendingBlocks::overlaps(const Update& update) const {
  for (const auto& [client, list] : update.blocks) {
    auto mine = items_.find(client);
    if (mine == items_.end() || mine->second.empty()) continue;
    const ByClock& by_clock = mine->second;
    for (const BlockRef& ref : list) {
      if (ref.is_skip()) continue;
      // The waiting block starting last at or before the end of this one.
      auto after = by_clock.lower_bound(ref.end());
      // Waiting blocks do not overlap, so the last one starting before the end of `ref` also
      // reaches furthest, and checking it alone is enough. With [0, 4) and [6, 9) waiting, a block
      // [4, 6) overlaps neither.
      if (after == by_clock.begin()) continue;
      const ItemBlock* item = std::prev(after)->second;
      if (item->end() > ref.clock()) return true;
    }
  }
  return false;
}

void PendingBlocks::add(ItemBlock* item, const std::optional<ID>& needs, Clock store_clock) {
  forget_view();
  items_[item->id.client].emplace(item->id.clock, item);
  if (needs) waiting_[needs->client].emplace(needs->clock, Waiting{item->id, store_clock});
  ++count_;
}

// The item itself is not destroyed: callers take its pointer first and hand it on. The writer's
// map may be erased here, so no iterator into it may be used afterwards.
void PendingBlocks::remove_item(ClientID client, ByClock::iterator it) {
  auto list = items_.find(client);
  list->second.erase(it);
  if (list->second.empty()) items_.erase(list);
  --count_;
}

Update PendingBlocks::take_all(std::unordered_map<ID, Clock>* began) {
  Update out;
  if (!has_value()) return out;
  // Wait clocks are read before waiting_ is cleared below. A block added without a need has no
  // entry here and so adds nothing to `began`.
  for (const auto& entry : waiting_) {
    for (const auto& wait : entry.second) {
      auto [it, inserted] = began->try_emplace(wait.second.item, wait.second.store_clock);
      if (!inserted) it->second = std::min(it->second, wait.second.store_clock);
    }
  }
  view();
  out = std::move(view_->update);
  // The lists were moved into `out`, which now refers to the items, so the view is simply dropped
  // and needs no forget_view.
  view_.reset();
  items_.clear();
  waiting_.clear();
  count_ = 0;
  return out;
}

void PendingBlocks::take_waiting_for(ClientID client, Clock start, Clock end,
                                     std::vector<ItemBlock*>& out) {
  auto by_client = waiting_.find(client);
  if (by_client == waiting_.end()) return;
  auto& waits = by_client->second;
  auto first = waits.lower_bound(start);
  auto last = first;
  const size_t before = out.size();
  for (; last != waits.end() && last->first < end; ++last) {
    const ID& id = last->second.item;
    auto list = items_.find(id.client);
    if (list == items_.end()) continue;
    auto it = list->second.find(id.clock);
    if (it == list->second.end()) continue;
    out.push_back(it->second);
    forget_view();
    remove_item(id.client, it);
  }
  // Entries go whether or not their block was still waiting, since their clock has now been dealt
  // with. The loop's removals touch only items_, so `first` and `last` are still valid.
  waits.erase(first, last);
  if (waits.empty()) waiting_.erase(by_client);
  // Without waiting blocks, leftover entries are useless. This comes last because `waits` and
  // `by_client` point into waiting_.
  if (count_ == 0) waiting_.clear();
  // Blocks were found in the order of the clocks they waited for, so they are sorted by their own.
  // Only the part appended by this call is sorted; what the caller already had in `out` keeps its
  // order.
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(before), out.end(),
            [](const ItemBlock* a, const ItemBlock* b) {
              return a->id.client != b->id.client ? a->id.client < b->id.client
                                                  : a->id.clock < b->id.clock;
            });
}

namespace {

// Cuts a waiting item `offset` units in and returns the right part. As on the wire, the part
// names the unit before it as its origin and takes its parent and key from that neighbour.
ItemBlock* cut_waiting(ItemArena& arena, ItemBlock* item, uint32_t offset) {
  ItemBlock* right = split_item(arena, item, offset, OffsetKind::Utf16);
  // Waiting items belong to no list, so the two parts must not stay linked to each other.
  item->right = nullptr;
  right->left = nullptr;
  right->parent = ItemParent();
  right->parent_sub = SharedText();
  return right;
}

}  // namespace

void PendingBlocks::cut_out(ItemArena& arena, ClientID client, Clock start, Clock end,
                            std::vector<ID>& cut) {
  auto list = items_.find(client);
  if (list == items_.end()) return;
  ByClock& by_clock = list->second;
  auto it = by_clock.lower_bound(start);
  // A block that starts before the range but reaches into it is found one step back.
  if (it != by_clock.begin() && std::prev(it)->second->end() > start) --it;
  while (it != by_clock.end() && it->first < end) {
    ItemBlock* item = it->second;
    forget_view();
    if (item->id.clock < start) {
      // The part before the range keeps waiting as it was.
      item = cut_waiting(arena, item, start - item->id.clock);
      ++it;
    } else {
      it = by_clock.erase(it);
      --count_;
    }
    if (item->end() > end) {
      ItemBlock* rest = cut_waiting(arena, item, end - item->id.clock);
      it = by_clock.emplace_hint(it, end, rest);
      ++count_;
      cut.push_back(rest->id);
    }
    arena.destroy(item);
  }
  if (by_clock.empty()) items_.erase(list);
}

void PendingBlocks::take(const ID& id, std::vector<ItemBlock*>& out) {
  auto list = items_.find(id.client);
  if (list == items_.end()) return;
  auto it = list->second.find(id.clock);
  if (it == list->second.end()) return;
  forget_view();
  out.push_back(it->second);
  remove_item(id.client, it);
  if (count_ == 0) waiting_.clear();
}

void PendingBlocks::destroy_all(ItemArena& arena) {
  // The view goes first because its lists point at the items about to be destroyed.
  forget_view();
  for (auto& entry : items_) {
    for (auto& item : entry.second)
      arena.destroy(item.second);
  }
  items_.clear();
  waiting_.clear();
  count_ = 0;
}

std::pair<Clock, Clock> PendingBlocks::advance_own_end(const BlockStore& store, ClientID own) {
  const BlockList* list = store.list(own);
  const Clock end = list == nullptr ? 0 : list->end_clock();
  // On the first check, or when the own writer has changed, the whole list counts as new.
  // Otherwise a remembered end of 10 and a present end of 14 give [10, 14), and the minimum keeps
  // the start from passing the end.
  const Clock from = own_end_ && own_end_->first == own ? std::min(own_end_->second, end) : 0;
  own_end_ = std::make_pair(own, end);
  return {from, end};
}

void PendingBlocks::skip_changes(const BlockStore& store, ClientID own) {
  // The end moves on even though nothing waits, so that a later take_changes does not report this
  // content.
  advance_own_end(store, own);
  changes_.clear();
}

ClientRanges PendingBlocks::take_changes(const BlockStore& store, ClientID own) {
  const auto [from, end] = advance_own_end(store, own);
  if (from < end) {
    // The writer's own content is appended at the end of its list; what lies in its holes (a
    // peer's doing) is not there.
    Clock at = from;
    auto holes = store.holes.find(own);
    if (holes != store.holes.end()) {
      // From 10 to 20 with a hole [12, 15), the ranges [10, 12) and [15, 20) are added. The breaks
      // rely on holes in ascending order.
      for (const ClockRange& hole : holes->second) {
        if (hole.end <= at) continue;
        if (hole.start >= end) break;
        if (hole.start > at) add_range(changes_, own, at, hole.start);
        at = std::max(at, hole.end);
      }
    }
    if (at < end) add_range(changes_, own, at, end);
  }
  ClientRanges out = std::move(changes_);
  // A moved-from container has no guaranteed contents, so it is emptied explicitly for the next
  // round.
  changes_.clear();
  return out;
}

}  // namespace crdt
