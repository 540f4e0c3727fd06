#include "crdt/internal/gc.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/inline_vector.h"
#include "crdt/internal/doc_store.h"
#include "crdt/internal/position_cache.h"
#include "crdt/internal/sequence_index.h"
#include "crdt/transaction.h"

namespace crdt {

bool try_merge_content(BlockContent& left, BlockContent& right) {
  if (left.kind() != right.kind()) return false;
  switch (left.kind()) {
    case ContentKind::Any: {
      std::vector<DocValue>& values = left.any();
      std::vector<DocValue>& more = right.any();
      values.insert(values.end(), std::make_move_iterator(more.begin()),
                    std::make_move_iterator(more.end()));
      more.clear();
      return true;
    }
    case ContentKind::Json: {
      std::vector<std::string>& texts = left.json();
      std::vector<std::string>& more = right.json();
      texts.insert(texts.end(), std::make_move_iterator(more.begin()),
                   std::make_move_iterator(more.end()));
      more.clear();
      return true;
    }
    case ContentKind::String:
      left.text().append(right.text().view());
      return true;
    case ContentKind::Deleted:
      left = BlockContent::deleted(left.deleted_len() + right.deleted_len());
      return true;
    default:
      return false;
  }
}

namespace {

// ---- garbage collection

using GcCollector = std::unordered_map<ClientID, std::vector<Clock>, ClientIdHash>;

// A deleted item whose parent lives keeps its place with Deleted content; below a deleted nested
// type everything deleted is recorded for replacement by GC ranges. Nesting has no limit a peer
// must respect, so the walk keeps its own stack.
void gc_item(ItemBlock* item, GcCollector& collector, bool parent_collected) {
  std::vector<std::pair<ItemBlock*, bool>> work;
  work.emplace_back(item, parent_collected);
  while (!work.empty()) {
    auto [it, collected] = work.back();
    work.pop_back();
    if (!it->is_deleted() || it->is_keep()) continue;
    if (it->content.is(ContentKind::Type)) {
      SharedType* type = it->content.type();
      ItemBlock* child = type->first_child;
      type->first_child = nullptr;
      for (; child != nullptr; child = child->right)
        work.emplace_back(child, true);
      for (const auto& entry : type->entries) {
        for (ItemBlock* e = entry.second; e != nullptr; e = e->left)
          work.emplace_back(e, true);
      }
      type->entries.clear();
    }
    if (!collected) {
      it->content = BlockContent::deleted(it->len);
      it->set_flag(kItemCountable, false);
    } else {
      collector[it->id.client].push_back(it->id.clock);
    }
  }
}

// Frees an item taken out of its list. A subdocument's store names its holder item: it must not
// go on naming one that is gone.
void free_item(DocStore& store, ItemBlock* item) {
  if (item->content.is(ContentKind::Doc)) {
    const Doc subdoc = item->content.doc();
    WriteLock lock = lock_for_write(subdoc);
    DocStore& sub = subdoc.store_unlocked();
    if (sub.holder == item) sub.holder = nullptr;
  }
  if (item->is_linked()) store.linked_by.erase(item);
  store.blocks.arena().destroy(item);
}

// ---- merging

bool mergeable_kind(ContentKind kind) {
  return kind == ContentKind::Any || kind == ContentKind::Json || kind == ContentKind::String ||
         kind == ContentKind::Deleted;
}

// Two neighbouring items that could have been written as one: what try_merge_items checks,
// without changing anything. Most neighbours fail at the first test, so it comes first.
bool items_mergeable(const ItemBlock* left, const ItemBlock* right) {
  if (!right->origin || !(right->origin.value() == left->last_id())) return false;
  if (left->id.client != right->id.client || left->end() != right->id.clock) return false;
  if (!(left->right_origin == right->right_origin) || left->right != right) return false;
  if (left->is_deleted() != right->is_deleted()) return false;
  if (left->redone || right->redone || left->is_linked() || right->is_linked()) return false;
  return left->content.kind() == right->content.kind() && mergeable_kind(left->content.kind());
}

// Two neighbouring items that could have been written as one.
bool try_merge_items(ItemBlock* left, ItemBlock* right) {
  if (!items_mergeable(left, right)) return false;
  if (!try_merge_content(left->content, right->content)) return false;
  // Every mergeable kind counts one clock unit per element (a String's UTF-16 units), so the
  // merged length is the sum.
  left->len += right->len;
  if (right->right != nullptr) right->right->left = left;
  if (right->is_keep()) left->set_flag(kItemKeep, true);
  left->right = right->right;
  return true;
}

// `l` takes in `r`, the block right after it in one writer's list, when the two can be one; `r`
// is then left for its caller to take out of the list. Two Skip placeholders count only when
// `skips` is set.
bool absorb(DocStore& store, BlockRef& l, const BlockRef& r, bool skips) {
  if (!l.is_item() && !r.is_item()) {
    if (l.kind() != r.kind() || (l.is_skip() && !skips)) return false;
    l.set_range_len(l.len() + r.len());
    return true;
  }
  ItemBlock* li = l.item();
  ItemBlock* ri = r.item();
  if (li == nullptr || ri == nullptr || !items_mergeable(li, ri)) return false;
  // A position marker on the absorbed item moves to the absorbing one, back by its length.
  PositionCache* positions = nullptr;
  uint32_t left_len = 0;
  if (SharedType* parent = ri->parent.as_type(); parent != nullptr && !ri->parent_sub) {
    positions = parent->positions_if_any();
    if (positions != nullptr && positions->size() != 0) {
      left_len = content_length(*li, store.offset_kind);
    } else {
      positions = nullptr;
    }
  }
  if (!try_merge_items(li, ri)) return false;
  if (positions != nullptr) positions->absorbed(li, ri, left_len);
  if (SequenceIndex* index = sequence_index_of(*ri)) index->absorbed(li, ri);
  if (ri->parent_sub) {
    if (SharedType* parent = ri->parent.as_type(); parent != nullptr) {
      auto it = parent->entries.find(ri->parent_sub.view());
      if (it != parent->entries.end() && it->second == ri) it->second = li;
    }
  }
  free_item(store, ri);
  return true;
}

// merge_leftwards for an index inside the list. One run of merges: each takes out the block just
// right of the one taken before, which the list's gap makes cheap, so no dead-entry bookkeeping
// is needed.
size_t absorb_leftwards(DocStore& store, BlockList& list, size_t index) {
  size_t right = index;
  for (; right > 0; --right) {
    if (!absorb(store, list[right - 1], list[right], true)) break;
    list.erase(right, right + 1);
  }
  return index - right;
}

// Dead entry -> the block that absorbed it. A commit of a few edits absorbs a block or two, so
// the first entries are kept inline and searched; a large merge moves them to a hash map.
class AbsorbedMap {
 public:
  void set(size_t index, size_t absorber) {
    if (!large_) {
      for (Entry& e : small_) {
        if (e.index == index) {
          e.absorber = static_cast<uint32_t>(absorber);
          return;
        }
      }
      if (small_.size() < kSmallLimit) {
        small_.push_back(Entry{static_cast<uint32_t>(index), static_cast<uint32_t>(absorber)});
        return;
      }
      large_ = std::make_unique<std::unordered_map<uint32_t, uint32_t>>();
      for (const Entry& e : small_)
        large_->emplace(e.index, e.absorber);
      small_.clear();
    }
    (*large_)[static_cast<uint32_t>(index)] = static_cast<uint32_t>(absorber);
  }
  size_t get(size_t index) const {
    if (!large_) {
      for (const Entry& e : small_) {
        if (e.index == index) return e.absorber;
      }
      return index;  // not reached: every dead entry has its absorber
    }
    auto it = large_->find(static_cast<uint32_t>(index));
    return it == large_->end() ? index : it->second;
  }
  void clear() {
    small_.clear();
    large_.reset();
  }

