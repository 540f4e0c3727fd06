#include "crdt/transaction.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "crdt/internal/gc.h"
#include "crdt/internal/sequence_index.h"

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
  changed_types = ChangedTypes(std::move(store_->spare_changed_types));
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
      local_(other.local_),
      committed_(other.committed_),
      before_state_(std::move(other.before_state_)),
      after_state_(std::move(other.after_state_)),
      subdocs_(std::move(other.subdocs_)) {
  other.lock_.reset();
}

Transaction::~Transaction() {
  if (!lock_) return;
  commit(*this);
  store_->spare_changed_types = changed_types.take_storage();
  if (!insert_set.empty() && store_->spare_inserted.empty())
    store_->spare_inserted = insert_set.extract(insert_set.begin());
}

void Transaction::note_inserted(ClientID client, Clock start, Clock end) {
  auto it = insert_set.find(client);
  if (it == insert_set.end()) {
    // Most transactions insert for one writer: its entry is the last transaction's, so that a
    // stream of small transactions does not allocate one each.
    if (!store_->spare_inserted.empty()) {
      ClientRanges::node_type node = std::move(store_->spare_inserted);
      node.key() = client;
      node.mapped().clear();
      it = insert_set.insert(std::move(node)).position;
    } else {
      it = insert_set.try_emplace(client).first;
    }
  }
  insert_range(it->second, start, end);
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

namespace {

// The writer's entry of current_state_vector: the end of its list, or the start of its first hole.
Clock current_clock(const BlockStore& blocks, ClientID client) {
  auto holes = blocks.holes.find(client);
  if (holes != blocks.holes.end() && !holes->second.empty()) return holes->second.front().start;
  const BlockList* list = blocks.list(client);
  return list == nullptr ? 0 : list->end_clock();
}

}  // namespace

Clock Transaction::before_clock(ClientID client) const {
  if (before_state_) return before_state_->get(client);
  Clock clock = current_clock(store_->blocks, client);
  auto inserted = insert_set.find(client);
  if (inserted != insert_set.end() && !inserted->second.empty()) {
    clock = std::min(clock, inserted->second.front().start);
  }
  return clock;
}

bool Transaction::changed_document() const {
  // A writer with an inserted range ends above where it started (before_state stops at the
  // range's start at the latest, after_state reaches its end), so the two states differ exactly
  // when something was inserted.
  for (const auto& entry : delete_set) {
    if (!entry.second.empty()) return true;
  }
  for (const auto& entry : insert_set) {
    if (!entry.second.empty()) return true;
  }
  return false;
}

SubdocChanges& Transaction::subdoc_changes() {
  if (!subdocs_) subdocs_ = std::make_unique<SubdocChanges>();
  return *subdocs_;
}

Transaction begin_transaction(const Doc& doc) {
  return new_transaction(lock_for_write(doc));
}

Transaction begin_transaction(const Doc& doc, std::optional<ByteView> origin) {
  return new_transaction(lock_for_write(doc), origin);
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

Result<Subscription, DocInUse> observe_local_update_v1(const Doc& doc, UpdateCallback callback) {
  std::optional<WriteLock> lock = try_lock_for_write(doc);
  if (!lock) return Err{DocInUse{}};
  return init_observers(doc.store_unlocked()).local_update_v1.subscribe(std::move(callback));
}

// ---- store operations inside a transaction

void record_changed_type(Transaction& txn, SharedType* type, const SharedText& key) {
  const ItemBlock* owner = type->owner;
  if (owner != nullptr) {
    // A type made by this transaction, or inside a deleted one, has no events. Whether this
    // transaction made it is asked of its insert set, not of the clock it started from: a
    // transaction that fills a gap of a writer also inserts clocks below types that writer
    // placed earlier, behind the gap, and those types must keep their events.
    if (owner->is_deleted()) return;
    if (ranges_contain(txn.insert_set, owner->id)) return;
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
  txn.note_inserted(client, clock, clock + len);
  put_block(txn.store().blocks, client, BlockRef::gc(clock, len));
}

namespace {

// Deletes one item that is not deleted yet and pushes what lies inside it (for a nested type) on
// the work stack, last collected first, so they come off the stack in collection order.
void delete_one(Transaction& txn, ItemBlock* item, std::vector<ItemBlock*>& stack,
                ItemSource source) {
  DocStore& store = txn.store();
  SharedType* parent = item->parent.as_type();
  if (parent != nullptr && item->is_countable() && !item->parent_sub) {
    parent->clock_len -= item->len;
    parent->content_len -= content_length(*item, store.offset_kind);
    if (source == ItemSource::Remote) parent->forget_positions();
  }
  const bool counted = item->counts();
  item->set_flag(kItemDeleted, true);
  if (counted) {
    if (SequenceIndex* index = sequence_index_of(*item)) index->recount(item);
  }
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

bool delete_item(Transaction& txn, ItemBlock* item, ItemSource source) {
  if (item->is_deleted()) return false;
  std::vector<ItemBlock*> stack;
  delete_one(txn, item, stack, source);
  while (!stack.empty()) {
    ItemBlock* child = stack.back();
    stack.pop_back();
    if (child->is_deleted()) {
      txn.merge_candidates.push_back(child->id);
    } else {
      // What lies inside a deleted type is nobody's edit by index.
      delete_one(txn, child, stack, ItemSource::Remote);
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

// The transaction's update, into `out`: for every writer whose clock advanced, its blocks from
// the clock it had before, then the transaction's deletions. Only writers it inserted for can
// have advanced.
void encode_transaction_update(const Transaction& txn, Bytes& out) {
  const BlockStore& blocks = txn.store().blocks;
  // Most transactions are one writer's: a few are kept without an allocation.
  std::pair<ClientID, Clock> few[4];
  std::vector<std::pair<ClientID, Clock>> many;
  size_t count = 0;
  for (const auto& entry : txn.insert_set) {
    if (entry.second.empty()) continue;
    const Clock before = txn.before_clock(entry.first);
    if (current_clock(blocks, entry.first) <= before) continue;
    if (count < 4) {
      few[count++] = {entry.first, before};
    } else {
      if (many.empty()) many.assign(few, few + count);
      many.emplace_back(entry.first, before);
    }
  }
  out.clear();
  out.reserve(1024);
  write_client_groups(out, blocks,
                      many.empty() ? std::span(few, count) : std::span(many.data(), many.size()));
  write_delete_set(out, txn.delete_set);
}

bool make_event(const Transaction& txn, SharedType* type, const ChangedKeys& keys,
                TypeEvent* event) {
  event->target = type;
  event->current_target = type;
  event->transaction = &txn;
  switch (type->kind) {
    case TypeRef::Array:
      event->kind = TypeEventKind::Array;
      return true;
    case TypeRef::Text:
      event->kind = TypeEventKind::Text;
      return true;
    case TypeRef::Map:
      event->kind = TypeEventKind::Map;
      event->keys = &keys;
      return true;
    case TypeRef::XmlElement:
    case TypeRef::XmlFragment:
      event->kind = TypeEventKind::Xml;
      event->xml_class = type->kind == TypeRef::XmlElement ? XmlClass::Element : XmlClass::Fragment;
      event->keys = &keys;
      event->children_changed = keys.sequence;
      return true;
    case TypeRef::XmlText:
      event->kind = TypeEventKind::XmlText;
      event->keys = &keys;
      return true;
    default:
      return false;  // no events for hooks, subdocument and undefined types
  }
}

// Per deep-observed type, the events (by index) that reach it, in the order they were made.
class DeepGroups {
 public:
  void add(SharedType* type, size_t event) {
    auto [it, fresh] = index_.try_emplace(type, groups_.size());
    if (fresh) groups_.emplace_back(type, std::vector<size_t>());
    groups_[it->second].second.push_back(event);
  }
  std::vector<std::pair<SharedType*, std::vector<size_t>>>& groups() { return groups_; }

 private:
  std::unordered_map<SharedType*, size_t> index_;
  std::vector<std::pair<SharedType*, std::vector<size_t>>> groups_;
};

bool has_deep_observers(const SharedType* type) {
  const DeepObserverList* list = type->deep_observers_if_any();
  return list != nullptr && list->size_undrained() != 0;
}

// The event at `index` reaches the deep observers of its type and of every ancestor, and of the
// types linking an ancestor's holder (each of those once).
void collect_deep_targets(const DocStore& store, SharedType* from, size_t index,
                          DeepGroups& groups) {
  std::unordered_set<SharedType*> visited;
  std::vector<SharedType*> starts{from};
  while (!starts.empty()) {
    SharedType* type = starts.back();
    starts.pop_back();
    while (type != nullptr) {
      if (has_deep_observers(type)) groups.add(type, index);
      const ItemBlock* owner = type->owner;
      if (owner == nullptr) break;
      if (owner->is_linked()) {
        auto it = store.linked_by.find(owner);
        if (it != store.linked_by.end()) {
          for (SharedType* linking : it->second) {
            if (visited.insert(linking).second) starts.push_back(linking);
          }
        }
      }
      type = owner->parent.as_type();
    }
  }
}

// Whether any observer could see an event of `type`: its own, or a deep observer above it. Most
// documents have none, and then no event is made at all (and nothing is allocated to find out).
bool anyone_listens(const DocStore& store, const SharedType* type) {
  const TypeObserverList* own = type->observers_if_any();
  if (own != nullptr && own->size_undrained() != 0) return true;
  bool linked = false;
  for (const SharedType* t = type; t != nullptr;) {
    if (has_deep_observers(t)) return true;
    const ItemBlock* owner = t->owner;
    if (owner == nullptr) break;
    linked = linked || owner->is_linked();
    t = owner->parent.as_type();
  }
  if (!linked) return false;
  // Types linking an ancestor's holder count as ancestors too.
  std::vector<const SharedType*> starts{type};
  std::unordered_set<const SharedType*> visited;
  while (!starts.empty()) {
    const SharedType* t = starts.back();
    starts.pop_back();
    for (; t != nullptr; t = t->owner == nullptr ? nullptr : t->owner->parent.as_type()) {
      if (has_deep_observers(t)) return true;
      const ItemBlock* owner = t->owner;
      if (owner == nullptr || !owner->is_linked()) continue;
      auto it = store.linked_by.find(owner);
      if (it == store.linked_by.end()) continue;
      for (const SharedType* linking : it->second) {
        if (visited.insert(linking).second) starts.push_back(linking);
      }
    }
  }
  return false;
}

void fire_type_events(Transaction& txn) {
  const Transaction& view = txn;
  const DocStore& store = txn.store();
  std::vector<std::unique_ptr<TypeEvent>> events;  // each stays where it is while more are made
  DeepGroups groups;
  for (auto& entry : txn.changed_types) {
    SharedType* type = entry.first;
    TypeEvent event;
    if (!make_event(view, type, entry.second, &event) || !anyone_listens(store, type)) continue;
    events.push_back(std::make_unique<TypeEvent>(event));
    if (TypeObserverList* own = type->observers_if_any()) own->call(view, *events.back());
    collect_deep_targets(store, type, events.size() - 1, groups);
  }
  for (auto& group : groups.groups()) {
    SharedType* type = group.first;
    std::vector<const TypeEvent*> list;
    list.reserve(group.second.size());
    for (size_t index : group.second) {
      events[index]->current_target = type;
      list.push_back(events[index].get());
    }
    if (list.size() > 1) {
      // Shallower events first; events of one depth keep the order they were made in.
      std::vector<std::pair<size_t, const TypeEvent*>> keyed;
      keyed.reserve(list.size());
      for (const TypeEvent* e : list)
        keyed.emplace_back(event_path_length(*e), e);
      std::stable_sort(keyed.begin(), keyed.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      for (size_t i = 0; i < keyed.size(); ++i)
        list[i] = keyed[i].second;
    }
    if (DeepObserverList* deep = type->deep_observers_if_any()) deep->call(view, list);
  }
}

// Subdocuments added by this transaction join the document (its writer identity, its collection)
// and run their own commit; removed ones leave it and are destroyed after observers heard of both.
void finish_subdocs(Transaction& txn) {
  std::unique_ptr<SubdocChanges> changes = txn.take_subdoc_changes();
  DocStore& store = txn.store();
  const std::shared_ptr<const DocOptions> own = txn.doc().options();
  for (const auto& entry : changes->added) {
    Doc subdoc = entry.second;
    Transaction sub = new_transaction(lock_for_write(subdoc));
    sub.store().client_id = store.client_id;
    DocOptions options = *subdoc.options();
    options.client_id = store.client_id;
    if (!options.collection_id) options.collection_id = own->collection_id;
    subdoc.set_options(std::move(options));
    store.subdocs.insert_or_assign(subdoc.identity(), subdoc);
  }
  for (const auto& entry : changes->removed)
    store.subdocs.erase(entry.first);
  const Transaction& view = txn;
  with_events(txn, [&view, &changes](DocEvents& events) {
    if (!events.subdoc_changes.empty()) events.subdoc_changes.call(view, *changes);
  });
  for (const auto& entry : changes->removed)
    destroy_doc(entry.second, txn);
}

}  // namespace

// A large update's buffer is not kept after its commit.
constexpr size_t kKeptUpdateBuffer = 64 * 1024;

// The order of the steps is the contract observers rely on: type and deep observers see the
// transaction's changes before anything is collected or merged; the update observers get the
// compacted update, encoded once.
void commit(Transaction& txn) {
  if (txn.committed_) return;
  txn.committed_ = true;
  const Transaction& view = txn;

  with_events(txn, [&view](DocEvents& events) { events.before_observers.call(view); });
  if (!txn.changed_types.empty()) fire_type_events(txn);
  with_events(txn, [&view](DocEvents& events) { events.after_observers.call(view); });

  if (!txn.store().skip_gc) {
    collect_garbage(txn);
  } else {
    txn.store().kept.released.clear();  // nothing is collected here
  }
  merge_blocks(txn);

  Bytes& update = txn.store().update_buffer;
  with_events(txn, [&view, &update](DocEvents& events) {
    if (!events.after_cleanup.empty()) {
      CommitSummary summary{view.before_state(), view.after_state(), view.delete_set};
      events.after_cleanup.call(view, summary);
    }
    const bool wanted = events.update_v1.size_undrained() != 0 ||
                        (view.local() && events.local_update_v1.size_undrained() != 0);
    if (wanted && view.changed_document()) {
      // The store's own buffer, kept between commits: a document commits many small updates.
      encode_transaction_update(view, update);
      events.update_v1.call(view, ByteView(update));
      if (view.local()) events.local_update_v1.call(view, ByteView(update));
      if (update.capacity() > kKeptUpdateBuffer) Bytes().swap(update);
    }
  });

  if (txn.subdoc_changes_if_any() != nullptr) finish_subdocs(txn);
}

size_t event_path_length(const TypeEvent& event) {
  const ItemBlock* stop = event.current_target->owner;
  size_t length = 0;
  for (const ItemBlock* item = event.target->owner; item != nullptr;) {
    if (stop != nullptr && item->id == stop->id) break;
    ++length;
    const SharedType* parent = item->parent.as_type();
    if (parent == nullptr) break;
    item = parent->owner;
  }
  return length;
}

}  // namespace crdt
