// Where a sequence was last edited by index: a few markers, each a live item of the sequence
// with the index (in the document's offset unit) its content starts at. Edits by index start
// their walk at the nearest marker instead of the first item, so typing and deleting near where
// the last edit happened costs a short walk however long the text is.
//
// The markers are only a cache. The local editing operations keep them right as they insert and
// delete; block merging moves a marker from an absorbed item to the one absorbing it; everything
// else that changes a sequence (remote items, remote deletions, a cut that changes a text's byte
// count) clears them. A marker always names a live, countable item.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crdt/inline_vector.h"

namespace crdt {

struct ItemBlock;

class PositionCache {
 public:
  struct Marker {
    ItemBlock* item = nullptr;
    uint32_t index = 0;
    uint32_t used = 0;  // when the marker last served, for replacing the least used one
  };

  static constexpr size_t kMaxMarkers = 16;

  // The marker whose index is closest to `index`, or null when there is none.
  Marker* nearest(uint32_t index);

  // A walk that started at `from` (null: at the first item) and went over `walked` items found
  // `item` starting at `index`. A short walk moves its marker along; a long one (or one from the
  // start) adds a marker, replacing the least used one when all are taken.
  void remember(Marker* from, ItemBlock* item, uint32_t index, size_t walked);

  // `len` units of live content were inserted at `index`: markers at or after it move on.
  void inserted(uint32_t index, uint32_t len);
  // The `len` units from `index` were deleted: markers inside the range go, later ones move back.
  void deleted(uint32_t index, uint32_t len);
  // Block merging: `right` was absorbed into `left`, whose content was `left_len` units long.
  void absorbed(const ItemBlock* left, const ItemBlock* right, uint32_t left_len);

  void clear() { markers_.clear(); }
  size_t size() const { return markers_.size(); }

 private:
  void drop(size_t i);

  InlineVector<Marker, kMaxMarkers> markers_;
  uint32_t tick_ = 0;
};

}  // namespace crdt
