// The rooms that host-side readers (statistics, seeding, the backup) opened and that wait,
// without connections, for their delayed release. Each holds an open database and its
// descriptors; a request that reads every board of a large office would otherwise leave hundreds
// of them open for a minute. The registry keeps their count bounded: once more wait than it
// allows, the one due first is released at once (room_registry.h, `schedule_room_release`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace pavlet {

class RoomSlot;

class WaitingRooms : public std::enable_shared_from_this<WaitingRooms> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Entry {
    std::weak_ptr<RoomSlot> slot;
    // The slot's `pending_id` of the release that waits: a later task of the slot makes the
    // entry stale.
    std::uint64_t pending_id = 0;
    Clock::time_point due;
  };

  // A room's place in the table for as long as it lives (move-only; empty by default).
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { reset(); }

    // Leaves the table now; does nothing for an empty ticket or an entry already taken out.
    void reset();
    bool holds() const { return table_ != nullptr; }

   private:
    friend class WaitingRooms;
    using Key = std::pair<Clock::time_point, std::uint64_t>;
    Ticket(std::shared_ptr<WaitingRooms> table, Key key) : table_(std::move(table)), key_(key) {}
    std::shared_ptr<WaitingRooms> table_;
    Key key_{};
  };

  // Enters a room whose release `pending_id` is due at `due`. Make the table with make_shared.
  Ticket add(std::weak_ptr<RoomSlot> slot, std::uint64_t pending_id, Clock::time_point due);

  // While more than `limit` rooms wait: the one due first (the earlier entered of equal ones),
  // taken out of the table. None otherwise.
  std::optional<Entry> take_excess(std::size_t limit);

  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::uint64_t entered_ = 0;            // guarded by mu_
  std::map<Ticket::Key, Entry> by_due_;  // guarded by mu_
};

}  // namespace pavlet
