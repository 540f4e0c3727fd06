/*
 * Tracks where recently visited items of a sequence start, so that a walk by index can begin close
 * to its goal. A walk takes its starting marker from nearest and reports its end to remember,
 * which moves, refreshes, adds or replaces a marker. Later edits must be reported too, since they
 * shift the stored indices.
 */
#include "crdt/internal/position_cache.h"

namespace crdt {

namespace {

// A walk longer than this leaves its marker where it was and adds one where it ended: the old
// place is likely to be edited again.
constexpr size_t kShortWalk = 64;

uint32_t distance(uint32_t a, uint32_t b) {
  return a > b ? a - b : b - a;
}

}  // namespace

PositionCache::Marker* PositionCache::nearest(uint32_t index) {
  Marker* best = nullptr;
  for (Marker& m : markers_) {
    if (best == nullptr || distance(m.index, index) < distance(best->index, index)) best = &m;
  }
  return best;
}

void PositionCache::remember(Marker* from, ItemBlock* item, uint32_t index, size_t walked) {
  ++tick_;
  if (from != nullptr && walked <= kShortWalk) {
    from->item = item;
    from->index = index;
    from->used = tick_;
    return;
  }
  if (from != nullptr) from->used = tick_;
  // A marker already naming this item is refreshed, so on this path one item does not take a
  // second slot.
  for (Marker& m : markers_) {
    if (m.item == item) {
      m.index = index;
      m.used = tick_;
      return;
    }
  }
  if (markers_.size() < kMaxMarkers) {
    markers_.push_back(Marker{item, index, tick_});
    return;
  }
  Marker* oldest = &markers_[0];
  for (Marker& m : markers_) {
    if (m.used < oldest->used) oldest = &m;
  }
  *oldest = Marker{item, index, tick_};
}

void PositionCache::inserted(uint32_t index, uint32_t len) {
  for (Marker& m : markers_) {
    if (m.index >= index) m.index += len;
  }
}

void PositionCache::deleted(uint32_t index, uint32_t len) {
  // Goes backwards because a drop shifts the later markers down. Deleting 5 units from 10 drops a
  // marker at 12 and moves one at 15 to 10.
  for (size_t i = markers_.size(); i-- > 0;) {
    Marker& m = markers_[i];
    if (m.index < index) continue;
    if (m.index - index < len) {
      drop(i);
    } else {
      m.index -= len;
    }
  }
}

void PositionCache::absorbed(const ItemBlock* left, const ItemBlock* right, uint32_t left_len) {
  for (Marker& m : markers_) {
    if (m.item == right) {
      m.item = const_cast<ItemBlock*>(left);
      m.index -= left_len;
    }
  }
}

void PositionCache::drop(size_t i) {
  markers_.erase(i, i + 1);
}

}  // namespace crdt
