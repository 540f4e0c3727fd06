#include "crdt/merge_updates.h"

#include <algorithm>
#include <cassert>
#include <unordered_map>
#include <utility>

namespace crdt {

namespace {

// Yields one update's blocks, writer after writer from the highest ClientID down, each writer's
// blocks in clock order, passing over Skip ranges. Its current block may be replaced by a cut
// piece of itself.
class BlockReader {
 public:
  BlockReader(Update& update, size_t index) : index_(index) {
    clients_.reserve(update.blocks.size());
    for (auto& entry : update.blocks)
      clients_.emplace_back(entry.first, &entry.second);
    std::sort(clients_.begin(), clients_.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    settle();
  }

  bool has() const { return has_; }
  ClientID client() const { return client_; }
  // Its place in the list of updates.
  size_t index() const { return index_; }
  // The last step at which it was the first reader (0: never).
  uint64_t first_at = 0;
  const BlockRef& current() const { return current_; }
  void replace_current(BlockRef ref) { current_ = ref; }
  void advance() {
    ++block_;
    settle();
  }

 private:
  void settle() {
    while (client_index_ < clients_.size()) {
      const BlockList& list = *clients_[client_index_].second;
      while (block_ < list.size() && list[block_].is_skip())
        ++block_;
      if (block_ < list.size()) {
        has_ = true;
        client_ = clients_[client_index_].first;
        current_ = list[block_];
        return;
      }
      ++client_index_;
      block_ = 0;
    }
    has_ = false;
  }

  std::vector<std::pair<ClientID, const BlockList*>> clients_;
  size_t index_;
  size_t client_index_ = 0;
  size_t block_ = 0;
  bool has_ = false;
  ClientID client_ = 0;
  BlockRef current_ = BlockRef::skip(0, 0);
};

// Whether reader a's block goes before reader b's. Not a strict weak ordering: a GC range and an
// item at the same clock each go before the other, so the outcome depends on the sort below,
// which is why it never goes to a library sort. That happens only where an item of one update and
// a GC range of another overlap (readers yield no Skip ranges); without such overlaps the
// readers' order is the same as the heap's below.
bool goes_first(const BlockReader* a, const BlockReader* b) {
  if (a->client() != b->client()) return a->client() > b->client();
  const BlockRef& x = a->current();
  const BlockRef& y = b->current();
  if (x.clock() != y.clock()) return x.clock() < y.clock();
  if (x.kind() == y.kind()) return false;
  return !x.is_skip();
}

// Few readers: insertion sort, where a reader moves in front of those it goes first of (so of
// two readers that each go first, the later one moves ahead).
void insertion_sort(std::vector<BlockReader*>& v) {
  for (size_t i = 1; i < v.size(); ++i) {
    if (!goes_first(v[i], v[i - 1])) continue;
    BlockReader* moving = v[i];
    size_t j = i;
    while (j > 0 && goes_first(moving, v[j - 1])) {
      v[j] = v[j - 1];
      --j;
    }
    v[j] = moving;
  }
}

// Many readers: a stable top-down merge sort; the right run's element goes first only when it
// goes first of the left run's.
void merge_sort(std::vector<BlockReader*>& v, std::vector<BlockReader*>& scratch, size_t lo,
                size_t hi) {
  if (hi - lo < 2) return;
  const size_t mid = lo + (hi - lo) / 2;
  merge_sort(v, scratch, lo, mid);
  merge_sort(v, scratch, mid, hi);
  scratch.assign(v.begin() + static_cast<std::ptrdiff_t>(lo),
                 v.begin() + static_cast<std::ptrdiff_t>(mid));
  size_t i = 0, j = mid, k = lo;
  while (i < scratch.size() && j < hi) {
    if (goes_first(v[j], scratch[i])) {
      v[k++] = v[j++];
    } else {
      v[k++] = scratch[i++];
    }
  }
  while (i < scratch.size())
    v[k++] = scratch[i++];
}

constexpr size_t kInsertionSortLimit = 20;

void sort_readers(std::vector<BlockReader*>& readers, std::vector<BlockReader*>& scratch) {
  if (readers.size() <= kInsertionSortLimit) {
    insertion_sort(readers);
  } else {
    merge_sort(readers, scratch, 0, readers.size());
  }
}

// The block from `offset` clock units on; the part before is dropped.
BlockRef cut_front(ItemArena& arena, const BlockRef& block, uint32_t offset) {
  ItemBlock* item = block.item();
  if (item == nullptr)
    return BlockRef::range(block.kind(), block.clock() + offset, block.len() - offset);
  ItemBlock* right = split_item(arena, item, offset, OffsetKind::Utf16);
  right->left = nullptr;
  // With an origin now, its parent and key are no longer on the wire: the piece is what reading
  // its own record gives, and integration takes both from its left neighbour.
  right->parent = ItemParent();
  right->parent_sub = SharedText();
  arena.destroy(item);
  return BlockRef::item(right);
}

// The readers with a block, the first reader on top: the highest client, then the lowest clock,
// then the reader that was first most recently, then the one earliest in the list. Sorting the
// readers again before every step, with stable sorts, orders them the same way as long as the
// order of blocks is strict: the reader that was first stood at the front of the list sorted, and
// readers whose blocks tie keep their order. Each step costs a logarithm of the readers instead
// of a sort of all of them.
class ReaderHeap {
 public:
  explicit ReaderHeap(std::vector<BlockReader>& storage) {
    heap_.reserve(storage.size());
    for (BlockReader& r : storage) {
      if (r.has()) heap_.push_back(&r);
    }
    for (size_t i = heap_.size() / 2; i-- > 0;)
      sift_down(i);
  }

