// What the observers of shared types are told after each commit, and how they subscribe.
//
// `observe` calls back once per commit that changed the type, with one TypeEvent;
// `observe_deep` once per commit that changed the type or anything nested in it, with every such
// event (the type's own first, then deeper ones), each with its path from the observed type.
// From an event:
//   - event_key_changes: a map's (or an XML node's attributes') changed keys, each added,
//     updated or deleted, with the value it had before;
//   - event_delta: a sequence's change as a delta (crdt/delta.h): for texts the runs inserted
//     with their attributes, retains with the attributes that changed, deletions; for arrays and
//     XML children the elements inserted, retained and deleted;
//   - event_path: the keys and indices that lead from the observed type to the changed one;
//   - event.transaction: its origin and whether it was local.
// Applied to what the type showed before the commit, an event's delta (and key changes) give
// what it shows after. Events are good only while their observers are being called.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "crdt/delta.h"
#include "crdt/observer.h"
#include "crdt/shared_type.h"
#include "crdt/shared_value.h"
#include "crdt/transaction.h"
#include "crdt/type_event.h"

namespace crdt {

struct PathSegment {
  // A map key, or else an index in the parent's sequence.
  bool by_key = false;
  std::string key;
  uint32_t index = 0;

  friend bool operator==(const PathSegment&, const PathSegment&) = default;
};

enum class KeyAction : uint8_t { Add, Update, Delete };

struct KeyChange {
  std::string key;
  KeyAction action = KeyAction::Add;
  // Update and Delete: the value the key had before the commit (none when that content held no
  // value).
  std::optional<SharedValue> old_value;
};

// From the event's current target (the observed type, for deep observers) down to its target.
// Indices count live units before the child, in the document's offset unit.
std::vector<PathSegment> event_path(const TypeEvent& event);

// The changed keys, in ascending order. Empty for arrays and texts without map entries.
const std::vector<KeyChange>& event_key_changes(const TypeEvent& event);

// The change of the sequence part; empty when it did not change.
const std::vector<Delta>& event_delta(const TypeEvent& event);

using TypeCallback = std::function<void(const Transaction&, const TypeEvent&)>;
using DeepCallback = std::function<void(const Transaction&, const std::vector<const TypeEvent*>&)>;

// Subscribing needs the document's write lock: a transaction proves it is held.
Subscription observe(Transaction& txn, SharedType& type, TypeCallback callback);
Subscription observe_deep(Transaction& txn, SharedType& type, DeepCallback callback);

}  // namespace crdt
