// Read positions in a shared type: an ArrayCursor walks its sequence element by element, a
// MapCursor its live map entries. Both hold pointers into the document: they must not outlive the
// transaction they were made in, and the document must not change while they are used.
//
//   ReadTransaction txn = begin_read(doc);
//   if (SharedType* order = get_root(txn, "zOrder")) {
//     ArrayCursor cursor(*order);
//     while (auto element = array_next(cursor, txn)) { ... }
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "crdt/read_access.h"
#include "crdt/shared_type.h"
#include "crdt/shared_value.h"

namespace crdt {

// A position in a type's sequence. Elements are what content_read gives: one per value of a list
// and one per character of a text, the same in documents of either offset kind.
class ArrayCursor {
 public:
  // Before the first element; at the end already when the sequence has no block.
  explicit ArrayCursor(const SharedType& type)
      : type_(&type), next_(type.first_child), finished_(type.first_child == nullptr) {}

  const SharedType& type() const { return *type_; }
  // Elements read so far.
  uint32_t index() const { return index_; }
  // The walk has passed the last block.
  bool finished() const { return finished_; }

 private:
  friend uint32_t array_read_up_to(ArrayCursor& cursor, const ReadAccess& txn, uint32_t n,
                                   std::vector<SharedValue>& out);

  const SharedType* type_;
  const ItemBlock* next_;
  uint32_t index_ = 0;
  // Within next_: elements already read, and for String content the byte where the next starts
  // (so that reading a long text element by element walks it once).
  uint32_t offset_ = 0;
  uint32_t byte_offset_ = 0;
  bool finished_;
};

// array_read_range: reads the next slots.size() elements into `slots` and answers how many were
// read: all of them, or 0 (and the cursor unchanged) when fewer are left.
uint32_t array_read_range(ArrayCursor& cursor, const ReadAccess& txn, std::span<SharedValue> slots);

// array_next: the next element, or none at the end.
std::optional<SharedValue> array_next(ArrayCursor& cursor, const ReadAccess& txn);

// array_length: how many elements a fresh cursor reads. For a sequence without text this is the
// type's clock_len; a text counts its characters, whatever the document's offset kind (clock_len
// counts UTF-16 units, content_len the offset unit).
uint32_t array_length(const ReadAccess& txn, const SharedType& type);

// array_read_up_to: appends up to `n` elements to `out` and answers how many: fewer than `n`
// only at the end.
uint32_t array_read_up_to(ArrayCursor& cursor, const ReadAccess& txn, uint32_t n,
                          std::vector<SharedValue>& out);

// One live entry of a map.
struct MapEntry {
  std::string_view key;
  SharedValue value;
  const ItemBlock* block;
};

// A position in a type's map entries. Entries come in the map's own order, which means nothing
// and changes between documents.
class MapCursor {
 public:
  explicit MapCursor(const SharedType& type)
      : it_(type.entries.begin()), end_(type.entries.end()), left_(type.entries.size()) {}

  // Entries not visited yet, live or not.
  size_t left() const { return left_; }

 private:
  friend std::optional<MapEntry> map_entries_next(MapCursor& cursor, const ReadAccess& txn);

  SharedType::Entries::const_iterator it_;
  SharedType::Entries::const_iterator end_;
  size_t left_;
};

// map_entries_next: the next live entry (its block not deleted, its content holding a value:
// content_last_value), or none at the end.
std::optional<MapEntry> map_entries_next(MapCursor& cursor, const ReadAccess& txn);

}  // namespace crdt
