/*
 * Expresses the XML operations through two generic editors: children go through the array
 * functions, attributes through the map functions. The child edits hand back the array functions'
 * results unchanged, so index errors arise there and not here. The two listing functions gather
 * their results into new vectors.
 */
#include "crdt/xml_edit.h"

#include <algorithm>

#include "crdt/array_edit.h"
#include "crdt/cursor.h"
#include "crdt/map_edit.h"

namespace crdt {

Result<SharedType*, EditError> xml_insert_element(Transaction& txn, SharedType& parent,
                                                  uint32_t index, std::string_view tag) {
  return array_insert_type(txn, parent, index, TypeRef::XmlElement, tag);
}

Result<SharedType*, EditError> xml_insert_text(Transaction& txn, SharedType& parent,
                                               uint32_t index) {
  return array_insert_type(txn, parent, index, TypeRef::XmlText);
}

Status<EditError> xml_delete(Transaction& txn, SharedType& parent, uint32_t index, uint32_t len) {
  return delete_units(txn, parent, index, len);
}

std::vector<SharedValue> xml_children(const ReadAccess&, const SharedType& parent) {
  std::vector<SharedValue> children;
  for (const ItemBlock* item = parent.first_child; item != nullptr; item = item->right) {
    // An item that does not count stays linked but adds nothing, so a child's place in the result
    // can differ from its place in the list.
    if (item->counts()) content_read(item->content, 0, children);
  }
  return children;
}

void xml_set_attribute(Transaction& txn, SharedType& node, std::string_view name, DocValue value) {
  map_set(txn, node, name, std::move(value));
}

std::optional<SharedValue> xml_get_attribute(const ReadAccess& txn, const SharedType& node,
                                             std::string_view name) {
  return map_get(txn, node, name);
}

bool xml_remove_attribute(Transaction& txn, SharedType& node, std::string_view name) {
  return map_delete(txn, node, name);
}

std::vector<std::pair<std::string, SharedValue>> xml_attributes(const ReadAccess& txn,
                                                                const SharedType& node) {
  std::vector<std::pair<std::string, SharedValue>> out;
  MapCursor cursor(node);
  // The key is copied into a string of its own, since the result outlives the cursor.
  while (auto entry = map_entries_next(cursor, txn))
    out.emplace_back(std::string(entry->key), std::move(entry->value));
  // Sorting makes the result independent of the cursor's order. Names compare byte by byte, so "Z"
  // comes before "a".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

}  // namespace crdt
