/*
 * Counts live tokens under one mutex and wakes the coroutines parked in wait() once the count is
 * zero and the tracker is closed. Both release() and close() test that condition, since either can
 * be the one that makes it true. Each token shares ownership of the state, which therefore
 * outlives the tracker handles while a token remains.
 */
#include "src/async/tracker.h"

#include "src/async/detail/waiter.h"

namespace pavlet::rt {

struct detail::TrackerState : detail::WaitOwner {
  // Guarded by `mu`.
  std::size_t live = 0;
  bool closed = false;
  detail::WaitList waiters;

  bool done_locked() const { return closed && live == 0; }
};

TaskTracker::Token& TaskTracker::Token::operator=(Token&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void TaskTracker::Token::release() {
  if (!state_) return;
  // The move empties `state_`, so a second release() does nothing. `s` is declared before the
  // lock, so the mutex is still there to unlock when this was the last reference.
  std::shared_ptr<detail::TrackerState> s = std::move(state_);
  std::lock_guard lock(s->mu);
  --s->live;
  if (s->done_locked()) s->waiters.wake_all();
}

TaskTracker::TaskTracker() : state_(std::make_shared<detail::TrackerState>()) {}

TaskTracker::Token TaskTracker::track() const {
  std::lock_guard lock(state_->mu);
  ++state_->live;
  return Token(state_);
}

void TaskTracker::close() const {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  if (state_->done_locked()) state_->waiters.wake_all();
}

void TaskTracker::reopen() const {
  std::lock_guard lock(state_->mu);
  state_->closed = false;
}

bool TaskTracker::is_closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

std::size_t TaskTracker::len() const {
  std::lock_guard lock(state_->mu);
  return state_->live;
}

std::size_t TaskTracker::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

asio::awaitable<void> TaskTracker::wait() const {
  auto state = state_;
  detail::TrackerState* s = state.get();
  co_await detail::park(state, &s->waiters, std::make_shared<detail::Waiter>(),
                        [s] { return s->done_locked(); });
}

}  // namespace pavlet::rt
