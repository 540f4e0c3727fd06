// A broadcast channel of fixed capacity: every receiver gets every message sent after it
// subscribed, in order.
//
// - `send` never waits. It keeps the message in a ring of `capacity` slots; a receiver that
//   falls more than `capacity` messages behind loses the oldest: its next recv() gives
//   `Lagged{n}` with the number lost, and then continues with the oldest message still kept.
// - A message is shared, not copied per receiver beyond copying T: send a
//   std::shared_ptr<const Bytes> and every receiver gets the same buffer. A slot lets go of its
//   message once every receiver it was meant for has taken it (or is gone).
// - When every sender handle is gone, receivers get what is left and then `ChannelClosed`.
// Senders are copyable handles; receivers are move-only. Safe from any thread: `send` may be
// called from a document observer on whatever thread commits.
//
//   auto [tx, first_rx] = rt::make_broadcast<std::shared_ptr<const Bytes>>(1024);
//   auto rx = tx.subscribe();                 // sees what is sent from now on
//   tx.send(std::make_shared<const Bytes>(std::move(msg)));   // 0 receivers: dropped
//   auto ev = co_await rx.recv();
//   if (auto* m = std::get_if<0>(&ev)) ...;  else if (auto* lag = std::get_if<rt::Lagged>(&ev)) ...
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/async/detail/waiter.h"

namespace pavlet::rt {

namespace asio = boost::asio;

// The receiver fell behind and `missed` messages were lost to it.
struct Lagged {
  std::uint64_t missed = 0;
  friend bool operator==(const Lagged&, const Lagged&) = default;
};
// Every sender is gone and the receiver has taken everything.
struct ChannelClosed {
  friend bool operator==(const ChannelClosed&, const ChannelClosed&) = default;
};

template <typename T>
using BroadcastEvent = std::variant<T, Lagged, ChannelClosed>;

namespace detail {

template <typename T>
struct BroadcastState : WaitOwner {
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap), slots(capacity) {}

  struct Slot {
    std::optional<T> value;
    std::size_t unread = 0;  // receivers that have yet to take it
  };

  const std::size_t capacity;
  // Guarded by `mu`.
  std::vector<Slot> slots;  // message number n lives in slots[n % capacity]
  std::uint64_t next = 0;   // number of the next message sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList waiters;

  std::uint64_t oldest_locked() const { return next > capacity ? next - capacity : 0; }

  // A receiver at `pos` goes: it will not take the kept messages from there on.
  void forget_reader_locked(std::uint64_t pos, std::vector<T>& dropped) {
    for (std::uint64_t n = std::max(pos, oldest_locked()); n < next; ++n) {
      Slot& slot = slots[n % capacity];
      if (--slot.unread == 0 && slot.value) {
        dropped.push_back(std::move(*slot.value));
        slot.value.reset();
      }
    }
  }
};

}  // namespace detail

template <typename T>
class BroadcastReceiver;
template <typename T>
class BroadcastSender;
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity);

// Moved-from handles are empty: they may only be destroyed or assigned to.
template <typename T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { add_sender(); }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add_sender();
    }
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~BroadcastSender() { release(); }

  // Sends to every current receiver without waiting; gives how many that is. With none the
  // message is dropped.
  std::size_t send(T value) const {
    std::optional<T> overwritten;  // destroyed after the lock is released
    std::lock_guard lock(state_->mu);
    auto& s = *state_;
    if (s.receivers == 0) return 0;
    auto& slot = s.slots[s.next % s.capacity];
    overwritten = std::move(slot.value);
    slot.value.emplace(std::move(value));
    slot.unread = s.receivers;
    ++s.next;
    s.waiters.wake_all();
    return s.receivers;
  }

  // A receiver of every message sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }
  // Receivers parked in recv() now; for tests.
  std::size_t waiting() const {
    std::lock_guard lock(state_->mu);
    return state_->waiters.size();
  }

 private:
  template <typename U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {}

  void add_sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mu);
    if (--state->senders == 0) state->waiters.wake_all();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), pos_(other.pos_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      pos_ = other.pos_;
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { release(); }

  // The next message, Lagged, or ChannelClosed; waits while there is nothing new. Cancellable
  // while it waits.
  asio::awaitable<BroadcastEvent<T>> recv() {
    auto state = state_;
    auto* s = state.get();
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (auto ev = poll_locked()) co_return std::move(*ev);
      }
      co_await detail::park(state, &s->waiters, std::make_shared<detail::Waiter>(),
                            [this, s] { return pos_ < s->next || s->senders == 0; });
    }
  }

  // The next event if there is one now.
  std::optional<BroadcastEvent<T>> try_recv() {
    std::lock_guard lock(state_->mu);
    return poll_locked();
  }

  // A new receiver of what is sent from now on.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(state_); }

 private:
  friend class BroadcastSender<T>;
  template <typename U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> make_broadcast(std::size_t);

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
      : state_(std::move(state)) {
    std::lock_guard lock(state_->mu);
    ++state_->receivers;
    pos_ = state_->next;
  }

  std::optional<BroadcastEvent<T>> poll_locked() {
    auto& s = *state_;
    if (pos_ < s.next) {
      const std::uint64_t oldest = s.oldest_locked();
      if (pos_ < oldest) {
        const std::uint64_t missed = oldest - pos_;
        pos_ = oldest;
        return BroadcastEvent<T>(std::in_place_index<1>, Lagged{missed});
      }
      auto& slot = s.slots[pos_ % s.capacity];
      ++pos_;
      if (--slot.unread == 0) {
        // The last receiver it was meant for: hand over the message itself.
        BroadcastEvent<T> ev(std::in_place_index<0>, std::move(*slot.value));
        slot.value.reset();
        return ev;
      }
      return BroadcastEvent<T>(std::in_place_index<0>, *slot.value);
    }
    if (s.senders == 0) return BroadcastEvent<T>(std::in_place_index<2>);
    return std::nullopt;
  }

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::vector<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(state->mu);
    state->forget_reader_locked(pos_, dropped);
    --state->receivers;
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t pos_ = 0;  // number of the next message this receiver takes
};

// A channel keeping the last `capacity` messages (at least 1), with its first receiver.
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastReceiver<T> rx(state);
  return {BroadcastSender<T>(std::move(state)), std::move(rx)};
}

}  // namespace pavlet::rt
