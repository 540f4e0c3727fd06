// merge_updates as the engine first did it, kept as the reference that the engine's own must
// match byte for byte: before every step the readers are sorted again (insertion sort below 21
// readers, a stable merge sort from 21 on) and the first one's block is taken. Its cost grows
// with the number of readers times the number of blocks, so only tests and the differential fuzz
// target run it, on small inputs.
#pragma once

#include <algorithm>
#include <cassert>
#include <utility>
#include <vector>

#include "crdt/update.h"

namespace crdt::testkit {

namespace reference_detail {

// Yields one update's blocks, writer after writer from the highest ClientID down, each writer's
// blocks in clock order, passing over Skip ranges. Its current block may be replaced by a cut
// piece of itself.
class BlockReader {
 public:
  explicit BlockReader(Update& update) {
    clients_.reserve(update.blocks.size());
    for (auto& entry : update.blocks)
      clients_.emplace_back(entry.first, &entry.second);
    std::sort(clients_.begin(), clients_.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    settle();
  }

  bool has() const { return has_; }
  ClientID client() const { return client_; }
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
  size_t client_index_ = 0;
  size_t block_ = 0;
  bool has_ = false;
  ClientID client_ = 0;
  BlockRef current_ = BlockRef::skip(0, 0);
};

// Whether reader a's block goes before reader b's. Not a strict weak ordering: a GC range and an
// item at the same clock each go before the other, so the outcome depends on the sort below,
// which is why it never goes to a library sort.
inline bool goes_first(const BlockReader* a, const BlockReader* b) {
  if (a->client() != b->client()) return a->client() > b->client();
  const BlockRef& x = a->current();
  const BlockRef& y = b->current();
  if (x.clock() != y.clock()) return x.clock() < y.clock();
  if (x.kind() == y.kind()) return false;
  return !x.is_skip();
}

// Few readers: insertion sort, where a reader moves in front of those it goes first of (so of
// two readers that each go first, the later one moves ahead).
inline void insertion_sort(std::vector<BlockReader*>& v) {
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
inline void merge_sort(std::vector<BlockReader*>& v, std::vector<BlockReader*>& scratch, size_t lo,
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

inline void sort_readers(std::vector<BlockReader*>& readers, std::vector<BlockReader*>& scratch) {
  if (readers.size() <= kInsertionSortLimit) {
    insertion_sort(readers);
  } else {
    merge_sort(readers, scratch, 0, readers.size());
  }
}

// The block from `offset` clock units on; the part before is dropped.
inline BlockRef cut_front(ItemArena& arena, const BlockRef& block, uint32_t offset) {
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

class Merger {
 public:
  explicit Merger(Update& out) : out_(out) {}

  void run(std::vector<BlockReader>& storage) {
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
      BlockReader& r = *readers.front();
      const ClientID c = r.client();
      if (!held_) {
        hold(c, r.current());
        r.advance();
      } else if (!step_with_held(r, c)) {
        continue;
      }
      // Blocks that continue the held one exactly are taken on at once.
      while (r.has() && r.client() == c && r.current().clock() == held_block_.end()) {
        write_held();
        hold(c, r.current());
        r.advance();
      }
    }
    if (held_) write_held();
  }

 private:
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

}  // namespace reference_detail

inline Update reference_merge_updates(std::vector<Update> updates) {
  Update out;
  for (Update& u : updates) {
    out.arena.absorb(std::move(u.arena));
    normalise_ranges(u.delete_set);
    merge_ranges(out.delete_set, std::move(u.delete_set));
  }
  std::vector<reference_detail::BlockReader> readers;
  readers.reserve(updates.size());
  for (Update& u : updates) {
    if (!u.blocks.empty()) readers.emplace_back(u);
  }
  reference_detail::Merger(out).run(readers);
  // Every block was moved into `out` or destroyed through its arena: the inputs only let go.
  for (Update& u : updates)
    u.blocks.clear();
  return out;
}

}  // namespace crdt::testkit
