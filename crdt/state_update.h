// A document's state as one v1 update: everything a peer that has seen a given state vector
// lacks (with an empty state vector, the whole document: a room's snapshot), the delete set of
// the whole document, and whatever the document holds back as pending.
#pragma once

#include "crdt/encoding.h"
#include "crdt/ranges.h"

namespace crdt {

class BlockStore;
class DocStore;

// The caller holds the document's read (or write) lock for the whole call. Every block beyond
// `remote`, the whole store's delete set, and the whole pending update and pending deletions
// (whatever `remote` says). Nothing in the store changes. Pending content is merged in by writing
// it and reading it back: should that read fail, the error is returned rather than a state that
// silently lacks the pending content (a snapshot of it would let the stored updates that hold
// that content be deleted).
ReadResult<Bytes> encode_update_since(const DocStore& store, const StateVector& remote);

// Everything deleted or collected in the store: deleted items and GC ranges.
DeleteSet store_delete_set(const BlockStore& blocks);

}  // namespace crdt
