// What every read view is given: a transaction of either kind, as the proof that the document's
// lock is held for as long as the read lasts, and where to report the defects it meets.
#pragma once

#include <string>
#include <vector>

#include "crdt/internal/doc_store.h"
#include "crdt/transaction.h"

namespace crdt {

// What a read met that the block store's invariants rule out, or that went beyond the views'
// limits. Peers can send such content, so reads never stop for it: they give what they could read
// and note the defect here.
struct ReadDefects {
  std::vector<std::string> messages;
  bool empty() const { return messages.empty(); }
};

class ReadAccess {
 public:
  // Reads under either kind of transaction; defects go unreported.
  ReadAccess(const ReadTransaction& txn) : store_(&txn.store()) {}  // NOLINT: any transaction reads
  ReadAccess(const Transaction& txn) : store_(&txn.store()) {}      // NOLINT
  // The same, with defects noted in `defects` (which must outlive the access).
  ReadAccess(const ReadTransaction& txn, ReadDefects* defects)
      : store_(&txn.store()), defects_(defects) {}
  ReadAccess(const Transaction& txn, ReadDefects* defects)
      : store_(&txn.store()), defects_(defects) {}

  const DocStore& store() const { return *store_; }
  OffsetKind offset_kind() const { return store_->offset_kind; }

  void report(std::string message) const {
    if (defects_ != nullptr) defects_->messages.push_back(std::move(message));
  }

 private:
  const DocStore* store_;
  ReadDefects* defects_ = nullptr;
};

// get_root: the root of that name, or null; never creates one. Whatever kind a root has, it can
// be read as a map (its entries) or as a sequence (an array, a text, an XML fragment).
inline SharedType* get_root(const ReadAccess& txn, std::string_view name) {
  return get_root(txn.store(), name);
}

// The document's state vector: per writer, the first clock it lacks.
inline StateVector state_vector_of(const ReadAccess& txn) {
  return current_state_vector(txn.store().blocks);
}

}  // namespace crdt
