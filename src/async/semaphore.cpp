/*
 * Keeps a count of free permits and a queue of waiters in a state shared with the permits.
 * acquire() takes a free permit or parks, and a destroyed permit comes back through release(),
 * which wakes the front waiter or raises the count.
 */
#include "src/async/semaphore.h"

#include <algorithm>

namespace pavlet::rt {

struct detail::SemaphoreState : detail::WaitOwner {
  // Guarded by `mu`. While waiters exist no permit is free: a release hands it to the first.
  std::size_t free = 0;
  detail::WaitList waiters;

  bool try_take_locked() {
    // A newcomer must not overtake the queue, so it fails while anyone waits.
    if (free == 0 || !waiters.empty()) return false;
    --free;
    return true;
  }

  void release() {
    std::lock_guard lock(mu);
    // With free = 0 and one waiter, the first release wakes it and free stays 0; a second release
    // finds the queue empty and makes free 1.
    if (!waiters.wake_front()) ++free;
  }
};

void detail::release_permit(SemaphoreState& state) {
  state.release();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->free = std::max<std::size_t>(permits, 1);
}

Semaphore::~Semaphore() {
  std::lock_guard lock(state_->mu);
  state_->waiters.wake_all(asio::error::operation_aborted);
}

asio::awaitable<SemaphorePermit> Semaphore::acquire() {
  if (auto p = try_acquire()) co_return std::move(*p);
  auto state = state_;
  auto* s = state.get();
  co_await detail::park(state, &s->waiters, std::make_shared<detail::Waiter>(),
                        [s] { return s->try_take_locked(); });
  // Woken means handed a permit.
  co_return SemaphorePermit(std::move(state));
}

std::optional<SemaphorePermit> Semaphore::try_acquire() {
  std::lock_guard lock(state_->mu);
  if (!state_->try_take_locked()) return std::nullopt;
  return SemaphorePermit(state_);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mu);
  return state_->free;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

}  // namespace pavlet::rt
