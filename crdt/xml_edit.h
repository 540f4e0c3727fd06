// XML fragments, elements and texts as this replica edits and reads them: the rich text of a text
// note is a fragment of elements (paragraphs, lists, ...) holding XML texts whose formatting
// attributes are the marks. Children are inserted and deleted by index (one unit per child);
// an element's attributes are the entries of its map. An XML text is edited with the text
// operations (crdt/text_edit.h).
//
//   SharedType* note = root_for_name(txn.store(), "note:" + id, TypeRef::XmlFragment);
//   PAVLET_TRY_ASSIGN(SharedType* p, xml_insert_element(txn, *note, 0, "paragraph"));
//   PAVLET_TRY_ASSIGN(SharedType* run, xml_insert_text(txn, *p, 0));
//   PAVLET_TRY(text_insert(txn, *run, 0, "Hello", TextAttributes{{"bold",
//   DocValue::boolean(true)}}));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/internal/sequence.h"
#include "crdt/read_access.h"
#include "crdt/result.h"
#include "crdt/shared_type.h"
#include "crdt/shared_value.h"
#include "crdt/transaction.h"
#include "crdt/value.h"

namespace crdt {

// A new, empty element with the tag `tag` as child `index` of a fragment or element.
Result<SharedType*, EditError> xml_insert_element(Transaction& txn, SharedType& parent,
                                                  uint32_t index, std::string_view tag);
// A new, empty XML text as child `index` of a fragment or element.
Result<SharedType*, EditError> xml_insert_text(Transaction& txn, SharedType& parent,
                                               uint32_t index);
// Deletes `len` children from `index` on, with everything inside them.
Status<EditError> xml_delete(Transaction& txn, SharedType& parent, uint32_t index, uint32_t len);

// The live children in order: XmlElement and XmlText references (and whatever else a peer put
// there, as it reads).
std::vector<SharedValue> xml_children(const ReadAccess& txn, const SharedType& parent);

// Attributes of an element (or of an XML text): any plain value under a name.
void xml_set_attribute(Transaction& txn, SharedType& node, std::string_view name, DocValue value);
std::optional<SharedValue> xml_get_attribute(const ReadAccess& txn, const SharedType& node,
                                             std::string_view name);
// False when the attribute was not set.
bool xml_remove_attribute(Transaction& txn, SharedType& node, std::string_view name);
// Every attribute, by name in ascending order.
std::vector<std::pair<std::string, SharedValue>> xml_attributes(const ReadAccess& txn,
                                                                const SharedType& node);

}  // namespace crdt
