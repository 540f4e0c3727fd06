#include "crdt/internal/sequence.h"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "crdt/internal/doc_store.h"
#include "crdt/internal/integrate.h"
#include "crdt/internal/position_cache.h"
#include "crdt/internal/sequence_index.h"
#include "crdt/utf8.h"

namespace crdt {

EditError out_of_range(uint64_t index, uint64_t len, uint32_t length) {
  if (len == 0) {
    return EditError{EditError::Kind::OutOfRange,
                     fmt::format("index {} is beyond the length {}", index, length)};
  }
  return EditError{
      EditError::Kind::OutOfRange,
      fmt::format("the range of {} from {} reaches beyond the length {}", len, index, length)};
}

namespace {

// A walk by index over more items than this, in a sequence that remote changes have reset the
// markers of, makes the sequence an index.
constexpr size_t kLongWalk = 512;

EditError inside_character(uint64_t index) {
  return EditError{EditError::Kind::InsideCharacter,
                   fmt::format("index {} falls inside a character", index)};
}

// Clock units of the first `units` offset units of the item's content (0 < units < its content
// length), or none when that cut falls inside a character.
std::optional<uint32_t> clock_offset(const ItemBlock& item, uint32_t units, OffsetKind kind) {
  if (!item.content.is(ContentKind::String)) return units;
  const std::string_view text = item.content.text().view();
  if (text.size() == item.len) return units;  // ASCII: one byte and one unit per character
  if (kind == OffsetKind::Bytes) {
    if (units < text.size() && (static_cast<uint8_t>(text[units]) & 0xC0) == 0x80) {
      return std::nullopt;
    }
    return static_cast<uint32_t>(utf16_length(text.substr(0, units)));
  }
  uint32_t reached = 0;
  for (size_t at = 0; reached < units && at < text.size();) {
    const Utf8Step step = decode_utf8_at(text, at);
    reached += step.scalar > 0xFFFF ? 2 : 1;
    at += step.length;
  }
  if (reached != units) return std::nullopt;
  return units;
}

// Cuts `item` so that its first `units` offset units are one block (the item itself) and the rest
// another, right after it; none when the cut falls inside a character.
std::optional<ItemBlock*> cut_after(DocStore& store, ItemBlock* item, uint32_t units) {
  const std::optional<uint32_t> clocks = clock_offset(*item, units, store.offset_kind);
  if (!clocks) return std::nullopt;
  if (*clocks > 0 && *clocks < item->len) isolate_slice(store, item, 0, *clocks - 1);
  return item;
}

EditError broken_lengths(const SharedType& type) {
  return EditError{
      EditError::Kind::Unsupported,
      fmt::format("the sequence holds less than its length of {} says", type.content_len)};
}

}  // namespace

Result<UnitPlace, EditError> locate_unit(Transaction& txn, SharedType& type, uint32_t unit) {
  if (const SequenceIndex* index = type.sequence_index()) {
    const SequenceIndex::Place place = index->locate(unit);
    if (place.item == nullptr) return Err{broken_lengths(type)};
    return UnitPlace{place.item, place.start};
  }
  const OffsetKind kind = txn.store().offset_kind;
  PositionCache& cache = type.positions();
  PositionCache::Marker* marker = cache.nearest(unit);
  // The first item is at distance `unit`; a marker is worth it when it is closer.
  if (marker != nullptr && !marker->item->counts()) {
    cache.clear();  // a marker always names live content; this one does not: start over
    marker = nullptr;
  }
  if (marker != nullptr) {
    const uint32_t d = marker->index > unit ? marker->index - unit : unit - marker->index;
    if (d >= unit) marker = nullptr;
  }
  ItemBlock* item = marker != nullptr ? marker->item : type.first_child;
  uint32_t start = marker != nullptr ? marker->index : 0;
  size_t walked = 0;
  while (start > unit && item != nullptr) {
    item = item->left;
    ++walked;
    if (item != nullptr && item->counts()) start -= content_length(*item, kind);
  }
  for (; item != nullptr; item = item->right, ++walked) {
    if (!item->counts()) continue;
    const uint32_t n = content_length(*item, kind);
    if (unit - start < n) break;
    start += n;
  }
  if (item == nullptr) {
    cache.clear();
    return Err{broken_lengths(type)};
  }
  if (walked > kLongWalk && type.positions_ever_forgotten()) {
    // Remote changes keep sending walks back to the start: the index serves from now on.
    type.set_sequence_index(std::make_unique<SequenceIndex>(type.first_child, kind));
  }
  cache.remember(marker, item, start, walked);
  return UnitPlace{item, start};
}

Result<SequenceGap, EditError> gap_at(Transaction& txn, SharedType& type, uint32_t index) {
  if (index > type.content_len) return Err{out_of_range(index, 0, type.content_len)};
  SequenceGap gap{nullptr, type.first_child};
  if (index > 0) {
    PAVLET_TRY_ASSIGN(const UnitPlace place, locate_unit(txn, type, index - 1));
    const uint32_t within = index - place.start;
    if (within < content_length(*place.item, txn.store().offset_kind)) {
      if (!cut_after(txn.store(), place.item, within)) return Err{inside_character(index)};
    }
    gap = SequenceGap{place.item, place.item->right};
  }
  // New content goes after the deleted items at the place: typing again where something was
  // just deleted then continues the deleted run's clocks and origins, and both merge into one
  // block each instead of leaving a tombstone per keystroke.
  while (gap.right != nullptr && gap.right->is_deleted()) {
    gap.left = gap.right;
    gap.right = gap.right->right;
  }
  return gap;
}

bool cut_item_after(Transaction& txn, ItemBlock* item, uint32_t units) {
  return cut_after(txn.store(), item, units).has_value();
}

Status<EditError> check_boundary(Transaction& txn, SharedType& type, uint32_t index) {
  if (index > type.content_len) return Err{out_of_range(index, 0, type.content_len)};
  if (index == 0 || index == type.content_len) return Unit{};
  PAVLET_TRY_ASSIGN(const UnitPlace place, locate_unit(txn, type, index - 1));
  const OffsetKind kind = txn.store().offset_kind;
  const uint32_t within = index - place.start;
  if (within < content_length(*place.item, kind) && !clock_offset(*place.item, within, kind)) {
    return Err{inside_character(index)};
  }
  return Unit{};
}

uint32_t clock_length(const BlockContent& content) {
  return content.element_count();
}

BlockContent new_type_content(TypeRef kind, std::string_view tag) {
  return BlockContent::type(std::make_unique<SharedType>(
      kind, kind == TypeRef::XmlElement ? SharedText(tag) : SharedText()));
}

namespace {

ItemBlock* make_item(DocStore& store, OptionalId origin, OptionalId right_origin,
                     SharedType& parent, SharedText key, BlockContent content) {
  const ClientID client = store.client_id;
  const BlockList* own = store.blocks.list(client);
  const Clock clock = own == nullptr ? 0 : own->end_clock();
  const uint32_t len = clock_length(content);
  ItemBlock* item =
      store.blocks.arena().create(ID{client, clock}, len, origin, right_origin,
                                  ItemParent::type(&parent), std::move(key), std::move(content));
  if (item->content.is(ContentKind::Type)) item->content.type()->owner = item;
  return item;
}

}  // namespace

ItemBlock* insert_in_gap(Transaction& txn, SharedType& type, SequenceGap& gap,
                         BlockContent content) {
  DocStore& store = txn.store();
  OptionalId origin;
  if (gap.left != nullptr) origin = gap.left->last_id();
  OptionalId right_origin;
  if (gap.right != nullptr) right_origin = gap.right->id;
  ItemBlock* item = make_item(store, origin, right_origin, type, SharedText(), std::move(content));
  ConflictScan scan;
  integrate_item(txn, item, gap.left, gap.right, scan, ItemSource::Local);
  gap.left = item;
  return item;
}

ItemBlock* set_entry(Transaction& txn, SharedType& map, std::string_view key,
                     BlockContent content) {
  DocStore& store = txn.store();
  ItemBlock* left = map.entry(key);
  OptionalId origin;
  if (left != nullptr) origin = left->last_id();
  SharedText key_text = left != nullptr ? left->parent_sub : SharedText(key);
  ItemBlock* item =
      make_item(store, origin, OptionalId(), map, std::move(key_text), std::move(content));
  ConflictScan scan;
  integrate_item(txn, item, left, nullptr, scan, ItemSource::Local);
  return item;
}

Status<EditError> delete_units(Transaction& txn, SharedType& type, uint32_t index, uint32_t len) {
  if (index > type.content_len || len > type.content_len - index) {
    return Err{out_of_range(index, len, type.content_len)};
  }
  if (len == 0) return Unit{};
  DocStore& store = txn.store();
  const OffsetKind kind = store.offset_kind;
  PAVLET_TRY_ASSIGN(const UnitPlace place, locate_unit(txn, type, index));

  // Both ends are checked before anything changes.
  const uint32_t skip = index - place.start;
  if (skip > 0 && !clock_offset(*place.item, skip, kind)) return Err{inside_character(index)};
  {
    uint32_t left = len + skip;
    const ItemBlock* item = place.item;
    for (; item != nullptr; item = item->right) {
      if (!item->counts()) continue;
      const uint32_t n = content_length(*item, kind);
      if (left <= n) break;
      left -= n;
    }
    if (item == nullptr) return Err{broken_lengths(type)};
    if (left < content_length(*item, kind) && !clock_offset(*item, left, kind)) {
      return Err{inside_character(index + len)};
    }
  }

  ItemBlock* item = place.item;
  if (skip > 0) {
    cut_after(store, item, skip);
    item = item->right;
  }
  uint32_t left = len;
  while (left > 0 && item != nullptr) {
    ItemBlock* next = item->right;
    if (item->counts()) {
      uint32_t n = content_length(*item, kind);
      if (n > left) {
        cut_after(store, item, left);
        n = left;
      }
      delete_item(txn, item, ItemSource::Local);
      left -= n;
      next = item->right;
    }
    item = next;
  }
  PositionCache& cache = type.positions();
  cache.deleted(index, len);
  // A marker that stood in the range went with it; the content after the range now starts at
  // `index`, and the next edit is likely to be right there.
  for (int steps = 0; item != nullptr && steps < 8; item = item->right, ++steps) {
    if (item->counts()) {
      cache.remember(nullptr, item, index, 0);
      break;
    }
  }
  return Unit{};
}

}  // namespace crdt
