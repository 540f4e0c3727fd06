/*
 * Places blocks in a writer's clock-ordered list, finds them by ID and walks the parts that given
 * clock ranges cover. Clocks not received are recorded twice, as Skip blocks in the lists and as
 * ranges in `holes`; put_block and put_hole keep the two in step, because is_missing and
 * current_state_vector rely on `holes` alone to see a gap. CoveredBlocks holds references to its
 * ranges and store, so both must outlive the walk.
 */
#include "crdt/internal/block_store.h"

#include <algorithm>
#include <cassert>

namespace crdt {

BlockStore::~BlockStore() {
  // A BlockList does not destroy its items, so it happens here, while arena_ still exists: members
  // go only after this body.
  for (auto& entry : lists_)
    destroy_items(arena_, entry.second);
}

BlockList& BlockStore::add_list(ClientID client) {
  // An unordered_map keeps its elements in place when it rehashes, so this pointer can be stored
  // in by_client_.
  BlockList* list = &lists_[client];
  if (hashed_) return *list;
  // Reached by the 1025th writer. Its list is already in lists_, so it needs no array entry.
  if (by_client_.size() == kSortedClients) {
    hashed_ = true;
    by_client_ = {};
    return *list;
  }
  auto at = std::lower_bound(
      by_client_.begin(), by_client_.end(), client,
      [](const std::pair<ClientID, BlockList*>& e, ClientID c) { return e.first < c; });
  by_client_.insert(at, std::make_pair(client, list));
  return *list;
}

BlockRef* BlockStore::find(const ID& id) {
  BlockList* blocks = list(id.client);
  if (blocks == nullptr) return nullptr;
  auto index = find_block_index(*blocks, id.clock);
  return index ? &(*blocks)[*index] : nullptr;
}

const BlockRef* BlockStore::find(const ID& id) const {
  return const_cast<BlockStore*>(this)->find(id);
}

ItemBlock* BlockStore::find_item(const ID& id) {
  BlockRef* ref = find(id);
  return ref == nullptr ? nullptr : ref->item();
}

const ItemBlock* BlockStore::find_item(const ID& id) const {
  const BlockRef* ref = find(id);
  return ref == nullptr ? nullptr : ref->item();
}

StateVector current_state_vector(const BlockStore& store) {
  StateVector state;
  for (const auto& [client, blocks] : store.lists())
    state.set(client, blocks.end_clock());
  // Overwrites the list end set above: a list covering clocks 0 to 9 with a hole over 4 to 6
  // yields 4, not 10.
  for (const auto& [client, ranges] : store.holes) {
    if (!ranges.empty()) state.set(client, ranges.front().start);
  }
  return state;
}

bool is_missing(const BlockStore& store, const ID& id) {
  const BlockList* blocks = store.list(id.client);
  if (blocks == nullptr || blocks->empty() || id.clock >= blocks->end_clock()) return true;
  // Skip blocks lie below the list's end, so the check above lets their clocks through. GC ranges
  // count as held.
  return ranges_contain(store.holes, id);
}

namespace {

// Removes [start, end) from the writer's holes; a writer without holes leaves the map.
void fill_hole(ClientRanges& holes, ClientID client, Clock start, Clock end) {
  auto it = holes.find(client);
  if (it == holes.end()) return;
  ClockRanges& list = it->second;
  ClockRanges kept;
  for (const ClockRange& r : list) {
    if (r.end <= start || r.start >= end) {
      kept.push_back(r);
      continue;
    }
    // Both ends can survive: removing [8, 12) from [5, 20) keeps [5, 8) and [12, 20).
    if (r.start < start) kept.push_back(ClockRange{r.start, start});
    if (end < r.end) kept.push_back(ClockRange{end, r.end});
  }
  if (kept.empty()) {
    holes.erase(it);
  } else {
    list = std::move(kept);
  }
}

}  // namespace

void put_block(BlockStore& store, ClientID client, BlockRef block) {
  BlockList& blocks = store.client_blocks_mut(client);
  const Clock k = block.clock();
  if (blocks.empty() || blocks.end_clock() == k) {
    assert(!blocks.empty() || k == 0);
    blocks.push_back(block);
    return;
  }
  auto index = find_block_index(blocks, k);
  assert(index && blocks[*index].is_skip() && "a block inside a list must fill a Skip block");
  // With assertions compiled out, a block that does not fit inside one Skip block returns here,
  // before the list or the holes change.
  if (!index || !blocks[*index].is_skip() || block.end() > blocks[*index].end()) return;
  // Both bounds are read before the slot is overwritten. A block over [8, 12) in Skip [5, 20)
  // leaves Skip [5, 8), the block and Skip [12, 20).
  const Clock s = blocks[*index].clock();
  const Clock t = blocks[*index].end();
  const Clock end = block.end();
  size_t at = *index;
  if (s < k) {
    blocks[at] = BlockRef::skip(s, k - s);
    blocks.insert(++at, block);
  } else {
    blocks[at] = block;
  }
  if (end < t) blocks.insert(at + 1, BlockRef::skip(end, t - end));
  fill_hole(store.holes, client, k, end);
}

void put_hole(BlockStore& store, ClientID client, Clock clock, uint32_t len) {
  // The range stays recorded because put_block leaves `holes` alone when it appends, so `clock`
  // must be the end of the writer's list (0 for a new one).
  add_range(store.holes, client, clock, clock + len);
  put_block(store, client, BlockRef::skip(clock, len));
}

// ---- covered_blocks

CoveredBlocks::CoveredBlocks(const ClientRanges& ranges, const BlockStore& store)
    : ranges_(ranges), store_(store), client_(ranges.begin()) {}

bool CoveredBlocks::start_range() {
  // Finds the next range that covers something, moving on to later writers as needed.
  while (client_ != ranges_.end()) {
    if (list_ == nullptr) {
      list_ = store_.list(client_->first);
      range_index_ = 0;
      if (list_ == nullptr || list_->empty()) {
        ++client_;
        list_ = nullptr;
        continue;
      }
    }
    const ClockRanges& ranges = client_->second;
    while (range_index_ < ranges.size()) {
      // The index advances before any check, so the next call resumes with the following range of
      // the same writer.
      const ClockRange r = ranges[range_index_++];
      if (r.empty() || r.start >= list_->end_clock()) continue;
      auto index = find_block_index(*list_, r.start);
      if (!index) continue;
      at_ = r.start;
      range_end_ = r.end;
      index_hint_ = *index;
      in_range_ = true;
      return true;
    }
    ++client_;
    list_ = nullptr;
  }
  return false;
}

bool CoveredBlocks::next(BlockPiece* piece) {
  for (;;) {
    if (!in_range_ && !start_range()) return false;
    // The block after the one given last is usually the one holding `at_`; when the caller cut
    // blocks meanwhile, the list is searched again.
    size_t index = index_hint_;
    // The hint goes stale after a cut: if [0, 10) is split at 3, the old index + 1 now holds [3,
    // 10) while `at_` is 10, so the clock is searched. Testing the start first keeps the
    // subtraction from wrapping.
    if (index >= list_->size() || (*list_)[index].clock() > at_ ||
        at_ - (*list_)[index].clock() >= (*list_)[index].len()) {
      auto found = find_block_index(*list_, at_);
      if (!found) {
        in_range_ = false;
        continue;
      }
      index = *found;
    }
    const BlockRef& ref = (*list_)[index];
    const Clock block_end = ref.end();
    const Clock stop = std::min(range_end_, block_end);
    *piece = BlockPiece{ref.kind(), client_->first, at_, stop - at_, ref.item()};
    // A range reaching past the list's last block ends with that block.
    if (block_end < range_end_ && index + 1 < list_->size()) {
      at_ = block_end;
      index_hint_ = index + 1;
    } else {
      in_range_ = false;
    }
    return true;
  }
}

}  // namespace crdt
