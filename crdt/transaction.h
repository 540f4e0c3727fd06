// Write and read access to a document. A Transaction holds the document's write lock from its
// creation until it is dropped; dropping it commits it (once) and then releases the lock. A
// ReadTransaction holds the read lock for as long as it lives. Observers are called by the commit,
// on the dropping thread, with the write lock held: they must not open another transaction or
// read of the same document (it would wait for ever).
#pragma once

#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "crdt/changed_types.h"
#include "crdt/doc.h"
#include "crdt/internal/doc_store.h"
#include "crdt/internal/short_text.h"
#include "crdt/observer.h"
#include "crdt/ranges.h"
#include "crdt/result.h"
#include "crdt/type_event.h"

namespace crdt {

// Subdocuments added, removed and loaded by one transaction, keyed by document identity.
struct SubdocChanges {
  std::unordered_map<const void*, Doc> added;
  std::unordered_map<const void*, Doc> removed;
  std::unordered_map<const void*, Doc> loaded;
};

// What after_cleanup observers are given: the transaction's states and deletions.
struct CommitSummary {
  StateVector before_state;
  StateVector after_state;
  DeleteSet delete_set;
};

// The write lock of a document, held. Moving it moves the lock.
class WriteLock {
 public:
  WriteLock(WriteLock&& other) noexcept : doc_(std::move(other.doc_)) { other.doc_ = Doc(); }
  WriteLock& operator=(WriteLock&&) = delete;
  WriteLock(const WriteLock&) = delete;
  ~WriteLock();

  const Doc& doc() const { return doc_; }

 private:
  friend WriteLock lock_for_write(const Doc& doc);
  friend std::optional<WriteLock> try_lock_for_write(const Doc& doc);
  explicit WriteLock(Doc doc) : doc_(std::move(doc)) {}

  Doc doc_;
};

// Waits for the lock.
WriteLock lock_for_write(const Doc& doc);
// Takes it only when nobody holds it right now.
std::optional<WriteLock> try_lock_for_write(const Doc& doc);

class Transaction {
  // First of all members, so that it goes last: the commit runs in the destructor's body, then
  // the members go, and the lock (with the document handle) after everything else.
  std::optional<WriteLock> lock_;

 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  // Commits, then releases the write lock.
  ~Transaction();

  const Doc& doc() const { return lock_->doc(); }
  DocStore& store() { return *store_; }
  const DocStore& store() const { return *store_; }

  // The origin its creator gave, or none. Observers compare it by its bytes: an origin is an
  // opaque identity (the WebAssembly interface passes an 8-byte id) that tells them who made the
  // change.
  std::optional<ByteView> origin() const;
  // True for a transaction of this replica's own edits; false once it applied an update from
  // elsewhere (apply_update marks it so).
  bool local() const { return local_; }
  void mark_remote() { local_ = false; }

  bool committed() const { return committed_; }

  // The store's state vector with each writer of insert_set lowered to the start of its first
  // inserted range: the state before this transaction, whenever it is first asked for. Computed
  // once and then fixed.
  const StateVector& before_state() const;
  // The same raised to the end of each writer's last inserted range; computed once, by the commit.
  const StateVector& after_state() const;
  // One writer's clock in before_state, without computing the whole state vector when it was not
  // asked for yet.
  Clock before_clock(ClientID client) const;
  // Whether the transaction inserted or deleted anything (then its before and after states, or
  // its delete set, differ).
  bool changed_document() const;

  // Made on first use.
  SubdocChanges& subdoc_changes();
  SubdocChanges* subdoc_changes_if_any() { return subdocs_.get(); }
  std::unique_ptr<SubdocChanges> take_subdoc_changes() { return std::move(subdocs_); }

