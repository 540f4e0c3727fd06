/*
 * Inserts resolve the index to a gap between items, put one new item there, then report the index
 * and element count to the array's position cache. Reading by index doesn't consult that cache but
 * walks the items from the first.
 */
#include "crdt/array_edit.h"

#include "crdt/internal/position_cache.h"

namespace crdt {

Status<EditError> array_insert(Transaction& txn, SharedType& array, uint32_t index,
                               std::vector<DocValue> values) {
  PAVLET_TRY_ASSIGN(SequenceGap gap, gap_at(txn, array, index));
  // Checked after the gap lookup, so an index that lookup rejects is an error even with no values.
  if (values.empty()) return Unit{};
  // Counted before the move below empties the vector.
  const auto n = static_cast<uint32_t>(values.size());
  insert_in_gap(txn, array, gap, BlockContent::any(std::move(values)));
  array.positions().inserted(index, n);
  return Unit{};
}

Status<EditError> array_push(Transaction& txn, SharedType& array, std::vector<DocValue> values) {
  return array_insert(txn, array, array.content_len, std::move(values));
}

Result<SharedType*, EditError> array_insert_type(Transaction& txn, SharedType& array,
                                                 uint32_t index, TypeRef kind,
                                                 std::string_view tag) {
  PAVLET_TRY_ASSIGN(SequenceGap gap, gap_at(txn, array, index));
  ItemBlock* item = insert_in_gap(txn, array, gap, new_type_content(kind, tag));
  array.positions().inserted(index, 1);
  return item->content.type();
}

Status<EditError> array_delete(Transaction& txn, SharedType& array, uint32_t index, uint32_t len) {
  return delete_units(txn, array, index, len);
}

std::optional<SharedValue> array_get(const ReadAccess&, const SharedType& array, uint32_t index) {
  uint32_t at = 0;
  for (const ItemBlock* item = array.first_child; item != nullptr; item = item->right) {
    if (!item->counts()) continue;
    const uint32_t n = content_element_count(item->content);
    // `at` never exceeds `index`, so the unsigned subtraction cannot wrap. With runs of 3 and 2
    // elements, index 4 skips the first (4 >= 3) and reads offset 1 of the second.
    if (index - at < n) {
      std::vector<SharedValue> out;
      content_read(item->content, index - at, out, 1);
      if (out.empty()) return std::nullopt;
      return std::move(out.front());
    }
    at += n;
  }
  return std::nullopt;
}

}  // namespace crdt