  bool empty() const { return heap_.empty(); }
  BlockReader& top() const { return *heap_.front(); }
  // The top reader's block changed, or it has none left.
  void top_changed() {
    if (!heap_.front()->has()) {
      heap_.front() = heap_.back();
      heap_.pop_back();
      if (heap_.empty()) return;
    }
    sift_down(0);
  }

 private:
  static bool before(const BlockReader* a, const BlockReader* b) {
    if (a->client() != b->client()) return a->client() > b->client();
    if (a->current().clock() != b->current().clock()) {
      return a->current().clock() < b->current().clock();
    }
    if (a->first_at != b->first_at) return a->first_at > b->first_at;
    return a->index() < b->index();
  }

  void sift_down(size_t i) {
    BlockReader* moving = heap_[i];
    const size_t n = heap_.size();
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && before(heap_[child + 1], heap_[child])) ++child;
      if (!before(heap_[child], moving)) break;
      heap_[i] = heap_[child];
      i = child;
    }
    heap_[i] = moving;
  }

  std::vector<BlockReader*> heap_;
};

class Merger {
 public:
  explicit Merger(Update& out) : out_(out) {}

  void run(std::vector<BlockReader>& storage, bool items_meet_gc_ranges) {
    if (items_meet_gc_ranges) {
      run_sorted(storage);
    } else {
      run_heap(storage);
    }
    if (held_) write_held();
  }

 private:
  // The readers sorted again before every step: the order the heap cannot give when blocks tie
  // both ways.
  void run_sorted(std::vector<BlockReader>& storage) {
    std::vector<BlockReader*> readers;
    readers.reserve(storage.size());
    for (BlockReader& r : storage)
      readers.push_back(&r);
    std::vector<BlockReader*> scratch;
    for (;;) {
      readers.erase(std::remove_if(readers.begin(), readers.end(),
                                   [](const BlockReader* r) { return !r->has(); }),
                    readers.end());
      if (readers.empty()) break;
      sort_readers(readers, scratch);
      step(*readers.front());
    }
  }

  void run_heap(std::vector<BlockReader>& storage) {
    ReaderHeap heap(storage);
    uint64_t steps = 0;
    while (!heap.empty()) {
      BlockReader& r = heap.top();
      step(r);
      r.first_at = ++steps;
      heap.top_changed();
    }
  }

  // One step with the first reader.
  void step(BlockReader& r) {
    const ClientID c = r.client();
    if (!held_) {
      hold(c, r.current());
      r.advance();
    } else if (!step_with_held(r, c)) {
      return;
    }
    // Blocks that continue the held one exactly are taken on at once.
    while (r.has() && r.client() == c && r.current().clock() == held_block_.end()) {
      write_held();
      hold(c, r.current());
      r.advance();
    }
  }