  // What this transaction deleted, and inserted (local edits, integrated blocks, received GC).
  DeleteSet delete_set;
  ClientRanges insert_set;
  // Adds [start, end) of `client` to insert_set.
  void note_inserted(ClientID client, Clock start, Clock end);
  // Blocks the commit tries to merge with their neighbours.
  std::vector<ID> merge_candidates;
  // Shared types whose content changed, with the keys that changed.
  ChangedTypes changed_types;

 private:
  friend Transaction new_transaction(WriteLock lock, std::optional<ByteView> origin);
  friend void commit(Transaction& txn);
  Transaction(WriteLock lock, std::optional<ByteView> origin);

  DocStore* store_;
  ShortText origin_;  // up to 8 bytes inline
  bool has_origin_ = false;
  bool local_ = true;
  bool committed_ = false;
  mutable std::optional<StateVector> before_state_;
  mutable std::optional<StateVector> after_state_;
  std::unique_ptr<SubdocChanges> subdocs_;
};

class ReadTransaction {
 public:
  ReadTransaction(ReadTransaction&& other) noexcept;
  ReadTransaction& operator=(ReadTransaction&&) = delete;
  ReadTransaction(const ReadTransaction&) = delete;
  ~ReadTransaction();

  const Doc& doc() const { return doc_; }
  const DocStore& store() const { return doc_.store_unlocked(); }

 private:
  friend ReadTransaction begin_read(const Doc& doc);
  explicit ReadTransaction(Doc doc) : doc_(std::move(doc)) {}

  Doc doc_;
};

// begin_transaction: waits for the write lock; no origin, or the one given.
Transaction begin_transaction(const Doc& doc);
Transaction begin_transaction(const Doc& doc, std::optional<ByteView> origin);
// new_transaction: on a write lock the caller took.
Transaction new_transaction(WriteLock lock, std::optional<ByteView> origin = std::nullopt);
// begin_read: waits for the read lock.
ReadTransaction begin_read(const Doc& doc);

// Runs once per transaction (the destructor calls it); later calls do nothing.
void commit(Transaction& txn);

// The document was in use (a transaction or a reader open) when a try-lock needed it free.
struct DocInUse {
  friend bool operator==(DocInUse, DocInUse) { return true; }
};
std::string doc_in_use_message();

using UpdateCallback = std::function<void(const Transaction&, ByteView)>;

// observe_update_v1: registers a callback for the v1 update of every transaction that changed
// the document. Fails at once, without waiting, when the document is in use.
Result<Subscription, DocInUse> observe_update_v1(const Doc& doc, UpdateCallback callback);
// observe_local_update_v1: the same for the transactions this replica made itself only, not those
// that applied a peer's update: a replica that sends only its own changes is spared encoding
// every update it receives.
Result<Subscription, DocInUse> observe_local_update_v1(const Doc& doc, UpdateCallback callback);

// Who made a change to a sequence: the replica's own editing operations keep the position cache
// of the sequence they edit up to date themselves; any other change makes it start over.
enum class ItemSource : uint8_t { Remote, Local };

// delete_item: marks the item deleted and records it; for a nested type, everything inside it is
// deleted too (with a work stack, never by recursion: a peer can nest types without limit).
// False when the item was already deleted. `source` is Local only for the editing operations,
// which update the position cache of the item's parent themselves.
bool delete_item(Transaction& txn, ItemBlock* item, ItemSource source = ItemSource::Remote);

// record_changed_type: notes that `type` changed under `key` (no text: its sequence), unless the
// type was created by this transaction or lies inside a deleted one.
void record_changed_type(Transaction& txn, SharedType* type, const SharedText& key);

// put_gc_range: a received GC range counts as inserted and deleted by the transaction.
void put_gc_range(Transaction& txn, ClientID client, Clock clock, uint32_t len);

// destroy_doc: destroys `doc` (a subdocument) and its own subdocuments inside a transaction on
// it; the parent transaction learns of the fresh document that takes its place in the holder.
void destroy_doc(const Doc& doc, Transaction& parent);

}  // namespace crdt
