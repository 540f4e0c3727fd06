// What a commit does to the blocks a transaction touched before anyone sees its update: deleted
// content is dropped (an item whose parent lives keeps its place with Deleted content; everything
// below a deleted nested type becomes GC ranges), and neighbouring blocks that could have been
// one block become one. Neither changes what the document holds or its state vector. Both look
// only at the transaction's delete set, insert set and merge candidates, never at the whole store.
#pragma once

#include <cstddef>

#include "crdt/internal/block.h"

namespace crdt {

class DocStore;
class Transaction;

// Garbage collection over the transaction's delete set (the commit skips it when the document's
// skip_gc is set).
void collect_garbage(Transaction& txn);

// Merging at the deleted ranges, after the inserts, and at the merge candidates, in that order.
void merge_blocks(Transaction& txn);

// Appends `right` to `left` when both are of the same kind and that kind merges (Any, Deleted,
// JSON, String); `right` is left empty or unchanged.
bool try_merge_content(BlockContent& left, BlockContent& right);

// Absorbs the block at `index` of `list` (a writer's list in `store`) into its left neighbours as
// far as they can be one block; returns how many blocks were absorbed. An index of 0 gives 0.
size_t merge_leftwards(DocStore& store, BlockList& list, size_t index);

}  // namespace crdt
