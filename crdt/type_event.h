// What the observers of a shared type are told when a commit changed it: which type, which keys,
// and, for deep observers, which of their descendants the event comes from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>

#include "crdt/shared_text.h"

namespace crdt {

class SharedType;
class Transaction;
namespace detail {
struct EventChanges;
}

// The changed keys of one shared type; `sequence` stands for its sequence part (no key).
struct ChangedKeys {
  bool sequence = false;
  std::unordered_set<SharedText, SharedTextHash, SharedTextEqual> keys;
};

enum class TypeEventKind : uint8_t { Text, Array, Map, Xml, XmlText };
enum class XmlClass : uint8_t { Element, Fragment };

struct TypeEvent {
  TypeEventKind kind = TypeEventKind::Array;
  // Xml events only.
  XmlClass xml_class = XmlClass::Element;
  // The type that changed.
  SharedType* target = nullptr;
  // The type whose observers are being called: the target, or for deep observers the ancestor
  // they belong to.
  SharedType* current_target = nullptr;
  // Map, Xml and XmlText events: the changed keys, owned by the committing transaction. Null for
  // Text and Array events.
  const ChangedKeys* keys = nullptr;
  // Xml events only: whether the sequence part (the children) changed.
  bool children_changed = false;
  // The committing transaction: its origin, whether it was local, and what it inserted and
  // deleted, from which the event's changes are worked out (crdt/events.h). An event is only
  // good while its observers are being called.
  const Transaction* transaction = nullptr;
  // The changes, worked out on first use.
  mutable std::shared_ptr<detail::EventChanges> changes;
};

// The number of steps from the event's current target down to its target: the items that hold
// the types in between (the target's own holder included).
size_t event_path_length(const TypeEvent& event);

}  // namespace crdt
