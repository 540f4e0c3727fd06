#include "src/async/mutex.h"

namespace pavlet::rt {

struct detail::MutexState : detail::WaitOwner {
  // Guarded by `mu`. While waiters exist the mutex stays locked: unlock hands it to the first.
  bool locked = false;
  detail::WaitList waiters;

  bool try_acquire_locked() {
    if (locked || !waiters.empty()) return false;
    locked = true;
    return true;
  }

  void unlock() {
    std::lock_guard lock(mu);
    // Handing over keeps `locked` set: nobody can slip in between.
    if (!waiters.wake_front()) locked = false;
  }
};

void detail::unlock_mutex(MutexState& state) {
  state.unlock();
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<detail::MutexState>()) {}

AsyncMutex::~AsyncMutex() {
  std::lock_guard lock(state_->mu);
  state_->waiters.wake_all(asio::error::operation_aborted);
}

asio::awaitable<MutexGuard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  auto state = state_;
  auto* s = state.get();
  co_await detail::park(state, &s->waiters, std::make_shared<detail::Waiter>(),
                        [s] { return s->try_acquire_locked(); });
  // Woken means handed the lock.
  co_return MutexGuard(std::move(state));
}

std::optional<MutexGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mu);
  if (!state_->try_acquire_locked()) return std::nullopt;
  return MutexGuard(state_);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mu);
  return state_->locked;
}

}  // namespace pavlet::rt
