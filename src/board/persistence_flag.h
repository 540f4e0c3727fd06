// The host-wide `persistence_degraded` flag: true while stored board data cannot be trusted to
// match what the rooms hold. Clients see it as "persistenceDegraded".
//
// It is true while any of these holds, and false otherwise:
// - an open room loaded with unreadable stored entries (a partial room);
// - an update of a room could not be written and no snapshot of that room written since holds
//   the change;
// - the latest snapshot write of an open room failed;
// - an update whose write failed was never caught up by a snapshot before its room closed: the
//   change is lost to the disk, and the flag stays set until the program restarts.
// So one room's good snapshot never hides another room's trouble.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace pavlet {

class PersistenceFlag;

// What the flag knows of one room; kept by the room, guarded by the flag's mutex.
struct RoomHealth {
  bool partial = false;
  bool snapshot_failed = false;
  // Sequence number of the latest change of the room whose update write failed; 0 when none is
  // outstanding.
  std::uint64_t failed_change = 0;

  bool troubled() const { return snapshot_failed || failed_change != 0; }
};

class PersistenceFlag {
 public:
  PersistenceFlag() = default;
  PersistenceFlag(const PersistenceFlag&) = delete;
  PersistenceFlag& operator=(const PersistenceFlag&) = delete;

  // One plain atomic load: what clients are told.
  bool load() const { return degraded_.load(std::memory_order_acquire); }

  // A room opens, partial or whole; it closes (its last holder let go).
  void room_opened(RoomHealth& room, bool partial);
  void room_closed(RoomHealth& room);
  // The update write of change number `change` failed.
  void update_write_failed(RoomHealth& room, std::uint64_t change);
  void snapshot_failed(RoomHealth& room);
  // A snapshot holding every change up to number `covered` was written.
  void snapshot_written(RoomHealth& room, std::uint64_t covered);

 private:
  void recompute_locked();

  std::mutex mu_;
  std::size_t partial_rooms_ = 0;   // guarded by mu_
  std::size_t troubled_rooms_ = 0;  // guarded by mu_
  std::size_t lost_changes_ = 0;    // guarded by mu_; never lowered
  std::atomic<bool> degraded_{false};
};

}  // namespace pavlet
