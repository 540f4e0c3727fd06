/*
 * Turns commits into steps on two stacks and reverses a step by deleting what now stands for its
 * insertions and integrating fresh copies of what it deleted. Popping applies a step and parks it
 * in `popped_` with `pending_` set; on_commit, called as the transaction commits, then files the
 * resulting change on the opposite stack and hands over the kept ranges. Steps hold clock ranges
 * rather than item pointers, because items are cut as slices are isolated. An original leads to
 * its copy through `redone`, and those links let a later undo or redo find the content again.
 */
#include "crdt/undo_manager.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "crdt/internal/doc_store.h"
#include "crdt/internal/integrate.h"

namespace crdt {

namespace {

// A transaction without an origin matches nothing, not even empty `bytes`. Sizes are compared
// first, so memcmp reads no further than either buffer, and empty buffers never reach it.
bool same_bytes(std::optional<ByteView> origin, const Bytes& bytes) {
  return origin && origin->size() == bytes.size() &&
         (bytes.empty() || std::memcmp(origin->data(), bytes.data(), bytes.size()) == 0);
}

// A copy of an item's content for the item that brings it back; none for content that cannot
// come back (collected content, a subdocument).
std::optional<BlockContent> copy_content(const BlockContent& content) {
  switch (content.kind()) {
    case ContentKind::Json:
      return BlockContent::json(content.json());
    case ContentKind::Binary: {
      const ByteView bytes = content.binary().as_buffer();
      return BlockContent::binary(Bytes(bytes.begin(), bytes.end()));
    }
    case ContentKind::String:
      return BlockContent::string(ShortText(content.text().view()));
    case ContentKind::Embed:
      return BlockContent::embed(content.embed());
    case ContentKind::Format:
      return BlockContent::format(content.format().key, content.format().value);
    // The new type starts empty, with just the kind and tag name. Its children are separate
    // deleted items, which restore puts into this copy one by one.
    case ContentKind::Type: {
      const SharedType& type = *content.type();
      return BlockContent::type(std::make_unique<SharedType>(type.kind, type.tag_name));
    }
    case ContentKind::Any:
      return BlockContent::any(content.any());
    case ContentKind::Deleted:
    case ContentKind::Doc:
      break;
  }
  return std::nullopt;
}

// The item that starts at `id`, cut out of the one holding it; null when a GC range holds it.
ItemBlock* item_starting_at(DocStore& store, const ID& id) {
  ItemBlock* item = store.blocks.find_item(id);
  // A cut is needed only when `id` falls inside the item. For an item at clock 10 with length 5
  // and an `id` at clock 12, the slice is offsets 2 to 4, so the result holds clocks 12 to 14.
  if (item == nullptr || item->id.clock == id.clock) return item;
  return isolate_slice(store, item, id.clock - item->id.clock, item->len - 1);
}

// Calls `take` with every item now standing for the clocks of `ranges`, each cut to exactly the
// clocks it stands for: the item itself, or, where an undo or redo brought it back, the copy
// (followed as far as copies were made). Clocks held by GC ranges are passed over.
template <typename Take>
void for_each_current(DocStore& store, const ClientRanges& ranges, Take&& take) {
  struct Run {
    ID at;
    uint32_t len;
  };
  std::vector<Run> work;
  for (const auto& [client, list] : ranges) {
    // Pushed last to first, so that a client's first range ends up on top and is taken first.
    for (size_t k = list.size(); k-- > 0;)
      work.push_back(Run{ID{client, list[k].start}, list[k].len()});
  }
  // A stack, with the first run on top: copies are followed before the next run is taken.
  while (!work.empty()) {
    Run run = work.back();
    work.pop_back();
    const BlockRef* ref = store.blocks.find(run.at);
    if (ref == nullptr) continue;
    // A run may span several blocks, so only the part in this block is handled now. A run of 10
    // from clock 5 on a block ending at 9 gives n = 4, and a run of 6 from clock 9 goes back on
    // the stack. The block is looked up anew for each run, since cutting changes the list.
    const uint32_t n = std::min<uint32_t>(run.len, ref->end() - run.at.clock);
    if (n < run.len) work.push_back(Run{ID{run.at.client, run.at.clock + n}, run.len - n});
    ItemBlock* item = ref->item();
    if (item == nullptr) continue;
    const uint32_t offset = run.at.clock - item->id.clock;
    // A copy has the length of its original, so offsets carry over: if the item at clock 10 was
    // copied to clock 40, a run at 12 continues at 42. That copy may have a copy too, hence back
    // on the stack rather than straight to `take`.
    if (item->redone) {
      const ID copy = item->redone.value();
      work.push_back(Run{ID{copy.client, copy.clock + offset}, n});
      continue;
    }
    take(isolate_slice(store, item, offset, offset + n - 1));
  }
}

// Whether the type holds, at any depth, live content outside `own` (by clocks).
bool holds_content_outside(const SharedType& type, const ClientRanges& own) {
  // One range must hold the whole item. An item with clocks 10 to 14 against a range of 10 to 12
  // counts as outside content.
  auto covered = [&own](const ItemBlock& item) {
    const auto list = own.find(item.id.client);
    if (list == own.end()) return false;
    for (const ClockRange& r : list->second) {
      if (r.start <= item.id.clock && item.end() <= r.end) return true;
    }
    return false;
  };
  auto check = [&](const ItemBlock* item) {
    if (item->is_deleted()) return false;
    // Items that are not countable do not make a type worth keeping by themselves. A nested type
    // that is covered still has to be searched, since somebody else may have written inside it.
    if (item->is_countable() && !covered(*item)) return true;
    return item->content.is(ContentKind::Type) && holds_content_outside(*item->content.type(), own);
  };
  for (const ItemBlock* item = type.first_child; item != nullptr; item = item->right) {
    if (check(item)) return true;
  }
  for (const auto& entry : type.entries) {
    if (entry.second != nullptr && check(entry.second)) return true;
  }
  return false;
}

}  // namespace

UndoManager::UndoManager(Transaction& txn, const std::vector<const SharedType*>& scope,
                         UndoOptions options)
    : doc_(txn.doc()), options_(std::move(options)) {
  for (const SharedType* type : scope) {
    if (type->owner == nullptr) {
      scope_.push_back(ScopeKey{true, type->root_name, ID{}});
    } else {
      scope_.push_back(ScopeKey{false, SharedText(), type->owner->id});
    }
  }
  commits_ = init_observers(txn.store()).after_observers.subscribe([this](const Transaction& t) {
    on_commit(t);
  });
}

UndoManager::~UndoManager() {
  if (closed_) return;
  // The subscription calls back through `this`, so it ends before the rest is taken down. The lock
  // comes after that, because releasing kept ranges changes the store.
  commits_.release();
  WriteLock lock = lock_for_write(doc_);
  DocStore& store = doc_.store_unlocked();
  release(store, undo_);
  release(store, redo_);
}

bool UndoManager::tracks(const Transaction& txn) const {
  if (!txn.local()) return false;
  const std::optional<ByteView> origin = txn.origin();
  if (!origin) return options_.track_no_origin;
  // The manager's own origin is tracked as well: an edit made with it while no undo or redo is
  // pending becomes an ordinary step.
  if (same_bytes(origin, options_.origin)) return true;
  return std::any_of(options_.tracked_origins.begin(), options_.tracked_origins.end(),
                     [&](const Bytes& tracked) { return same_bytes(origin, tracked); });
}

bool UndoManager::in_scope(const ItemBlock& item) const {
  // Climbs from the type holding the item towards the root, testing each type on the way, so an
  // item deep inside a scoped type counts too. A parent that is not resolved to a type ends the
  // climb with false.
  for (const SharedType* type = item.parent.as_type(); type != nullptr;) {
    const ItemBlock* owner = type->owner;
    for (const ScopeKey& key : scope_) {
      if (key.is_root ? owner == nullptr && key.name == type->root_name
                      : owner != nullptr && owner->id == key.owner) {
        return true;
      }
    }
    if (owner == nullptr) return false;
    type = owner->parent.as_type();
  }
  return false;
}

ClientRanges UndoManager::in_scope(const DocStore& store, const ClientRanges& ranges) const {
  ClientRanges out;
  CoveredBlocks pieces(ranges, store.blocks);
  BlockPiece piece;
  while (pieces.next(&piece)) {
    // A piece without an item is a GC range: it has no parent to test and no content to bring
    // back, so it is left out of the step.
    if (piece.item != nullptr && in_scope(*piece.item)) {
      add_range(out, piece.client, piece.clock, piece.clock + piece.len);
    }
  }
  return out;
}

void UndoManager::keep(Step& step, const ClientRanges& ranges) {
  // Each range a step holds is reported to the store once, because release later gives back
  // `step.kept` once. With clocks 0 to 9 already held and 5 to 14 asked for, only 10 to 14 are
  // passed on.
  ClientRanges fresh = subtract_ranges(ranges, step.kept);
  if (fresh.empty()) return;
  doc_.store_unlocked().kept.keep(fresh);
  merge_ranges(step.kept, std::move(fresh));
}

void UndoManager::release(DocStore& store, std::vector<Step>& steps) {
  for (const Step& step : steps)
    store.kept.release(step.kept);
  steps.clear();
}

void UndoManager::on_commit(const Transaction& txn) {
  // Both conditions are needed: the origin alone could belong to an ordinary edit, and a pending
  // pop alone does not show that this commit is the one carrying it.
  const bool own = pending_ != Pending::None && same_bytes(txn.origin(), options_.origin);
  if (!own && !tracks(txn)) return;
  DocStore& store = doc_.store_unlocked();  // the commit holds the write lock
  const Pending popped = own ? pending_ : Pending::None;
  pending_ = Pending::None;
  ClientRanges insertions = in_scope(store, txn.insert_set);
  ClientRanges deletions = in_scope(store, txn.delete_set);
  // An undo or redo may leave no change in scope. It then makes no step and sends no event, but
  // what the popped step kept must still be given back, as that step is on neither stack any more.
  if (insertions.empty() && deletions.empty()) {
    if (own) store.kept.release(popped_.kept);
    return;
  }

  const bool undoing = popped == Pending::Undo;
  const bool redoing = popped == Pending::Redo;
  std::vector<Step>& stack = undoing ? redo_ : undo_;
  if (undoing) {
    // Ends the capture, so that the next edit cannot join the step now on top of the undo stack. A
    // redo needs no such call: the redo stack is filled by undos, and an ordinary tracked change,
    // which starts the capture again, empties it.
    stop_capturing();
  } else if (!redoing) {
    release(store, redo_);
  }
  const uint64_t now = options_.now();
  // With a timeout of 500 and the last change at 10000, a change at 10499 joins and one at 10500
  // starts a new step. Zero in `last_change_` means the capture was stopped. If the clock went
  // back, the unsigned difference wraps to a huge value and a new step starts.
  const bool join = !undoing && !redoing && last_change_ > 0 &&
                    now - last_change_ < options_.capture_timeout_ms && !stack.empty();
  if (!join) {
    stack.push_back(Step{});
    stack.back().id = next_step_++;
  }
  // The window runs from the latest change, not from the start of the step: with a timeout of 500,
  // changes at 1000, 1400 and 1800 all end up in one step.
  if (!undoing && !redoing) last_change_ = now;
  Step& step = stack.back();
  merge_ranges(step.insertions, std::move(insertions));
  // Must come before the merge below, which moves `deletions` away.
  keep(step, deletions);
  merge_ranges(step.deletions, std::move(deletions));
  if (own) {
    // The popped step's originals stay kept with the step its undo made: undoing that one again
    // follows them to their copies.
    keep(step, popped_.kept);
    // Given back only after the new step holds the same ranges, so they are held by some step
    // throughout.
    store.kept.release(popped_.kept);
  }
  const UndoStack where = undoing ? UndoStack::Redo : UndoStack::Undo;
  if (!join) emit(UndoEvent::Kind::Added, where, step);
  // The popped step is on neither stack now, so meta() cannot find it; a listener gets its text
  // from the event.
  if (own) {
    emit(undoing ? UndoEvent::Kind::Undone : UndoEvent::Kind::Redone,
         undoing ? UndoStack::Undo : UndoStack::Redo, popped_);
  }
  popped_ = Step{};
}

bool UndoManager::undo() {
  if (closed_ || undo_.empty()) return false;
  // The commit comes when `txn` ends, after the result is known, and it is on_commit that then
  // adds the step to the other stack. The check above spares taking the write lock when there is
  // nothing to undo.
  Transaction txn = begin_transaction(doc_, ByteView(options_.origin));
  return undo(txn);
}

bool UndoManager::redo() {
  if (closed_ || redo_.empty()) return false;
  Transaction txn = begin_transaction(doc_, ByteView(options_.origin));
  return redo(txn);
}

bool UndoManager::undo(Transaction& txn) {
  return !closed_ && pop(txn, Pending::Undo);
}

bool UndoManager::redo(Transaction& txn) {
  return !closed_ && pop(txn, Pending::Redo);
}

bool UndoManager::pop(Transaction& txn, Pending which) {
  std::vector<Step>& from = which == Pending::Undo ? undo_ : redo_;
  while (!from.empty()) {
    // Taken off before it is applied, so deleted_by_a_step sees the other steps only. The step
    // itself is passed along separately.
    Step step = std::move(from.back());
    from.pop_back();
    if (apply_step(txn, step)) {
      pending_ = which;
      popped_ = std::move(step);
      return true;
    }
    // Nothing of it can change any more: it goes.
    txn.store().kept.release(step.kept);
  }
  return false;
}

bool UndoManager::apply_step(Transaction& txn, const Step& step) {
  DocStore& store = txn.store();
  // What stands now for the step's insertions, by clocks: restoring cuts items, so the items
  // are looked up again when they are deleted.
  ClientRanges live;
  // Resolves the insertions to whatever stands for them now, through earlier copies, and leaves
  // out what is already deleted or lies outside the scope.
  for_each_current(store, step.insertions, [&](ItemBlock* item) {
    if (!item->is_deleted() && in_scope(*item))
      add_range(live, item->id.client, item->id.clock, item->end());
  });
  std::vector<ItemBlock*> to_restore;
  {
    CoveredBlocks pieces(step.deletions, store.blocks);
    BlockPiece piece;
    while (pieces.next(&piece)) {
      if (piece.item == nullptr || !piece.item->is_deleted()) continue;
      // What the step both inserted and deleted did not exist before it, so it stays deleted. If
      // "abc" was typed and "b" removed within one step, undoing it must not bring "b" back.
      if (ranges_contain(step.insertions, ID{piece.client, piece.clock})) continue;
      ItemBlock* item = isolate_slice(store, piece.item, piece.first(), piece.last());
      if (in_scope(*item)) to_restore.push_back(item);
    }
  }
  // Looked at before anything is restored: the copies made below are nobody else's content.
  std::unordered_set<const ItemBlock*> staying;
  if (options_.keep_types_holding_others) {
    for_each_current(store, live, [&](ItemBlock* item) {
      if (item->content.is(ContentKind::Type) && holds_content_outside(*item->content.type(), live))
        staying.insert(item);
    });
  }
  // Lets restore tell a deleted parent that comes back in this same step from one that stays
  // deleted.
  const std::unordered_set<const ItemBlock*> restoring(to_restore.begin(), to_restore.end());
  bool changed = false;
  for (ItemBlock* item : to_restore) {
    if (restore(txn, item, step.insertions, restoring) != nullptr) changed = true;
  }
  // The copies just made took new clocks, which `live` does not contain, so this pass leaves them
  // alone.
  for_each_current(store, live, [&](ItemBlock* item) {
    if (staying.count(item) == 0 && delete_item(txn, item)) changed = true;
  });
  return changed;
}

bool UndoManager::deleted_by_a_step(const ID& id) const {
  // Lets restore_one pass over a key's later value whose deletion is recorded in a step on either
  // stack. Once that step is dropped, its deletions no longer count here and such a value can
  // block the key's return.
  for (const std::vector<Step>* stack : {&undo_, &redo_}) {
    for (const Step& step : *stack) {
      if (ranges_contain(step.deletions, id)) return true;
    }
  }
  return false;
}

ItemBlock* UndoManager::restore(Transaction& txn, ItemBlock* item, const ClientRanges& insertions,
                                const std::unordered_set<const ItemBlock*>& restoring) {
  DocStore& store = txn.store();
  // Restoring a child also restores the types around it, so an item may have its copy before its
  // own turn comes. That copy is returned rather than a second one made.
  if (item->redone) return item_starting_at(store, item->redone.value());
  // The deleted types around the item that come back with it, innermost first. A deleted type
  // that does not come back (another step, or a peer, deleted it) leaves nowhere to go.
  std::vector<ItemBlock*> chain{item};
  for (;;) {
    SharedType* parent = chain.back()->parent.as_type();
    if (parent == nullptr) return nullptr;
    ItemBlock* holder = parent->owner;
    // The climb ends at a root, at a type that is still live, or at one that already has a copy to
    // go into.
    if (holder == nullptr || !holder->is_deleted() || holder->redone) break;
    if (restoring.count(holder) == 0) return nullptr;
    chain.push_back(holder);
  }
  ItemBlock* made = nullptr;
  // Outermost first, since a child needs its parent's copy to go into. For deleted text in a
  // deleted paragraph of a deleted list, the chain is text, paragraph, list, and the copies are
  // made in the order list, paragraph, text.
  for (size_t i = chain.size(); i-- > 0;) {
    ItemBlock* original = chain[i];
    if (original->redone) {
      made = item_starting_at(store, original->redone.value());
      continue;
    }
    SharedType* parent = original->parent.as_type();
    if (ItemBlock* holder = parent->owner; holder != nullptr && holder->is_deleted()) {
      // Into the copy of the type, as far as copies were made.
      while (holder != nullptr && holder->redone)
        holder = item_starting_at(store, holder->redone.value());
      if (holder == nullptr || !holder->content.is(ContentKind::Type)) return nullptr;
      parent = holder->content.type();
    }
    made = restore_one(txn, original, parent, insertions);
    if (made == nullptr) return nullptr;
  }
  return made;
}

ItemBlock* UndoManager::restore_one(Transaction& txn, ItemBlock* item, SharedType* parent,
                                    const ClientRanges& insertions) {
  DocStore& store = txn.store();
  std::optional<BlockContent> content = copy_content(item->content);
  if (!content) return nullptr;
  ItemBlock* left = nullptr;
  ItemBlock* right = nullptr;
  // What stands in `parent` for an item: itself, or the copy an undo or redo made of it.
  auto in_parent = [&](ItemBlock* at) {
    // A neighbour that lives in another type, such as the old deleted parent, is of no use as a
    // position here. Its copies are tried in turn, and null means that none of them stands in
    // `parent`.
    while (at != nullptr && at->parent.as_type() != parent) {
      at = at->redone ? item_starting_at(store, at->redone.value()) : nullptr;
    }
    return at;
  };
  if (!item->parent_sub) {
    // Between its old neighbours (or what stands for them now).
    for (ItemBlock* n = item->left; n != nullptr; n = n->left) {
      if ((left = in_parent(n)) != nullptr) break;
    }
    // Starts at the item itself: in an unchanged parent the deleted original still has its place,
    // so the copy goes right before it. With A, deleted x, B the result is A, x's copy, x, B. In a
    // copied parent the original does not qualify, and the walk goes on to its old right
    // neighbours.
    for (ItemBlock* n = item; n != nullptr; n = n->right) {
      if ((right = in_parent(n)) != nullptr) break;
    }
  } else if (item->right != nullptr && item->parent.as_type() == parent) {
    // The key was written again after the item. Those later values may be passed over when they
    // are this manager's to undo (or copies it made); a value anybody else wrote stays.
    left = item;
    // Walks along the key's later values as long as each may be passed over. If the item was
    // replaced by b, which the step inserted, and b by a peer's c, the walk stops at b with c
    // still to its right, and the item is not restored. Without c, the copy goes after b.
    while (left != nullptr && left->right != nullptr &&
           (left->right->redone || ranges_contain(insertions, left->right->id) ||
            deleted_by_a_step(left->right->id))) {
      left = left->right;
      while (left != nullptr && left->redone)
        left = item_starting_at(store, left->redone.value());
    }
    if (left == nullptr || left->right != nullptr) return nullptr;
  } else {
    // Either nothing was written after the item, or `parent` is a copy with its own entries. The
    // new item follows the key's present entry, or comes first when there is none.
    left = parent->entry(item->parent_sub.view());
  }

  const ClientID client = store.client_id;
  const BlockList* own = store.blocks.list(client);
  // The copy is new content of this client, so it takes the next free clocks instead of the
  // deleted item's ID. With the list ending at 120 and a length of 3, it takes 120 to 122.
  const Clock clock = own == nullptr ? 0 : own->end_clock();
  OptionalId origin;
  if (left != nullptr) origin = left->last_id();
  OptionalId right_origin;
  if (right != nullptr) right_origin = right->id;
  ItemBlock* copy =
      store.blocks.arena().create(ID{client, clock}, item->len, origin, right_origin,
                                  ItemParent::type(parent), item->parent_sub, std::move(*content));
  // in_scope and restore climb from a type to its surroundings through `owner`, so the new type
  // must point at the item holding it.
  if (copy->content.is(ContentKind::Type)) copy->content.type()->owner = copy;
  // From here on, lookups of the original's clocks lead to the copy, clock for clock.
  item->redone = copy->id;
  ConflictScan scan;
  integrate_item(txn, copy, left, right, scan, ItemSource::Remote);
  return copy;
}

void UndoManager::clear(bool undo_stack, bool redo_stack) {
  if (closed_) return;
  WriteLock lock = lock_for_write(doc_);
  DocStore& store = doc_.store_unlocked();
  if (undo_stack) release(store, undo_);
  if (redo_stack) release(store, redo_);
}

void UndoManager::clear(Transaction& txn, bool undo_stack, bool redo_stack) {
  if (undo_stack) release(txn.store(), undo_);
  if (redo_stack) release(txn.store(), redo_);
}

void UndoManager::close(Transaction& txn) {
  if (closed_) return;
  // The stacks are emptied while `txn` gives access to the store. The destructor then finds the
  // manager closed and takes no lock, which is why it may run even while a transaction is open.
  clear(txn);
  commits_.release();
  closed_ = true;
}

UndoManager::Step* UndoManager::find(uint32_t id) {
  // Numbers are handed out from one counter for both stacks, so at most one step matches. The
  // pointer holds only until a stack changes.
  for (std::vector<Step>* stack : {&undo_, &redo_}) {
    for (Step& step : *stack) {
      if (step.id == id) return &step;
    }
  }
  return nullptr;
}

const UndoManager::Step* UndoManager::find(uint32_t id) const {
  // The cast is sound because the search itself modifies nothing, and the result is const again.
  return const_cast<UndoManager*>(this)->find(id);
}

std::optional<std::string> UndoManager::meta(uint32_t step) const {
  const Step* found = find(step);
  if (found == nullptr) return std::nullopt;
  return found->meta;
}

bool UndoManager::set_meta(uint32_t step, std::string json) {
  Step* found = find(step);
  if (found == nullptr) return false;
  found->meta = std::move(json);
  return true;
}

uint32_t UndoManager::top(UndoStack stack) const {
  const std::vector<Step>& steps = stack == UndoStack::Undo ? undo_ : redo_;
  // Zero cannot be mistaken for a step, as numbering starts at 1.
  return steps.empty() ? 0 : steps.back().id;
}

Subscription UndoManager::observe(std::function<void(const UndoEvent&)> callback) {
  return events_.subscribe(std::move(callback));
}

void UndoManager::emit(UndoEvent::Kind kind, UndoStack stack, const Step& step) {
  // Without listeners the event, with its copy of the meta text, is not built. With them, the copy
  // keeps the text fixed even if a callback sets the step's meta.
  if (events_.size_undrained() == 0) return;
  const UndoEvent event{kind, stack, step.id, step.meta};
  events_.call(event);
}

}  // namespace crdt