  // One step with a held block; false when the readers must be sorted again first.
  bool step_with_held(BlockReader& r, ClientID c) {
    // What the held block covers already is dropped.
    bool moved = false;
    while (r.has() && r.client() >= held_client_ && r.current().end() <= held_block_.end()) {
      drop(r.current());
      r.advance();
      moved = true;
    }
    if (!r.has() || r.client() != c || (moved && r.current().clock() > held_block_.end())) {
      return false;
    }
    BlockRef curr = r.current();
    if (held_client_ != c) {
      write_held();
      hold(c, curr);
      r.advance();
      return true;
    }
    if (held_block_.end() < curr.clock()) {
      // A gap: nobody holds those clocks. (A held Skip range never lives into a later step: it is
      // written as soon as the block after it is taken, so only the second case occurs.)
      if (held_block_.is_skip()) {
        held_block_.set_range_len(curr.clock() - held_block_.clock());
      } else {
        write_held();
        hold(c, BlockRef::skip(held_block_.end(), curr.clock() - held_block_.end()));
      }
      return true;
    }
    const uint32_t d = held_block_.end() - curr.clock();
    if (d > 0) {
      if (held_block_.is_skip()) {
        if (d >= held_block_.len()) {
          held_ = false;  // nothing of the Skip range is left
          hold(c, curr);
          r.advance();
          return true;
        }
        held_block_.set_range_len(held_block_.len() - d);
      } else {
        curr = cut_front(out_.arena, curr, d);
        r.replace_current(curr);
      }
    }
    const bool same_range_kind =
        !curr.is_item() && !held_block_.is_item() && curr.kind() == held_block_.kind();
    if (same_range_kind) {
      held_block_.set_range_len(held_block_.len() + curr.len());
      return true;  // the reader stays: its block is dropped as covered next time
    }
    write_held();
    hold(c, curr);
    r.advance();
    return true;
  }

  void hold(ClientID client, BlockRef block) {
    held_ = true;
    held_client_ = client;
    held_block_ = block;
  }
  void write_held() {
    out_.blocks[held_client_].push_back(held_block_);
    held_ = false;
  }
  void drop(const BlockRef& block) {
    if (ItemBlock* item = block.item()) out_.arena.destroy(item);
  }

  Update& out_;
  bool held_ = false;
  ClientID held_client_ = 0;
  BlockRef held_block_ = BlockRef::skip(0, 0);
};

// Whether an item of one update and a GC range of another hold a clock of the same writer.
bool items_meet_gc_ranges(const std::vector<Update>& updates) {
  struct Range {
    Clock start;
    Clock end;
    bool gc;
  };
  std::unordered_map<ClientID, std::vector<Range>, ClientIdHash> by_client;
  bool any_gc = false;
  for (const Update& u : updates) {
    for (const auto& entry : u.blocks) {
      for (const BlockRef& ref : entry.second) {
        any_gc = any_gc || ref.is_gc();
      }
    }
  }
  if (!any_gc) return false;
  for (const Update& u : updates) {
    for (const auto& entry : u.blocks) {
      std::vector<Range>& ranges = by_client[entry.first];
      for (const BlockRef& ref : entry.second) {
        if (!ref.is_skip()) ranges.push_back(Range{ref.clock(), ref.end(), ref.is_gc()});
      }
    }
  }
  for (auto& entry : by_client) {
    std::vector<Range>& ranges = entry.second;
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.start < b.start; });
    // One update's blocks never overlap each other, so any overlap is between two updates.
    Clock items_end = 0;
    Clock gc_end = 0;
    for (const Range& r : ranges) {
      if (r.start < (r.gc ? items_end : gc_end)) return true;
      Clock& end = r.gc ? gc_end : items_end;
      end = std::max(end, r.end);
    }
  }
  return false;
}

// The union of every update's delete set, each writer's ranges brought into normal form once.
void unite_delete_sets(DeleteSet& into, std::vector<Update>& updates) {
  for (Update& u : updates) {
    for (auto& [client, list] : u.delete_set) {
      auto [it, inserted] = into.try_emplace(client);
      ClockRanges& mine = it->second;
      if (mine.empty()) {
        mine = std::move(list);
      } else {
        for (const ClockRange& r : list)
          mine.push_back(r);
      }
    }
    u.delete_set.clear();
  }
  normalise_ranges(into);
}

}  // namespace

Update merge_updates(std::vector<Update> updates) {
  Update out;
  for (Update& u : updates)
    out.arena.absorb(std::move(u.arena));
  unite_delete_sets(out.delete_set, updates);
  const bool tied_both_ways = items_meet_gc_ranges(updates);
  std::vector<BlockReader> readers;
  readers.reserve(updates.size());
  for (size_t i = 0; i < updates.size(); ++i) {
    if (!updates[i].blocks.empty()) readers.emplace_back(updates[i], readers.size());
  }
  Merger(out).run(readers, tied_both_ways);
  // Every block was moved into `out` or destroyed through its arena: the inputs only let go.
  for (Update& u : updates)
    u.blocks.clear();
  return out;
}

}  // namespace crdt