 private:
  // A list holds fewer than 2^32 blocks: every block covers at least one 32-bit clock.
  struct Entry {
    uint32_t index;
    uint32_t absorber;
  };
  static constexpr size_t kSmallLimit = 8;
  InlineVector<Entry, kSmallLimit> small_;
  // Made only for a large merge (an empty table still costs its clearing at every commit).
  std::unique_ptr<std::unordered_map<uint32_t, uint32_t>> large_;
};

// One writer's list while a commit merges in it. Absorbed blocks are not taken out at once (each
// removal would shift the rest of the list): they stay in place as dead entries, zero-length GC
// ranges that keep their clock and point at the block that absorbed them, and are taken out in
// one pass at the end. Indices of live blocks keep their order, so the steps below read as on a
// list that shrinks.
class ListMerger {
 public:
  ListMerger(DocStore& store, BlockList& list) : store_(&store), list_(&list) {}

  size_t live_count() const { return list_->size() - dead_; }
  const BlockRef& at(size_t index) const { return (*list_)[index]; }

  // The live block holding `clock`.
  std::optional<size_t> find(Clock clock) {
    const size_t after = list_->upper_bound_clock(clock);
    if (after == 0) return std::nullopt;
    const size_t index = live(after - 1);
    if (clock - (*list_)[index].clock() >= (*list_)[index].len()) return std::nullopt;
    return index;
  }
  size_t last_live() { return live(list_->size() - 1); }
  std::optional<size_t> prev_live(size_t index) {
    if (index == 0) return std::nullopt;
    return live(index - 1);
  }
  // The live block that starts where the live block at `index` ends.
  std::optional<size_t> next_live(size_t index) const {
    const Clock end = (*list_)[index].end();
    const size_t found = list_->lower_bound_clock(index + 1, end);
    if (found == list_->size() || (*list_)[found].clock() != end) return std::nullopt;
    return found;
  }

