/*
 * Counts the holds on each id being seeded, under one mutex, and lets admission consult those
 * counts before the catalog.
 */
#include "src/board/board_catalog.h"

#include <utility>

namespace pavlet {

SeedingBoards::Hold::Hold(std::shared_ptr<SeedingBoards> owner, std::string folder_id)
    : owner_(std::move(owner)), folder_id_(std::move(folder_id)) {
  std::lock_guard lock(owner_->mu_);
  ++owner_->held_[folder_id_];
}

SeedingBoards::Hold& SeedingBoards::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
    folder_id_ = std::move(other.folder_id_);
  }
  return *this;
}

void SeedingBoards::Hold::release() {
  if (!owner_) return;
  // Emptying the member makes a second release do nothing; the local pointer keeps the mutex alive
  // until the lock is gone.
  auto owner = std::move(owner_);
  owner_.reset();
  std::lock_guard lock(owner->mu_);
  auto it = owner->held_.find(folder_id_);
  // Two holds on one id count 2, 1, then vanish: contains() tests presence, so an entry left at 0
  // would still admit the board.
  if (it != owner->held_.end() && --it->second == 0) owner->held_.erase(it);
}

SeedingBoards::Hold SeedingBoards::hold(std::string folder_id) {
  return Hold(shared_from_this(), std::move(folder_id));
}

bool SeedingBoards::contains(std::string_view folder_id) const {
  std::lock_guard lock(mu_);
  return held_.find(std::string(folder_id)) != held_.end();
}

boost::asio::awaitable<Status<std::string>> CaseFileAdmission::admit(const RoomKey& key) {
  // Asked before the list because a hold ends only after its case file is listed; the reverse
  // order could miss a board in between.
  if (key.is_index() || seeding_->contains(key.folder_id())) co_return Unit{};
  bool listed = false;
  if (catalog_) listed = co_await catalog_->lists(key.folder_id());
  if (listed) co_return Unit{};
  co_return Err{std::string(kNotACaseFile)};
}

}  // namespace pavlet
