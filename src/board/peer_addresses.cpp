/*
 * Counts the places in use per address in a map whose ownership is shared with every place handed
 * out, so a place can still be returned after its `AddressPlaces` is gone.
 */
#include "src/board/peer_addresses.h"

#include <utility>

namespace pavlet {

AddressPlaces::Place& AddressPlaces::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    give_back();
    state_ = std::move(other.state_);
    address_ = std::move(other.address_);
  }
  return *this;
}

void AddressPlaces::Place::give_back() {
  auto state = std::move(state_);
  state_.reset();
  // Already empty after a move or an earlier return.
  if (!state) return;
  std::lock_guard lock(state->mu);
  auto it = state->held.find(address_);
  if (it != state->held.end() && --it->second == 0) state->held.erase(it);
}

std::optional<AddressPlaces::Place> AddressPlaces::take(const boost::asio::ip::address& address) {
  std::lock_guard lock(state_->mu);
  std::size_t& held = state_->held[address];
  if (held >= per_address_) {
    // Reached only with a cap of 0, where `operator[]` has just inserted this entry.
    if (held == 0) state_->held.erase(address);
    return std::nullopt;
  }
  ++held;
  return Place(state_, address);
}

}  // namespace pavlet