  // The live block at `left` absorbs the live block right after it, at `right`, when the two can
  // be one. Two Skip placeholders count only when `skips` is set.
  bool merge_pair(size_t left, size_t right, bool skips) {
    if (!absorb(*store_, (*list_)[left], (*list_)[right], skips)) return false;
    mark_dead(right, left);
    return true;
  }

  // Whether the entry before the live block at `index` is live and cannot absorb it (as
  // merge_pair with Skip placeholders counting would find).
  bool cannot_merge_with_previous(size_t index) const {
    if (is_dead(index - 1)) return false;
    const BlockRef& l = (*list_)[index - 1];
    const BlockRef& r = (*list_)[index];
    if (!l.is_item() || !r.is_item()) return l.is_item() != r.is_item() || l.kind() != r.kind();
    return !items_mergeable(l.item(), r.item());
  }

  // Absorbs the live block at `index` into its left neighbours as far as possible; returns the
  // index of the block that holds it afterwards.
  size_t merge_leftwards(size_t index) {
    size_t right = index;
    for (;;) {
      std::optional<size_t> left = prev_live(right);
      if (!left || !merge_pair(*left, right, true)) return right;
      right = *left;
    }
  }

  // Takes the dead entries out, from the last to the first: the list moves only what lies
  // between them.
  void compact() {
    if (dead_ == 0) return;
    if (dead_at_.size() > 1) std::sort(dead_at_.begin(), dead_at_.end());
    for (size_t k = dead_at_.size(); k-- > 0;) {
      const size_t last = dead_at_[k] + 1;
      size_t first = dead_at_[k];
      while (k > 0 && dead_at_[k - 1] + 1 == first)
        first = dead_at_[--k];
      list_->erase(first, last);
    }
    dead_ = 0;
    dead_at_.clear();
    absorbed_.clear();
  }

 private:
  bool is_dead(size_t index) const {
    const BlockRef& ref = (*list_)[index];
    return ref.is_gc() && ref.len() == 0;
  }
  void mark_dead(size_t index, size_t absorber) {
    (*list_)[index] = BlockRef::gc((*list_)[index].clock(), 0);
    absorbed_.set(index, absorber);
    dead_at_.push_back(static_cast<uint32_t>(index));
    ++dead_;
  }
  // The live block an entry belongs to: itself, or the block that (in the end) absorbed it.
  size_t live(size_t index) {
    size_t root = index;
    while (is_dead(root))
      root = absorbed_.get(root);
    while (is_dead(index) && absorbed_.get(index) != root) {
      const size_t next = absorbed_.get(index);
      absorbed_.set(index, root);
      index = next;
    }
    return root;
  }

  DocStore* store_;
  BlockList* list_;
  AbsorbedMap absorbed_;
  size_t dead_ = 0;
  InlineVector<uint32_t, 8> dead_at_;
};

class Mergers {
 public:
  explicit Mergers(DocStore& store) : store_(store) {}
  Mergers(const Mergers&) = delete;
  Mergers& operator=(const Mergers&) = delete;
  ~Mergers() {
    if (first_) first_->compact();
    if (others_) {
      for (auto& entry : *others_)
        entry.second.compact();
    }
  }

