// A shared array as this replica edits and reads it: plain values and new nested shared types
// inserted at an index, ranges deleted. Indices count elements.
//
//   SharedType* order = root_for_name(txn.store(), "zOrder", TypeRef::Array);
//   PAVLET_TRY(array_push(txn, *order, {DocValue::string(id)}));
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "crdt/internal/sequence.h"
#include "crdt/read_access.h"
#include "crdt/result.h"
#include "crdt/shared_type.h"
#include "crdt/shared_value.h"
#include "crdt/transaction.h"
#include "crdt/value.h"

namespace crdt {

// Inserts plain values at `index` (0 .. length), in order, as one run.
Status<EditError> array_insert(Transaction& txn, SharedType& array, uint32_t index,
                               std::vector<DocValue> values);
// Appends plain values.
Status<EditError> array_push(Transaction& txn, SharedType& array, std::vector<DocValue> values);
// Inserts a new, empty shared type of `kind` (`tag` names an XML element) at `index`.
Result<SharedType*, EditError> array_insert_type(Transaction& txn, SharedType& array,
                                                 uint32_t index, TypeRef kind,
                                                 std::string_view tag = {});
// Deletes `len` elements from `index` on.
Status<EditError> array_delete(Transaction& txn, SharedType& array, uint32_t index, uint32_t len);

// The element at `index`, or none beyond the end. Walks the sequence from its start.
std::optional<SharedValue> array_get(const ReadAccess& txn, const SharedType& array,
                                     uint32_t index);

}  // namespace crdt
