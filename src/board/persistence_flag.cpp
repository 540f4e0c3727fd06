/*
 * Keeps host-wide counts in step with each room's `RoomHealth` and derives one atomic flag from
 * them. Each transition updates the record, the counts and the flag under one mutex, so the flag
 * can be read without it.
 */
#include "src/board/persistence_flag.h"

#include <algorithm>

namespace pavlet {

void PersistenceFlag::room_opened(RoomHealth& room, bool partial) {
  std::lock_guard lock(mu_);
  room.partial = partial;
  if (partial) ++partial_rooms_;
  recompute_locked();
}

void PersistenceFlag::room_closed(RoomHealth& room) {
  std::lock_guard lock(mu_);
  if (room.partial) --partial_rooms_;
  if (room.troubled()) --troubled_rooms_;
  // Nothing on disk holds that change any more: it stays a failure.
  if (room.failed_change != 0) ++lost_changes_;
  // Reset last, because the counts above are adjusted from the old record.
  room = RoomHealth{};
  recompute_locked();
}

void PersistenceFlag::update_write_failed(RoomHealth& room, std::uint64_t change) {
  std::lock_guard lock(mu_);
  // Checked before the field is set, so a room with several failures is counted once.
  if (!room.troubled()) ++troubled_rooms_;
  room.failed_change = std::max(room.failed_change, change);
  recompute_locked();
}

void PersistenceFlag::snapshot_failed(RoomHealth& room) {
  std::lock_guard lock(mu_);
  if (!room.troubled()) ++troubled_rooms_;
  room.snapshot_failed = true;
  recompute_locked();
}

void PersistenceFlag::snapshot_written(RoomHealth& room, std::uint64_t covered) {
  std::lock_guard lock(mu_);
  const bool was = room.troubled();
  room.snapshot_failed = false;
  // With a failed change 7, a snapshot covering 6 leaves it outstanding and one covering 7 clears
  // it.
  if (room.failed_change <= covered) room.failed_change = 0;
  if (was && !room.troubled()) --troubled_rooms_;
  recompute_locked();
}

void PersistenceFlag::recompute_locked() {
  degraded_.store(partial_rooms_ > 0 || troubled_rooms_ > 0 || lost_changes_ > 0,
                  std::memory_order_release);
}

}  // namespace pavlet
