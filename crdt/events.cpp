/*
 * Works out what a commit did to a shared type by asking of each item whether it was live before
 * the transaction and whether it is live now, using the transaction's insert and delete sets. Key
 * changes and the delta are computed on first request and kept in the event's shared `changes`, so
 * observers of one event share the work; the path is rebuilt on each call. The results describe
 * the commit only while the item lists are still as it left them.
 */
#include "crdt/events.h"

#include <algorithm>
#include <utility>

#include "crdt/internal/doc_store.h"

namespace crdt {

namespace detail {
// An unset optional means not computed yet; an empty vector is a valid result and is not computed
// again.
struct EventChanges {
  std::optional<std::vector<KeyChange>> keys;
  std::optional<std::vector<Delta>> delta;
};
}  // namespace detail

namespace {

detail::EventChanges& changes_of(const TypeEvent& event) {
  if (!event.changes) event.changes = std::make_shared<detail::EventChanges>();
  return *event.changes;
}

// Looks up only the block's first unit, so the answer holds for the whole block only if no block
// straddles the edge of an inserted range.
bool inserted_by(const Transaction& txn, const ItemBlock& item) {
  return ranges_contain(txn.insert_set, item.id);
}

bool deleted_by(const Transaction& txn, const ItemBlock& item) {
  return item.is_deleted() && ranges_contain(txn.delete_set, item.id);
}

// Whether the item was there, live, before the transaction.
bool live_before(const Transaction& txn, const ItemBlock& item) {
  // An item deleted by this transaction still counts as live before it; one deleted by an earlier
  // transaction does not.
  return !inserted_by(txn, item) && (!item.is_deleted() || deleted_by(txn, item));
}

bool is_text_kind(TypeRef kind) {
  return kind == TypeRef::Text || kind == TypeRef::XmlText;
}

// The attributes whose value differs between `before` and `after`, with their value after (Null
// for one that went).
TextAttributes changed_attributes(const TextAttributes& before, const TextAttributes& after) {
  // From {bold: true} to {italic: true} the result is {italic: true, bold: null}.
  TextAttributes changed;
  for (const auto& [key, value] : after) {
    auto it = before.find(key);
    if (it == before.end() || !(it->second == value)) changed.emplace(key, value);
  }
  for (const auto& entry : before) {
    if (after.count(entry.first) == 0) changed.emplace(entry.first, DocValue::null());
  }
  return changed;
}

// Appends `op`, joined to the last one when both are of one kind with the same attributes: runs
// of text join, elements join, but an embed in a text stays an insert of its own.
void push(std::vector<Delta>& delta, Delta op, bool text_kind) {
  if (!delta.empty()) {
    Delta& last = delta.back();
    if (last.kind == op.kind && last.attributes == op.attributes) {
      // Retains and deletions carry nothing but a length, so retain 3 followed by retain 4 becomes
      // retain 7.
      if (op.kind != Delta::Kind::Insert) {
        last.len += op.len;
        return;
      }
      // An op without values is a text run. In an array, inserts of [1] and [2] become one insert
      // of [1, 2] with length 2.
      const bool both_text = last.values.empty() && op.values.empty();
      if (both_text || (!text_kind && !last.values.empty() && !op.values.empty())) {
        last.text += op.text;
        last.values.insert(last.values.end(), std::make_move_iterator(op.values.begin()),
                           std::make_move_iterator(op.values.end()));
        last.len += op.len;
        return;
      }
    }
  }
  delta.push_back(std::move(op));
}

// A single walk sees both the old and the new sequence, because deleted items are still linked. An
// untouched "ab", a deleted "c" and a new "xy" give retain 2, delete 1, insert "xy".
std::vector<Delta> compute_delta(const TypeEvent& event) {
  std::vector<Delta> delta;
  const Transaction& txn = *event.transaction;
  const SharedType& type = *event.target;
  const OffsetKind unit = txn.store().offset_kind;
  const bool text_kind = is_text_kind(type.kind);
  // Formatting in force in the sequence as it was before the commit and as it is now.
  TextAttributes before;
  TextAttributes now;
  for (const ItemBlock* item = type.first_child; item != nullptr; item = item->right) {
    const BlockContent& content = item->content;
    const bool inserted = inserted_by(txn, *item);
    if (content.is(ContentKind::Format)) {
      if (!text_kind) continue;
      // A mark added by this commit enters only `now`, one it removed enters only `before`, and an
      // untouched live mark enters both, so it cancels out in later retains.
      if (live_before(txn, *item)) apply_mark(before, content.format());
      if (!item->is_deleted()) apply_mark(now, content.format());
      continue;
    }
    if (!item->is_countable()) continue;
    const uint32_t units = content_length(*item, unit);
    if (inserted) {
      if (item->is_deleted()) continue;  // came and went within the commit
      Delta op;
      op.kind = Delta::Kind::Insert;
      op.len = units;
      if (text_kind && content.is(ContentKind::String)) {
        op.text = std::string(content.text().view());
      } else {
        op.values = content_values(content);
      }
      if (text_kind) op.attributes = now;
      push(delta, std::move(op), text_kind);
    } else if (deleted_by(txn, *item)) {
      push(delta, Delta::erase(units), text_kind);
    } else if (!item->is_deleted()) {
      push(delta,
           Delta::retain(units, text_kind ? changed_attributes(before, now) : TextAttributes()),
           text_kind);
    }
  }
  // A plain retain at the end says nothing, as whatever follows the last op is unchanged. One pop
  // is enough because push has already joined equal neighbours.
  if (!delta.empty() && delta.back().kind == Delta::Kind::Retain &&
      delta.back().attributes.empty()) {
    delta.pop_back();
  }
  return delta;
}

std::vector<KeyChange> compute_key_changes(const TypeEvent& event) {
  std::vector<KeyChange> changes;
  if (event.keys == nullptr) return changes;
  const Transaction& txn = *event.transaction;
  for (const SharedText& key : event.keys->keys) {
    const ItemBlock* item = event.target->entry(key.view());
    if (item == nullptr) continue;
    const ItemBlock* before = item;  // the key's value before the commit, if it had one
    // Values set in this commit are skipped by walking left to older ones. A key holding 1 that is
    // set to 2 and then 3 yields one Update with old value 1.
    if (inserted_by(txn, *item)) {
      before = item->left;
      while (before != nullptr && inserted_by(txn, *before))
        before = before->left;
    }
    const bool had = before != nullptr && live_before(txn, *before);
    KeyChange change;
    change.key = std::string(key.view());
    if (!item->is_deleted()) {
      // `item` equals `before` only when this commit did not insert it, and being live it still
      // holds its old value.
      if (item == before) continue;  // unchanged
      change.action = had ? KeyAction::Update : KeyAction::Add;
    } else {
      if (!had) continue;  // set and deleted within the commit, or long gone
      change.action = KeyAction::Delete;
    }
    // The old value is read from the item's own content, even if the item is now deleted, so this
    // has to run while that content is still kept.
    if (had) change.old_value = content_last_value(before->content);
    changes.push_back(std::move(change));
  }
  // Strings compare by bytes, so "B" sorts before "a".
  std::sort(changes.begin(), changes.end(),
            [](const KeyChange& a, const KeyChange& b) { return a.key < b.key; });
  return changes;
}

}  // namespace

// Climbs from the target through its owners, collecting the deepest segment first. For a text
// under key "body" of a map at index 2 of the observed array it gathers "body", then 2, and the
// reversal gives [2, "body"]. When the target is the observed type itself the path is empty.
std::vector<PathSegment> event_path(const TypeEvent& event) {
  std::vector<PathSegment> path;
  // Null when the observed type has no owning item; the climb then ends where the owners run out.
  const ItemBlock* stop = event.current_target->owner;
  const OffsetKind unit = event.transaction->store().offset_kind;
  for (const ItemBlock* item = event.target->owner; item != nullptr;) {
    if (stop != nullptr && item->id == stop->id) break;
    const SharedType* parent = item->parent.as_type();
    PathSegment segment;
    if (item->parent_sub) {
      segment.by_key = true;
      segment.key = std::string(item->parent_sub.view());
    } else if (parent != nullptr) {
      // Sums lengths rather than items: a live block of three elements moves the index by 3.
      for (const ItemBlock* i = parent->first_child; i != nullptr && i != item; i = i->right) {
        if (i->counts()) segment.index += content_length(*i, unit);
      }
    }
    path.push_back(std::move(segment));
    if (parent == nullptr) break;
    item = parent->owner;
  }
  std::reverse(path.begin(), path.end());
  return path;
}

const std::vector<KeyChange>& event_key_changes(const TypeEvent& event) {
  detail::EventChanges& changes = changes_of(event);
  if (!changes.keys) changes.keys = compute_key_changes(event);
  return *changes.keys;
}

const std::vector<Delta>& event_delta(const TypeEvent& event) {
  detail::EventChanges& changes = changes_of(event);
  if (!changes.delta) {
    // An event without a key set is taken as a change of the sequence. If only keys changed, an
    // empty delta is cached without walking the items.
    const bool sequence = event.keys == nullptr || event.keys->sequence;
    changes.delta = sequence ? compute_delta(event) : std::vector<Delta>();
  }
  return *changes.delta;
}

Subscription observe(Transaction&, SharedType& type, TypeCallback callback) {
  return type.observers().subscribe(std::move(callback));
}

Subscription observe_deep(Transaction&, SharedType& type, DeepCallback callback) {
  return type.deep_observers().subscribe(std::move(callback));
}

}  // namespace crdt
