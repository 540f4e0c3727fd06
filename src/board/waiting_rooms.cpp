/*
 * Keeps waiting releases in a map sorted by due time, under one mutex; an entry goes when its
 * ticket is reset or take_excess pulls it out, whichever comes first.
 */
#include "src/board/waiting_rooms.h"

namespace pavlet {

WaitingRooms::Ticket::Ticket(Ticket&& other) noexcept
    : table_(std::move(other.table_)), key_(other.key_) {
  other.table_.reset();
}

WaitingRooms::Ticket& WaitingRooms::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // Otherwise the entry held so far would stay with no ticket to erase it.
    reset();
    table_ = std::move(other.table_);
    key_ = other.key_;
    other.table_.reset();
  }
  return *this;
}

void WaitingRooms::Ticket::reset() {
  if (!table_) return;
  // Declared before the lock, so the mutex outlives the unlock even if this was the last owner.
  auto table = std::move(table_);
  table_.reset();
  std::lock_guard lock(table->mu_);
  table->by_due_.erase(key_);
}

WaitingRooms::Ticket WaitingRooms::add(std::weak_ptr<RoomSlot> slot, std::uint64_t pending_id,
                                       Clock::time_point due) {
  std::lock_guard lock(mu_);
  // The counter keeps keys unique: rooms due at the same instant both get in, and a stale ticket
  // erases nothing.
  const Ticket::Key key{due, ++entered_};
  by_due_.emplace(key, Entry{std::move(slot), pending_id, due});
  return Ticket(shared_from_this(), key);
}

std::optional<WaitingRooms::Entry> WaitingRooms::take_excess(std::size_t limit) {
  std::lock_guard lock(mu_);
  if (by_due_.size() <= limit) return std::nullopt;
  auto first = by_due_.begin();
  Entry entry = std::move(first->second);
  by_due_.erase(first);
  return entry;
}

std::size_t WaitingRooms::size() const {
  std::lock_guard lock(mu_);
  return by_due_.size();
}

}  // namespace pavlet
