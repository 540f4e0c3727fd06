/*
 * Keeps a reader count, a writer flag and one arrival-order queue in a state shared by the lock,
 * its guards and its parked coroutines. A request takes the lock at once if it can, otherwise it
 * parks. Unlocking passes the lock on inside grant_locked, which records the new holder before
 * waking it, so a woken coroutine already owns the lock and only wraps it in a guard.
 */
#include "src/async/rw_lock.h"

namespace pavlet::rt {

namespace {

constexpr int kReader = 0;
constexpr int kWriter = 1;

}  // namespace

struct detail::RwLockState : detail::WaitOwner {
  // Guarded by `mu`.
  std::size_t readers = 0;
  bool writer = false;
  detail::WaitList waiters;  // readers and writers in arrival order

  bool try_read_locked() {
    if (writer || !waiters.empty()) return false;
    ++readers;
    return true;
  }
  bool try_write_locked() {
    if (writer || readers != 0 || !waiters.empty()) return false;
    writer = true;
    return true;
  }

  // Hands the lock to the waiters at the front as far as the holders allow: a writer when
  // nobody holds it, or every reader up to the next writer while no writer holds it.
  void grant_locked() {
    // With nobody holding and R R W R queued, both first readers get in (readers = 2) and the loop
    // stops at W. The second of their unlocks admits W, and W's unlock admits the last R.
    while (!waiters.empty()) {
      if (waiters.front().kind == kWriter) {
        if (writer || readers != 0) return;
        writer = true;
        waiters.wake_front();
        return;
      }
      if (writer) return;
      ++readers;
      waiters.wake_front();
    }
  }

  // If one reader holds and W R is queued, W leaving puts R in front and readers becomes 2.
  void on_waiter_left(detail::Waiter&) override { grant_locked(); }

  void unlock_read() {
    std::lock_guard lock(mu);
    // While other readers remain, the front waiter can only be a writer, which must wait for zero.
    if (--readers == 0) grant_locked();
  }
  void unlock_write() {
    std::lock_guard lock(mu);
    writer = false;
    grant_locked();
  }
};

void detail::unlock_read(RwLockState& state) {
  state.unlock_read();
}

void detail::unlock_write(RwLockState& state) {
  state.unlock_write();
}

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::RwLockState>()) {}

AsyncRwLock::~AsyncRwLock() {
  std::lock_guard lock(state_->mu);
  state_->waiters.wake_all(asio::error::operation_aborted);
}

asio::awaitable<ReadGuard> AsyncRwLock::read() {
  if (auto g = try_read()) co_return std::move(*g);
  // This copy keeps the state alive if the lock is destroyed during the wait.
  auto state = state_;
  auto* s = state.get();
  auto w = std::make_shared<detail::Waiter>();
  w->kind = kReader;
  // try_read released mu, so the lock may have come free since; the predicate tries once more.
  co_await detail::park(state, &s->waiters, std::move(w), [s] { return s->try_read_locked(); });
  co_return ReadGuard(std::move(state));
}

asio::awaitable<WriteGuard> AsyncRwLock::write() {
  if (auto g = try_write()) co_return std::move(*g);
  auto state = state_;
  auto* s = state.get();
  auto w = std::make_shared<detail::Waiter>();
  w->kind = kWriter;
  co_await detail::park(state, &s->waiters, std::move(w), [s] { return s->try_write_locked(); });
  co_return WriteGuard(std::move(state));
}

std::optional<ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(state_->mu);
  if (!state_->try_read_locked()) return std::nullopt;
  return ReadGuard(state_);
}

std::optional<WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(state_->mu);
  if (!state_->try_write_locked()) return std::nullopt;
  return WriteGuard(state_);
}

std::size_t AsyncRwLock::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

std::size_t AsyncRwLock::readers() const {
  std::lock_guard lock(state_->mu);
  return state_->readers;
}

bool AsyncRwLock::write_locked() const {
  std::lock_guard lock(state_->mu);
  return state_->writer;
}

}  // namespace pavlet::rt
