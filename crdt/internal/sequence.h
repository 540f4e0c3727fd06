// The building blocks of this replica's own edits: finding a place in a sequence by index,
// writing a new item there or under a map key, and deleting a range by index. A new item is
// made exactly as a peer's would arrive (its origin the last unit left of the place, its right
// origin the first unit right of it) and goes through the same integration as a peer's item
// (crdt/integrate.h), so local and remote edits cannot disagree.
//
// Indices count the document's offset unit (DocOptions::offset_kind): UTF-8 bytes on the host,
// UTF-16 code units in the browser, one per element for anything that is not text. An index
// that falls inside a character (between the bytes of one, or between the two units of a
// character above U+FFFF) is refused: cutting there would corrupt the text.
//
// Everything here runs inside a write transaction of the document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crdt/internal/block.h"
#include "crdt/result.h"
#include "crdt/shared_type.h"
#include "crdt/transaction.h"

namespace crdt {

struct EditError {
  enum class Kind : uint8_t {
    // An index or range beyond the type's length.
    OutOfRange,
    // An index inside a character.
    InsideCharacter,
    // The type, or its kind, cannot take the edit (e.g. a key of a deleted type's map).
    Unsupported,
  };
  Kind kind = Kind::OutOfRange;
  std::string message;

  friend bool operator==(const EditError&, const EditError&) = default;
};

// A place between two neighbouring items of a sequence: `left` is the item right before it (null
// at the start), `right` the item after it (null at the end).
struct SequenceGap {
  ItemBlock* left = nullptr;
  ItemBlock* right = nullptr;
};

// The place `index` units into the type's sequence, cutting the item it falls inside: after the
// live content item that ends there and the deleted items that follow it, before anything else
// (a formatting mark, the next content). Counts live content only; walks from the nearest
// position marker.
Result<SequenceGap, EditError> gap_at(Transaction& txn, SharedType& type, uint32_t index);

// Cuts `item` (live content of a sequence) after its first `units` units, so that it ends there
// and the rest follows as an item of its own; false (and nothing cut) when that falls inside a
// character.
bool cut_item_after(Transaction& txn, ItemBlock* item, uint32_t units);

// Ok when `index` (at most the length) falls between characters.
Status<EditError> check_boundary(Transaction& txn, SharedType& type, uint32_t index);

// The live content item holding unit `unit` (< content_len), with the unit its content starts at.
struct UnitPlace {
  ItemBlock* item = nullptr;
  uint32_t start = 0;
};
Result<UnitPlace, EditError> locate_unit(Transaction& txn, SharedType& type, uint32_t unit);

// A new item of this replica with `content` in `gap` of `type`'s sequence; the gap then lies
// right after it, so consecutive calls write one run. A Type content's shared type is owned by
// the new item. The caller updates the type's position cache (units inserted at which index).
ItemBlock* insert_in_gap(Transaction& txn, SharedType& type, SequenceGap& gap,
                         BlockContent content);

// A new value of `key` in `map`; the previous value is deleted.
ItemBlock* set_entry(Transaction& txn, SharedType& map, std::string_view key, BlockContent content);

// Deletes the `len` units of live content from `index` on (formatting marks inside the range
// stay). Nothing is changed when the range is refused.
Status<EditError> delete_units(Transaction& txn, SharedType& type, uint32_t index, uint32_t len);

// The content of a new, empty shared type of `kind` (`tag` for an XML element).
BlockContent new_type_content(TypeRef kind, std::string_view tag = {});

// The clock length of a content made here: UTF-16 units for text, elements otherwise.
uint32_t clock_length(const BlockContent& content);

EditError out_of_range(uint64_t index, uint64_t len, uint32_t length);

}  // namespace crdt
