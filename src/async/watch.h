// A single-value watch cell: holds a value or nothing; readers copy it out, and waiters are
// told of every change. The lock inside is held only to copy or replace the value, never while
// anyone waits. Safe from any thread.
//
//   rt::WatchCell<HostContext> host_state;
//   host_state.set(ctx);            // host servers ready
//   host_state.clear();             // host servers stopped
//   auto ctx = host_state.get();    // std::optional<HostContext>
//   auto r = co_await rt::timeout(2s, host_state.wait_value());   // get_host_session
//
// Each change bumps a version; `changed(seen)` waits for a version other than `seen`, so a
// watcher that passes back the version it last saw misses no change between two waits (it
// may see several changes as one).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/async/detail/waiter.h"

namespace pavlet::rt {

namespace asio = boost::asio;

template <typename T>
class WatchCell {
 public:
  struct Snapshot {
    std::optional<T> value;
    std::uint64_t version = 0;
  };

  WatchCell() : state_(std::make_shared<State>()) {}
  explicit WatchCell(T initial) : WatchCell() { state_->value.emplace(std::move(initial)); }
  WatchCell(const WatchCell&) = delete;
  WatchCell& operator=(const WatchCell&) = delete;
  // Waiters still parked fail with operation_aborted.
  ~WatchCell() {
    std::lock_guard lock(state_->mu);
    state_->waiters.wake_all(asio::error::operation_aborted);
  }

  void set(T value) { replace(std::optional<T>(std::move(value))); }
  void clear() { replace(std::nullopt); }
  // Empties the cell and gives what it held.
  std::optional<T> take() { return replace(std::nullopt); }

  std::optional<T> get() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }
  Snapshot snapshot() const {
    std::lock_guard lock(state_->mu);
    return Snapshot{state_->value, state_->version};
  }
  std::uint64_t version() const {
    std::lock_guard lock(state_->mu);
    return state_->version;
  }

  // Waits until the version differs from `seen` and gives the cell as it is then.
  // Cancellable.
  asio::awaitable<Snapshot> changed(std::uint64_t seen) const {
    co_return co_await wait_until([seen](const State& s) { return s.version != seen; });
  }

  // Waits until the cell holds a value and gives a copy (at once when it holds one).
  // Cancellable.
  asio::awaitable<T> wait_value() const {
    Snapshot snap = co_await wait_until([](const State& s) { return s.value.has_value(); });
    co_return std::move(*snap.value);
  }

  // Coroutines parked in the cell now; for tests and diagnostics.
  std::size_t waiting() const {
    std::lock_guard lock(state_->mu);
    return state_->waiters.size();
  }

 private:
  struct State : detail::WaitOwner {
    std::optional<T> value;     // guarded by `mu`
    std::uint64_t version = 0;  // guarded by `mu`
    detail::WaitList waiters;
  };

  std::optional<T> replace(std::optional<T> next) {
    std::lock_guard lock(state_->mu);
    std::swap(state_->value, next);
    ++state_->version;
    state_->waiters.wake_all();
    return next;  // the old value, destroyed by the caller after the lock is released
  }

  template <typename Pred>
  asio::awaitable<Snapshot> wait_until(Pred pred) const {
    auto state = state_;
    auto* s = state.get();
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (pred(*s)) co_return Snapshot{s->value, s->version};
      }
      co_await detail::park(state, &s->waiters, std::make_shared<detail::Waiter>(),
                            [s, &pred] { return pred(*s); });
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace pavlet::rt
