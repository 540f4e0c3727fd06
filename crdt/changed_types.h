// The shared types a transaction changed, each with the keys that changed. Most transactions
// change one or two types, so they are a short keyed list (a table only for a transaction that
// changes many). Entries come out in the order they were first recorded, except that the last one
// takes the place of one removed (observers are promised no order among the types of one
// transaction). The list's storage is taken back and handed to the next transaction, so that a
// document's stream of small transactions does not allocate for it.
#pragma once

#include "crdt/internal/short_keyed_list.h"
#include "crdt/type_event.h"

namespace crdt {

class SharedType;

using ChangedTypes = ShortKeyedList<SharedType*, ChangedKeys>;

}  // namespace crdt
