// The content lengths of a sequence's items, summed in a tree: finds the item holding a unit
// (an index in the document's offset unit) and the unit an item starts at in time logarithmic in
// the sequence's length, whatever changed the sequence before.
//
// The position markers (position_cache.h) serve a writer typing on its own: they follow its edits
// and cost next to nothing, but every remote change clears them, and the next edit by index walks
// from the start. A sequence that remote changes keep resetting gets this index instead, the first
// time such a walk grows long; from then on every change of the sequence keeps it current:
// linking an item in (integrate_item), deleting one (delete_item), cutting one (split_item) and
// merging two (block merging). Each item counts its content length when it is live and countable,
// nothing otherwise, so the total is always its type's content_len.
//
// Items are kept in order in leaves of a few dozen; inner nodes hold the sums of their children.
// An item names its leaf (ItemBlock::index_leaf), so the place of a new or changed item is found
// from the item itself. Leaves and inner nodes are split when full and dropped when empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "crdt/doc_options.h"

namespace crdt {

struct ItemBlock;

class SequenceIndex;

// The index holding `item`: that of its parent type, when the item belongs to the type's
// sequence (not to a key of its map) and the type has one.
SequenceIndex* sequence_index_of(const ItemBlock& item);

class SequenceIndex {
 public:
  // Over the sequence that starts at `first` (null: an empty one), counting `unit`.
  SequenceIndex(ItemBlock* first, OffsetKind unit);
  SequenceIndex(const SequenceIndex&) = delete;
  SequenceIndex& operator=(const SequenceIndex&) = delete;
  ~SequenceIndex();

  // Units of live content.
  uint32_t total() const;

  struct Place {
    ItemBlock* item = nullptr;  // null when `unit` is at or beyond the total
    uint32_t start = 0;         // the unit the item's content starts at
  };
  // The live content item holding `unit`.
  Place locate(uint32_t unit) const;
  // Units of live content before `item`, an item of the sequence.
  uint32_t start_of(const ItemBlock* item) const;

  // `item` was just linked into the sequence, right after its left neighbour (first when it has
  // none).
  void inserted(ItemBlock* item);
  // What `item` counts may have changed (deleted, or its content cut).
  void recount(ItemBlock* item);
  // `right` was just cut off `item` and follows it.
  void split(ItemBlock* item, ItemBlock* right);
  // `right` was merged into `left`, its left neighbour, and leaves the sequence.
  void absorbed(ItemBlock* left, ItemBlock* right);

  // Checks the tree against the sequence from `first`: order, leaf names and every sum. For tests.
  bool consistent_with(const ItemBlock* first) const;

 private:
  struct Node;
  struct Leaf;
  struct Inner;

  uint32_t weight(const ItemBlock& item) const;
  Leaf* leaf_of(const ItemBlock* item) const;
  Leaf* new_leaf();
  void insert_at(Leaf* leaf, size_t pos, ItemBlock* item);
  void remove(ItemBlock* item);
  // Adds `delta` (modulo 2^32) to the sums from `node` up.
  void add_up(Node* node, uint32_t delta);
  void split_leaf(Leaf* leaf);
  void split_inner(Inner* inner);
  // Puts `node` into `parent` right after `after` (which is in it), or makes a new root above both.
  void attach_after(Node* after, Node* node);
  void detach(Node* node);

  OffsetKind unit_;
  Node* root_ = nullptr;
  // Leaves by their number (ItemBlock::index_leaf - 1); a dropped leaf leaves a null slot.
  std::vector<std::unique_ptr<Leaf>> leaves_;
  std::vector<uint32_t> free_leaves_;
  uint32_t live_leaves_ = 0;
};

}  // namespace crdt
