// A shared map as this replica edits and reads it: plain values and new nested shared types set
// under keys, keys deleted. Setting a key replaces (and deletes) its previous value; when several
// replicas set one key at once, every replica keeps the same one of them.
//
//   Transaction txn = begin_transaction(doc);
//   SharedType* objects = root_for_name(txn.store(), "objects", TypeRef::Map);
//   SharedType* record = map_set_type(txn, *objects, id, TypeRef::Map);
//   map_set(txn, *record, "type", DocValue::string("text"));
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/read_access.h"
#include "crdt/shared_type.h"
#include "crdt/shared_value.h"
#include "crdt/transaction.h"
#include "crdt/value.h"

namespace crdt {

// Sets `key` to a plain value.
void map_set(Transaction& txn, SharedType& map, std::string_view key, DocValue value);

// Sets `key` to a new, empty shared type of `kind` (`tag` names an XML element) and returns it;
// it lives in the document from now on and can be filled in the same transaction.
SharedType* map_set_type(Transaction& txn, SharedType& map, std::string_view key, TypeRef kind,
                         std::string_view tag = {});

// Deletes the value of `key`; false when it had none.
bool map_delete(Transaction& txn, SharedType& map, std::string_view key);

// The value of `key`, or none when it has no live value.
std::optional<SharedValue> map_get(const ReadAccess& txn, const SharedType& map,
                                   std::string_view key);
bool map_contains(const ReadAccess& txn, const SharedType& map, std::string_view key);
// The keys with a live value, in the map's own order (which means nothing).
std::vector<std::string> map_keys(const ReadAccess& txn, const SharedType& map);
size_t map_size(const ReadAccess& txn, const SharedType& map);

}  // namespace crdt
