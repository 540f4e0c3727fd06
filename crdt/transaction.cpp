#include "crdt/transaction.h"

#include <algorithm>
#include <utility>

namespace crdt {

// ---- locks and transactions

WriteLock::~WriteLock() {
  if (doc_) doc_.lock().unlock();
}

WriteLock lock_for_write(const Doc& doc) {
  doc.lock().lock();
  return WriteLock(doc);
}

std::optional<WriteLock> try_lock_for_write(const Doc& doc) {
  if (!doc.lock().try_lock()) return std::nullopt;
  return WriteLock(doc);
}

Transaction::Transaction(WriteLock lock, std::optional<ByteView> origin)
    : lock_(std::move(lock)), store_(&lock_->doc().store_unlocked()) {
  if (origin) {
    origin_ =
        ShortText(std::string_view(reinterpret_cast<const char*>(origin->data()), origin->size()));
    has_origin_ = true;
  }
}

Transaction::Transaction(Transaction&& other) noexcept
    : lock_(std::move(other.lock_)),
      delete_set(std::move(other.delete_set)),
      insert_set(std::move(other.insert_set)),
      merge_candidates(std::move(other.merge_candidates)),
      changed_types(std::move(other.changed_types)),
      store_(other.store_),
      origin_(std::move(other.origin_)),
      has_origin_(other.has_origin_),
      committed_(other.committed_),
      before_state_(std::move(other.before_state_)),
      after_state_(std::move(other.after_state_)),
      subdocs_(std::move(other.subdocs_)) {
  other.lock_.reset();
}

Transaction::~Transaction() {
  if (lock_) commit(*this);
}

std::optional<ByteView> Transaction::origin() const {
  if (!has_origin_) return std::nullopt;
  return ByteView(reinterpret_cast<const uint8_t*>(origin_.data()), origin_.size());
}

const StateVector& Transaction::before_state() const {
  if (!before_state_) {
    StateVector state = current_state_vector(store_->blocks);
    for (const auto& [client, ranges] : insert_set) {
      if (!ranges.empty()) state.set_min(client, ranges.front().start);
    }
    before_state_ = std::move(state);
  }
  return *before_state_;
}

const StateVector& Transaction::after_state() const {
  if (!after_state_) {
    StateVector state = current_state_vector(store_->blocks);
    for (const auto& [client, ranges] : insert_set) {
      if (!ranges.empty()) state.set_max(client, ranges.back().end);
    }
    after_state_ = std::move(state);
  }
  return *after_state_;
}

SubdocChanges& Transaction::subdoc_changes() {
  if (!subdocs_) subdocs_ = std::make_unique<SubdocChanges>();
  return *subdocs_;
}

Transaction begin_transaction(const Doc& doc) {
  return new_transaction(lock_for_write(doc));
}

Transaction new_transaction(WriteLock lock, std::optional<ByteView> origin) {
  return Transaction(std::move(lock), origin);
}

ReadTransaction begin_read(const Doc& doc) {
  doc.lock().lock_shared();
  return ReadTransaction(doc);
}

ReadTransaction::ReadTransaction(ReadTransaction&& other) noexcept : doc_(std::move(other.doc_)) {
  other.doc_ = Doc();
}

ReadTransaction::~ReadTransaction() {
  if (doc_) doc_.lock().unlock_shared();
}

// ---- observers

std::string doc_in_use_message() {
  return "the document is in use by a transaction or a reader";
}

Result<Subscription, DocInUse> observe_update_v1(const Doc& doc, UpdateCallback callback) {
  std::optional<WriteLock> lock = try_lock_for_write(doc);
  if (!lock) return Err{DocInUse{}};
  return init_observers(doc.store_unlocked()).update_v1.subscribe(std::move(callback));
}

// ---- store operations inside a transaction

void record_changed_type(Transaction& txn, SharedType* type, const SharedText& key) {
  const ItemBlock* owner = type->owner;
  if (owner != nullptr) {
    // A type made by this transaction, or inside a deleted one, has no events.
    if (owner->is_deleted()) return;
    if (owner->id.clock >= txn.before_state().get(owner->id.client)) return;
  }
  ChangedKeys& keys = txn.changed_types[type];
  if (key) {
    keys.keys.insert(key);
  } else {
    keys.sequence = true;
  }
}

void put_gc_range(Transaction& txn, ClientID client, Clock clock, uint32_t len) {
  add_range(txn.delete_set, client, clock, clock + len);
  add_range(txn.insert_set, client, clock, clock + len);
  put_block(txn.store().blocks, client, BlockRef::gc(clock, len));
}

namespace {

// Deletes one item that is not deleted yet and pushes what lies inside it (for a nested type) on
// the work stack, last collected first, so they come off the stack in collection order.
void delete_one(Transaction& txn, ItemBlock* item, std::vector<ItemBlock*>& stack) {
  DocStore& store = txn.store();
  SharedType* parent = item->parent.as_type();
  if (parent != nullptr && item->is_countable() && !item->parent_sub) {
    parent->clock_len -= item->len;
    parent->content_len -= content_length(*item, store.offset_kind);
  }
  item->set_flag(kItemDeleted, true);
  add_range(txn.delete_set, item->id.client, item->id.clock, item->end());
  if (parent != nullptr) record_changed_type(txn, parent, item->parent_sub);

  if (item->content.is(ContentKind::Doc)) {
    const Doc& subdoc = item->content.doc();
    SubdocChanges& changes = txn.subdoc_changes();
    if (changes.added.erase(subdoc.identity()) == 0) {
      changes.removed.emplace(subdoc.identity(), subdoc);
    }
  } else if (item->content.is(ContentKind::Type)) {
    SharedType* type = item->content.type();
    txn.changed_types.erase(type);
    const size_t mark = stack.size();
    for (ItemBlock* child = type->first_child; child != nullptr; child = child->right) {
      if (!child->is_deleted()) stack.push_back(child);
    }
    for (const auto& entry : type->entries)
      stack.push_back(entry.second);
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(mark), stack.end());
  }

