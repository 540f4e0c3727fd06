/*
 * Hands out shares of a fixed number of bytes in arrival order. acquire() takes its share at once
 * or parks a waiter that carries its size. A returned share goes back to the free count, which is
 * then dealt to the waiters from the front. The budget, its shares and parked coroutines all hold
 * one shared state.
 */
#include "src/async/budget.h"

#include <algorithm>
#include <utility>

namespace pavlet::rt {

namespace {

struct ShareWaiter final : detail::Waiter {
  explicit ShareWaiter(std::uint64_t b) : bytes(b) {}
  const std::uint64_t bytes;
};

}  // namespace

struct detail::BudgetState : detail::WaitOwner {
  // Guarded by `mu`.
  std::uint64_t free = 0;
  detail::WaitList waiters;

  bool try_take_locked(std::uint64_t bytes) {
    // Refuses while anyone waits, even if the bytes fit: with 50 free and an 80 at the front, a
    // request for 10 queues.
    if (!waiters.empty() || free < bytes) return false;
    free -= bytes;
    return true;
  }

  // Hands shares to the waiters at the front for as long as theirs fit.
  void grant_locked() {
    while (!waiters.empty()) {
      const auto& first = static_cast<const ShareWaiter&>(waiters.front());
      if (first.bytes > free) return;
      // Charged here, before the waiter resumes, so no newcomer can claim the same bytes in
      // between.
      free -= first.bytes;
      waiters.wake_front();
    }
  }

  // A waiter at the front that gave up may have held back others whose shares fit.
  void on_waiter_left(detail::Waiter&) override { grant_locked(); }

  void give_back(std::uint64_t bytes) {
    std::lock_guard lock(mu);
    free += bytes;
    grant_locked();
  }
};

BudgetShare::BudgetShare(BudgetShare&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

BudgetShare& BudgetShare::operator=(BudgetShare&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void BudgetShare::release() {
  // Emptying state_ first makes a second release a no-op; the local pointer keeps the mutex alive
  // until give_back() has unlocked it.
  if (auto state = std::exchange(state_, nullptr)) state->give_back(std::exchange(bytes_, 0));
}

ByteBudget::ByteBudget(std::uint64_t bytes)
    : capacity_(std::max<std::uint64_t>(bytes, 1)),
      state_(std::make_shared<detail::BudgetState>()) {
  state_->free = capacity_;
}

ByteBudget::~ByteBudget() {
  std::lock_guard lock(state_->mu);
  state_->waiters.wake_all(asio::error::operation_aborted);
}

asio::awaitable<BudgetShare> ByteBudget::acquire(std::uint64_t bytes) {
  // With a capacity of 100, a request for 250 becomes 100; uncut, it could never fit.
  const std::uint64_t share = std::min(bytes, capacity_);
  // The coroutine's own reference, as the budget may be destroyed during the wait.
  auto state = state_;
  auto* s = state.get();
  co_await detail::park(state, &s->waiters, std::make_shared<ShareWaiter>(share),
                        [s, share] { return s->try_take_locked(share); });
  // Woken means handed the share.
  co_return BudgetShare(std::move(state), share);
}

std::uint64_t ByteBudget::available() const {
  std::lock_guard lock(state_->mu);
  return state_->free;
}

std::size_t ByteBudget::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

}  // namespace pavlet::rt
