/*
 * Turns an index in a sequence into a place anchored to the ID of one unit, and such a place back
 * into an index. relative_position walks the items from the left, adding up lengths until one
 * holds the index; resolve_position starts at the anchor's item and adds up the lengths to its
 * left. Both convert between clock units, in which IDs count, and the document's offset unit. The
 * other functions write a place as a value or JSON and read it back, refusing any other shape.
 */
#include "crdt/relative_position.h"

#include <cmath>

#include "crdt/internal/block.h"
#include "crdt/json.h"
#include "crdt/utf8.h"

namespace crdt {

namespace {

// Clock units of the first `units` offset units of a counted item, or none when that falls
// inside a character.
std::optional<uint32_t> clocks_of(const ItemBlock& item, uint32_t units, OffsetKind kind) {
  if (!item.content.is(ContentKind::String)) return units;
  const std::string_view text = item.content.text().view();
  if (kind == OffsetKind::Bytes) {
    // UTF-8 continuation bytes have the form 10xxxxxx: in "é" (C3 A9), units = 1 meets A9 and
    // gives none. A cut at the very end has no byte to test.
    if (units < text.size() && (static_cast<uint8_t>(text[units]) & 0xC0) == 0x80) {
      return std::nullopt;
    }
    // A string's clock counts UTF-16 units: "a" and a four-byte emoji are 5 bytes but 3 clock
    // units.
    return static_cast<uint32_t>(utf16_length(text.substr(0, units)));
  }
  if (cut_at_unit(text, units).split_pair) return std::nullopt;
  return units;
}

// Offset units of the first `clocks` clock units of a counted item.
uint32_t units_of(const ItemBlock& item, uint32_t clocks, OffsetKind kind) {
  if (!item.content.is(ContentKind::String) || kind == OffsetKind::Utf16) return clocks;
  return static_cast<uint32_t>(cut_at_unit(item.content.text().view(), clocks).left_end);
}

const SharedType* named_type(const ReadAccess& txn, const RelativePosition& position) {
  if (position.is_root) return get_root(txn, position.root);
  const ItemBlock* holder = txn.store().blocks.find_item(position.holder);
  if (holder == nullptr || holder->is_deleted() || !holder->content.is(ContentKind::Type)) {
    return nullptr;
  }
  return holder->content.type();
}

std::optional<uint64_t> whole(const DocValue* value, uint64_t max) {
  if (value == nullptr || !value->is(DocValue::Kind::Number)) return std::nullopt;
  const double x = value->as_number();
  // Written as !(x >= 0) so that NaN is refused too. The range must be checked before the cast,
  // which is undefined for a double that does not fit.
  if (!(x >= 0) || x > static_cast<double>(max) || std::floor(x) != x) return std::nullopt;
  return static_cast<uint64_t>(x);
}

std::optional<ID> id_from(const DocValue& value) {
  if (!value.is(DocValue::Kind::Map) || value.as_map().size() != 2) return std::nullopt;
  auto client = whole(value.as_map().find("client"), kClientIdMask);
  auto clock = whole(value.as_map().find("clock"), UINT32_MAX);
  if (!client || !clock) return std::nullopt;
  return ID{*client, static_cast<Clock>(*clock)};
}

DocValue id_value(const ID& id) {
  return DocValue::map({{"client", DocValue::number(static_cast<double>(id.client))},
                        {"clock", DocValue::number(id.clock)}});
}

}  // namespace

std::optional<RelativePosition> relative_position(const ReadAccess& txn, const SharedType& type,
                                                  uint32_t index, int32_t assoc) {
  if (index > type.content_len) return std::nullopt;
  RelativePosition position;
  position.assoc = assoc;
  if (type.owner == nullptr) {
    position.root = std::string(type.root_name.view());
  } else {
    position.is_root = false;
    position.holder = type.owner->id;
  }
  // The unit the place sticks to is the one at `index` (after it) or at `index - 1` (before).
  if (assoc >= 0 ? index == type.content_len : index == 0) return position;
  const OffsetKind kind = txn.offset_kind();
  uint32_t start = 0;
  for (const ItemBlock* item = type.first_child; item != nullptr; item = item->right) {
    if (!item->counts()) continue;
    const uint32_t n = content_length(*item, kind);
    // With items of lengths 3 and 4, index 3 belongs to the second for assoc >= 0, but to the
    // first for assoc < 0, whose last unit is the one before the place.
    const bool holds = assoc >= 0 ? index < start + n : index <= start + n;
    if (!holds) {
      start += n;
      continue;
    }
    const uint32_t within = index - start;
    std::optional<uint32_t> clocks = clocks_of(*item, within, kind);
    if (!clocks) return std::nullopt;
    // With 3 clock units before the place in an item starting at clock 10, the anchor is 13 for
    // assoc >= 0 and 12 for assoc < 0. The subtraction cannot wrap: index 0 has returned already
    // and each skipped item ended before `index`, so `within` is at least 1.
    position.anchor = ID{item->id.client, item->id.clock + (assoc >= 0 ? *clocks : *clocks - 1)};
    return position;
  }
  return std::nullopt;  // the lengths say more than the items hold
}

std::optional<AbsolutePosition> resolve_position(const ReadAccess& txn,
                                                 const RelativePosition& position) {
  const DocStore& store = txn.store();
  // Without an anchor the place follows the current length: an end place made at 5 units resolves
  // to 8 once 3 more are appended.
  if (!position.anchor) {
    const SharedType* type = named_type(txn, position);
    if (type == nullptr) return std::nullopt;
    return AbsolutePosition{type, position.assoc >= 0 ? type->content_len : 0};
  }
  ID at = *position.anchor;
  const ItemBlock* item = nullptr;
  bool followed = false;
  for (;;) {
    item = store.blocks.find_item(at);
    if (item == nullptr) return std::nullopt;
    if (!item->redone) break;
    const ID copy = item->redone.value();
    // The offset inside the item carries over to the copy: anchor 12 in an item starting at 10,
    // redone at 40, becomes 42. The loop looks that ID up afresh, as the copy may have been redone
    // in turn.
    at = ID{copy.client, copy.clock + (at.clock - item->id.clock)};
    followed = true;
  }
  const SharedType* type = item->parent.as_type();
  if (type == nullptr || (type->owner != nullptr && type->owner->is_deleted())) return std::nullopt;
  // The anchor must lie in the type the position names, except after following a copy, whose
  // parent may be a different one.
  if (!followed && type != named_type(txn, position)) return std::nullopt;
  const OffsetKind kind = txn.offset_kind();
  uint32_t index = 0;
  // An anchor item that no longer counts adds nothing, which leaves the place where the item
  // stood. Otherwise the units before the anchor are added, and for assoc < 0 the anchor itself.
  if (item->counts()) {
    const uint32_t clocks = at.clock - item->id.clock + (position.assoc >= 0 ? 0 : 1);
    index = units_of(*item, clocks, kind);
  }
  for (const ItemBlock* n = item->left; n != nullptr; n = n->left) {
    if (n->counts()) index += content_length(*n, kind);
  }
  return AbsolutePosition{type, index};
}

DocValue relative_position_value(const RelativePosition& position) {
  DocValue type = position.is_root ? DocValue::map({{"root", DocValue::string(position.root)}})
                                   : id_value(position.holder);
  return DocValue::map({{"type", std::move(type)},
                        {"anchor", position.anchor ? id_value(*position.anchor) : DocValue::null()},
                        {"assoc", DocValue::number(position.assoc)}});
}

std::string relative_position_json(const RelativePosition& position) {
  Bytes out;
  write_json_text(out, relative_position_value(position));
  return std::string(out.begin(), out.end());
}

std::optional<RelativePosition> relative_position_from(const DocValue& value) {
  if (!value.is(DocValue::Kind::Map)) return std::nullopt;
  const ValueMap& map = value.as_map();
  const DocValue* type = map.find("type");
  const DocValue* anchor = map.find("anchor");
  const DocValue* assoc = map.find("assoc");
  if (type == nullptr || anchor == nullptr || assoc == nullptr || map.size() != 3) {
    return std::nullopt;
  }
  RelativePosition position;
  // The floor test refuses fractions and NaN, which never equals itself; infinity passes it and is
  // stopped by the bound, which also keeps the cast in range.
  if (!assoc->is(DocValue::Kind::Number) || std::floor(assoc->as_number()) != assoc->as_number() ||
      std::fabs(assoc->as_number()) > 2147483647.0) {
    return std::nullopt;
  }
  position.assoc = static_cast<int32_t>(assoc->as_number());
  if (!type->is(DocValue::Kind::Map)) return std::nullopt;
  if (const DocValue* root = type->as_map().find("root")) {
    if (!root->is(DocValue::Kind::String) || type->as_map().size() != 1) return std::nullopt;
    position.root = std::string(root->as_string());
  } else {
    std::optional<ID> holder = id_from(*type);
    if (!holder) return std::nullopt;
    position.is_root = false;
    position.holder = *holder;
  }
  if (!anchor->is(DocValue::Kind::Null)) {
    position.anchor = id_from(*anchor);
    // Without this test a malformed anchor would pass for a null one and silently mean the start
    // or end.
    if (!position.anchor) return std::nullopt;
  }
  return position;
}

std::optional<RelativePosition> parse_relative_position(std::string_view json) {
  auto value = parse_json_text(json);
  if (!value.ok()) return std::nullopt;
  return relative_position_from(*value);
}

}  // namespace crdt