  // Null when the writer has no blocks. Most commits touch one writer: its merger is kept
  // without a table.
  ListMerger* of(ClientID client) {
    if (first_ && first_client_ == client) return &*first_;
    if (others_) {
      auto it = others_->find(client);
      if (it != others_->end()) return &it->second;
    }
    BlockList* list = store_.blocks.list(client);
    if (list == nullptr || list->empty()) return nullptr;
    if (!first_) {
      first_client_ = client;
      return &first_.emplace(store_, *list);
    }
    if (!others_) others_ = std::make_unique<Others>();
    return &others_->try_emplace(client, store_, *list).first->second;
  }

 private:
  DocStore& store_;
  ClientID first_client_ = 0;
  std::optional<ListMerger> first_;
  // The other writers' mergers, made for the commits that touch more than one writer (an empty
  // table still costs its clearing at every commit).
  using Others = std::unordered_map<ClientID, ListMerger, ClientIdHash>;
  std::unique_ptr<Others> others_;
};

// Within each deleted range: neighbouring GC ranges fuse, and neighbouring items that can be one
// become one. No merge is carried left of the range.
void merge_deleted_ranges(const Transaction& txn, Mergers& mergers) {
  for (const auto& entry : txn.delete_set) {
    ListMerger* m = mergers.of(entry.first);
    if (m == nullptr) continue;
    const ClockRanges& ranges = entry.second;
    for (size_t k = ranges.size(); k-- > 0;) {
      const ClockRange r = ranges[k];
      if (r.empty() || m->live_count() <= 1) continue;
      size_t hi;
      if (std::optional<size_t> holder = m->find(r.end - 1)) {
        std::optional<size_t> after = m->next_live(*holder);
        hi = after ? *after : m->last_live();
      } else {
        std::optional<size_t> second = m->next_live(0);
        hi = second ? *second : 0;
      }
      std::optional<size_t> lo;
      for (size_t i = hi; i != 0 && m->at(i).clock() >= r.start; i = *m->prev_live(i))
        lo = i;
      if (!lo) continue;
      for (size_t i = hi;;) {
        const size_t left = *m->prev_live(i);
        m->merge_pair(left, i, false);
        if (i == *lo) break;
        i = left;
      }
    }
  }
}

// From the first block this transaction inserted for each writer to the end of its list.
void merge_after_inserts(const Transaction& txn, Mergers& mergers) {
  for (const auto& entry : txn.insert_set) {
    if (entry.second.empty()) continue;
    ListMerger* m = mergers.of(entry.first);
    if (m == nullptr) continue;
    const size_t first = m->find(entry.second.front().start).value_or(0);
    size_t i = m->last_live();
    while (i > 0 && i >= first) {
      // A live left neighbour that cannot absorb the block is stepped over at once: a large
      // update (a stored document) has thousands of such pairs and few merges.
      if (m->cannot_merge_with_previous(i)) {
        --i;
        continue;
      }
      const size_t held = m->merge_leftwards(i);
      if (held == 0) break;
      i = *m->prev_live(held);
    }
  }
}

// Where blocks were cut apart (or found deleted inside a deleted type): the block after the
// candidate's, or the candidate's own when it is the last one.
void merge_candidates(const Transaction& txn, Mergers& mergers) {
  for (const ID& id : txn.merge_candidates) {
    ListMerger* m = mergers.of(id.client);
    if (m == nullptr) continue;
    std::optional<size_t> p = m->find(id.clock);
    if (!p) continue;
    if (std::optional<size_t> next = m->next_live(*p)) {
      m->merge_leftwards(*next);
    } else if (*p > 0) {
      m->merge_leftwards(*p);
    }
  }
}

}  // namespace

namespace {

// Runs gc_item over the items the ranges cover, skipping what an undo step keeps (and with it
// everything nested beneath). Ranges of a delete set line up with the items (a deletion cuts them
// at its ends); released ranges need not any more, once neighbours merged: `cut` isolates the
// part of an item they cover first.
void collect_ranges(DocStore& store, const ClientRanges& ranges, GcCollector& collector, bool cut) {
  const KeptRanges* kept = store.kept.empty() ? nullptr : &store.kept;
  for (const auto& entry : ranges) {
    BlockList* list = store.blocks.list(entry.first);
    if (list == nullptr) continue;
    const ClockRanges& clocks = entry.second;
    for (size_t k = clocks.size(); k-- > 0;) {
      const ClockRange r = clocks[k];
      if (cut) {
        for (Clock at = r.start; at < r.end;) {
          std::optional<size_t> found = find_block_index(*list, at);
          if (!found) break;
          const BlockRef ref = (*list)[*found];
          const Clock end = std::min<Clock>(ref.end(), r.end);
          if (ItemBlock* item = ref.item(); item != nullptr && item->is_deleted()) {
            ItemBlock* piece = isolate_slice(store, item, at - ref.clock(), end - ref.clock() - 1);
            if (kept == nullptr || !kept->any_kept(entry.first, at, end)) {
              gc_item(piece, collector, false);
            }
          }
          at = end;
        }
        continue;
      }
      std::optional<size_t> found = find_block_index(*list, r.start);
      if (!found) continue;
      uint64_t running = r.start;
      for (size_t i = *found; i < list->size(); ++i) {
        running += (*list)[i].len();
        if (running > r.end) break;
        ItemBlock* item = (*list)[i].item();
        if (item == nullptr) continue;
        // Already collected (a stored document's deleted runs arrive so): nothing to do.
        if (item->content.is(ContentKind::Deleted) && !item->is_countable() &&
            item->content.deleted_len() == item->len) {
          continue;
        }
        if (kept != nullptr && kept->any_kept(item->id.client, item->id.clock, item->end())) {
          continue;
        }
        gc_item(item, collector, false);
      }
    }
  }
}

}  // namespace

void collect_garbage(Transaction& txn) {
  DocStore& store = txn.store();
  if (txn.delete_set.empty() && store.kept.released.empty()) return;  // most typing deletes nothing
  GcCollector collector;
  collect_ranges(store, txn.delete_set, collector, false);
  if (!store.kept.released.empty()) {
    const ClientRanges released = std::move(store.kept.released);
    store.kept.released.clear();
    collect_ranges(store, released, collector, true);
  }
  for (auto& entry : collector) {
    BlockList* list = store.blocks.list(entry.first);
    if (list == nullptr) continue;
    for (Clock clock : entry.second) {
      std::optional<size_t> index = find_block_index(*list, clock);
      if (!index) continue;
      ItemBlock* item = (*list)[*index].item();
      if (item == nullptr || !item->is_deleted() || item->is_keep()) continue;
      (*list)[*index] = BlockRef::gc(item->id.clock, item->len);
      free_item(store, item);
    }
  }
}

namespace {

// The commit of one edit typed or received: nothing deleted or cut, and what it inserted is the
// last block of one writer's list. Merging leftwards from the tail takes blocks off the end only,
// so the list is shortened in place without the dead-entry bookkeeping a general merge needs.
// Returns false, having changed nothing, when the transaction is not of that shape.
bool merge_tail_insert(Transaction& txn) {
  if (!txn.delete_set.empty() || !txn.merge_candidates.empty() || txn.insert_set.size() != 1) {
    return false;
  }
  const auto& entry = *txn.insert_set.begin();
  if (entry.second.empty()) return true;
  DocStore& store = txn.store();
  BlockList* list = store.blocks.list(entry.first);
  if (list == nullptr || list->size() < 2) return true;  // nothing to merge with
  const Clock start = entry.second.front().start;
  if (list->back().clock() > start || start >= list->back().end()) return false;
  absorb_leftwards(store, *list, list->size() - 1);
  return true;
}

}  // namespace

void merge_blocks(Transaction& txn) {
  if (merge_tail_insert(txn)) return;
  Mergers mergers(txn.store());
  merge_deleted_ranges(txn, mergers);
  merge_after_inserts(txn, mergers);
  merge_candidates(txn, mergers);
}

size_t merge_leftwards(DocStore& store, BlockList& list, size_t index) {
  return index < list.size() ? absorb_leftwards(store, list, index) : 0;
}

}  // namespace crdt
