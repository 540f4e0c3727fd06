/*
 * Writes wrap a value or a nested type as block content and pass it to set_entry; reads look up
 * the key's item and take a deleted one as no value, so a key may have an item and still count as
 * absent.
 */
#include "crdt/map_edit.h"

#include "crdt/cursor.h"
#include "crdt/internal/sequence.h"

namespace crdt {

void map_set(Transaction& txn, SharedType& map, std::string_view key, DocValue value) {
  // The content takes a list, so one value goes in as a list of one; push_back moves it, where a
  // braced initializer would copy.
  std::vector<DocValue> values;
  values.push_back(std::move(value));
  set_entry(txn, map, key, BlockContent::any(std::move(values)));
}

SharedType* map_set_type(Transaction& txn, SharedType& map, std::string_view key, TypeRef kind,
                         std::string_view tag) {
  return set_entry(txn, map, key, new_type_content(kind, tag))->content.type();
}

bool map_delete(Transaction& txn, SharedType& map, std::string_view key) {
  ItemBlock* item = map.entry(key);
  if (item == nullptr || item->is_deleted()) return false;
  return delete_item(txn, item);
}

std::optional<SharedValue> map_get(const ReadAccess&, const SharedType& map, std::string_view key) {
  const ItemBlock* item = map.entry(key);
  if (item == nullptr || item->is_deleted()) return std::nullopt;
  return content_last_value(item->content);
}

bool map_contains(const ReadAccess& txn, const SharedType& map, std::string_view key) {
  return map_get(txn, map, key).has_value();
}

std::vector<std::string> map_keys(const ReadAccess& txn, const SharedType& map) {
  std::vector<std::string> keys;
  MapCursor cursor(map);
  while (auto entry = map_entries_next(cursor, txn))
    keys.emplace_back(entry->key);
  return keys;
}

// Counts by running a cursor to its end, so each call walks the map again.
size_t map_size(const ReadAccess& txn, const SharedType& map) {
  size_t n = 0;
  MapCursor cursor(map);
  while (map_entries_next(cursor, txn))
    ++n;
  return n;
}

}  // namespace crdt
