// A document's blocks: one list per writer, each starting at clock 0 and contiguous, with Skip
// blocks over the clocks not received yet (the `holes`). Items are created in the store's arena
// and destroyed with the store.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/doc_options.h"
#include "crdt/internal/block.h"
#include "crdt/ranges.h"

namespace crdt {

class BlockStore {
 public:
  using Lists = std::unordered_map<ClientID, BlockList, ClientIdHash>;

  explicit BlockStore(OffsetKind offset_kind = OffsetKind::Bytes) : offset_kind_(offset_kind) {}
  BlockStore(const BlockStore&) = delete;
  BlockStore& operator=(const BlockStore&) = delete;
  ~BlockStore();

  ItemArena& arena() { return arena_; }
  const ItemArena& arena() const { return arena_; }
  OffsetKind offset_kind() const { return offset_kind_; }

  // Null when the writer has no list.
  BlockList* list(ClientID client) { return find_list(client); }
  const BlockList* list(ClientID client) const { return find_list(client); }
  // client_blocks_mut: the writer's list, entered empty when absent.
  BlockList& client_blocks_mut(ClientID client) {
    BlockList* found = find_list(client);
    return found != nullptr ? *found : add_list(client);
  }
  const Lists& lists() const { return lists_; }
  bool empty() const { return lists_.empty(); }

  // The block holding `id`, or null.
  BlockRef* find(const ID& id);
  const BlockRef* find(const ID& id) const;
  // The item holding `id`, or null when no block or a GC or Skip range holds it.
  ItemBlock* find_item(const ID& id);
  const ItemBlock* find_item(const ID& id) const;

  // Per writer, the clock ranges covered by its Skip blocks.
  ClientRanges holes;

 private:
  // Integration asks for a writer's list several times per block: while a document has a few
  // writers, or a few hundred, a sorted array of the lists answers without hashing. Past that (a
  // peer can send one update from tens of thousands of writers, and each new one would shift the
  // array) the table's own lookup answers instead. Lists never leave the table, so the pointers
  // stay good.
  BlockList* find_list(ClientID client) const {
    if (by_client_.size() <= kScannedClients) {
      for (const auto& entry : by_client_) {
        if (entry.first == client) return entry.second;
      }
      if (!hashed_) return nullptr;
      auto it = lists_.find(client);  // by_client_ is empty once given up
      return it == lists_.end() ? nullptr : const_cast<BlockList*>(&it->second);
    }
    auto it = std::lower_bound(
        by_client_.begin(), by_client_.end(), client,
        [](const std::pair<ClientID, BlockList*>& e, ClientID c) { return e.first < c; });
    return it != by_client_.end() && it->first == client ? it->second : nullptr;
  }
  BlockList& add_list(ClientID client);

  static constexpr size_t kScannedClients = 8;
  static constexpr size_t kSortedClients = 1024;
  ItemArena arena_;
  Lists lists_;
  std::vector<std::pair<ClientID, BlockList*>> by_client_;
  bool hashed_ = false;  // by_client_ is given up: lists_ answers lookups
  OffsetKind offset_kind_;
};

// current_state_vector: per writer, the first clock it is missing (the end of its list, or the
// start of its first hole).
StateVector current_state_vector(const BlockStore& store);

// is_missing: whether `id` is not held: no list, beyond the list's end, or in a hole.
bool is_missing(const BlockStore& store, const ID& id);

// put_block: places a block of `client` covering [k, k + n) either at the end of the writer's
// list or inside one of its Skip blocks, which then shrinks around it (and the hole with it).
// The caller guarantees one of the two.
void put_block(BlockStore& store, ClientID client, BlockRef block);

// put_hole: records [k, k + n) as not received and puts a Skip block over it.
void put_hole(BlockStore& store, ClientID client, Clock clock, uint32_t len);

// covered_blocks: the pieces of the store's blocks that the ranges cover, writer by writer in
// ascending order, range by range as listed. Blocks are not cut. The walk finds its next block by
// clock, so a caller may cut the block it was just given (isolate_slice) before asking for more.
class CoveredBlocks {
 public:
  CoveredBlocks(const ClientRanges& ranges, const BlockStore& store);
  // The next piece, or false at the end.
  bool next(BlockPiece* piece);

 private:
  bool start_range();

  const ClientRanges& ranges_;
  const BlockStore& store_;
  ClientRanges::const_iterator client_;
  const BlockList* list_ = nullptr;
  size_t range_index_ = 0;
  // Within the current range: the clock still to cover and the range's end.
  Clock at_ = 0;
  Clock range_end_ = 0;
  bool in_range_ = false;
  size_t index_hint_ = 0;
};

}  // namespace crdt