  if (item->is_linked()) {
    auto it = store.linked_by.find(item);
    if (it != store.linked_by.end()) {
      std::vector<SharedType*> linking = std::move(it->second);
      store.linked_by.erase(it);
      for (SharedType* type : linking)
        record_changed_type(txn, type, item->parent_sub);
    }
  }
}

}  // namespace

bool delete_item(Transaction& txn, ItemBlock* item) {
  if (item->is_deleted()) return false;
  std::vector<ItemBlock*> stack;
  delete_one(txn, item, stack);
  while (!stack.empty()) {
    ItemBlock* child = stack.back();
    stack.pop_back();
    if (child->is_deleted()) {
      txn.merge_candidates.push_back(child->id);
    } else {
      delete_one(txn, child, stack);
    }
  }
  return true;
}

// ---- subdocuments

void destroy_doc(const Doc& doc, Transaction& parent) {
  Transaction txn = begin_transaction(doc);
  DocStore& store = txn.store();

  std::vector<Doc> subdocs;
  subdocs.reserve(store.subdocs.size());
  for (const auto& entry : store.subdocs)
    subdocs.push_back(entry.second);
  for (const Doc& subdoc : subdocs)
    destroy_doc(subdoc, txn);

  ItemBlock* holder = store.holder;
  store.holder = nullptr;
  if (holder != nullptr && holder->content.is(ContentKind::Doc)) {
    DocOptions options = *doc.options();
    options.should_load = false;
    Doc fresh = doc_with_options(std::move(options), holder);
    SubdocChanges& changes = parent.subdoc_changes();
    if (!holder->is_deleted()) changes.added.emplace(fresh.identity(), fresh);
    // The parent's commit destroys what `removed` holds; the destroyed document is done with, so
    // the entry is its replacement, which the holder now names.
    changes.removed.emplace(fresh.identity(), fresh);
    holder->content = BlockContent::doc(std::move(fresh));
  }

  if (store.events) {
    std::unique_ptr<DocEvents> events = std::move(store.events);
    events->destroyed.call(static_cast<const Transaction&>(txn), doc);
  }
}

// ---- commit

namespace {

// Fires document-level lists with the record taken out of the store, so that a callback cannot
// reach it through the store meanwhile; a record a callback made in the meantime is dropped.
template <typename Fire>
void with_events(Transaction& txn, Fire&& fire) {
  DocStore& store = txn.store();
  if (!store.events) return;
  std::unique_ptr<DocEvents> events = std::move(store.events);
  fire(*events);
  store.events = std::move(events);
}

bool changed_document(const Transaction& txn) {
  for (const auto& entry : txn.delete_set) {
    if (!entry.second.empty()) return true;
  }
  return !(txn.after_state() == txn.before_state());
}

Bytes encode_transaction_update(const Transaction& txn) {
  Bytes out;
  out.reserve(1024);
  write_missing_blocks(out, txn.store().blocks, txn.before_state());
  write_delete_set(out, txn.delete_set);
  return out;
}

}  // namespace

// The order of the steps is the contract observers rely on. This is the first part of the
// commit; type events and deep delivery, garbage collection, block merging and the subdocument
// step come in at the places marked below.
void commit(Transaction& txn) {
  if (txn.committed_) return;
  txn.committed_ = true;
  const Transaction& view = txn;

  with_events(txn, [&view](DocEvents& events) { events.before_observers.call(view); });

  // TODO(commit): type events and deep delivery to the changed types' observers.

  with_events(txn, [&view](DocEvents& events) { events.after_observers.call(view); });

  // TODO(commit): garbage collection over delete_set (unless skip_gc), then block merging at the
  // deleted ranges, after inserts and at merge_candidates: all before anything is encoded.

  with_events(txn, [&view](DocEvents& events) {
    if (!events.after_cleanup.empty()) {
      CommitSummary summary{view.before_state(), view.after_state(), view.delete_set};
      events.after_cleanup.call(view, summary);
    }
    if (events.update_v1.size_undrained() != 0 && changed_document(view)) {
      Bytes update = encode_transaction_update(view);
      events.update_v1.call(view, ByteView(update));
    }
  });

  // TODO(commit): the subdocument step (added, removed, loaded; subdoc_changes observers).
}

}  // namespace crdt
