// Everything a document holds, behind its lock: roots, blocks, subdocuments, what waits for
// missing content, and the document-level observer lists.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "crdt/changed_types.h"
#include "crdt/doc.h"
#include "crdt/doc_lock.h"
#include "crdt/internal/block_store.h"
#include "crdt/internal/kept_ranges.h"
#include "crdt/internal/pending.h"
#include "crdt/observer.h"
#include "crdt/ranges.h"
#include "crdt/shared_type.h"
#include "crdt/update.h"

namespace crdt {

class Transaction;
struct CommitSummary;
struct SubdocChanges;

// The document-level observer lists, made together on first use. (There is no list for the
// second update format: nothing here writes or reads it.)
struct DocEvents {
  ObserverList<const Transaction&, const CommitSummary&> after_cleanup;
  ObserverList<const Transaction&> after_observers;
  ObserverList<const Transaction&, ByteView> update_v1;
  ObserverList<const Transaction&, ByteView> local_update_v1;  // local transactions only
  ObserverList<const Transaction&, const SubdocChanges&> subdoc_changes;
  ObserverList<const Transaction&, const Doc&> destroyed;
  ObserverList<const Transaction&> before_observers;
};

class DocStore {
 public:
  using Roots =
      std::unordered_map<SharedText, std::unique_ptr<SharedType>, SeededTextHash, SharedTextEqual>;
  // Keyed by document identity (Doc::identity), not by guid.
  using Subdocs = std::unordered_map<const void*, Doc>;
  using LinkedBy = std::unordered_map<const ItemBlock*, std::vector<SharedType*>>;

  DocStore(const DocOptions& options, ItemBlock* holder);
  DocStore(const DocStore&) = delete;
  DocStore& operator=(const DocStore&) = delete;
  ~DocStore();

  ClientID client_id;
  OffsetKind offset_kind;
  bool skip_gc;
  Roots roots;
  BlockStore blocks;
  // Blocks waiting for content not received yet; their items live in the blocks' arena.
  PendingBlocks pending_update;
  std::optional<DeleteSet> pending_delete_set;
  Subdocs subdocs;
  LinkedBy linked_by;
  std::unique_ptr<DocEvents> events;
  // The item whose Doc content this document is; null for a top-level document.
  ItemBlock* holder = nullptr;
  // Where the commit writes the update it hands to the update observers.
  Bytes update_buffer;
  // The storage of the last transaction's changed types, for the next one.
  ChangedTypes::Storage spare_changed_types;
  // A writer's entry of the last transaction's insert set, for the next one's first insertion.
  ClientRanges::node_type spare_inserted;
  // Deleted content that undo steps may restore: garbage collection leaves it alone.
  KeptRanges kept;
};

// get_root: the root of that exact name, or null. Never creates one.
SharedType* get_root(const DocStore& store, std::string_view name);

// root_for_name: the root of that name, created with `kind` when absent; an existing root of
// kind Undefined takes `kind`, any other keeps its own.
SharedType* root_for_name(DocStore& store, std::string_view name, TypeRef kind);

// Cuts `item`, the block at `index` of its writer's `list` in the store, at `offset` and puts
// the right part into the list right after it; the right part shares the item's linking types.
ItemBlock* cut_store_item(DocStore& store, BlockList& list, size_t index, ItemBlock* item,
                          uint32_t offset);

// isolate_slice: cuts `item` (a block of the store) so that one block covers exactly its offsets
// first .. last (inclusive, first <= last < len), and returns that block. Parts cut off are put
// into the writer's list next to it and share the item's linking types.
ItemBlock* isolate_slice(DocStore& store, ItemBlock* item, uint32_t first, uint32_t last);

// init_observers: the document's DocEvents, made on first use.
DocEvents& init_observers(DocStore& store);

namespace detail {

// What a Doc handle points at.
struct DocShared {
  DocShared(DocOptions options, ItemBlock* holder)
      : options(std::make_shared<const DocOptions>(std::move(options))),
        store(*this->options, holder) {}

  mutable std::mutex options_mu;
  std::shared_ptr<const DocOptions> options;
  DocLock lock;
  DocStore store;
};

}  // namespace detail

}  // namespace crdt
