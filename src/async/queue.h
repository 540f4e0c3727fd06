// A bounded multi-producer, single-consumer queue.
//
// - `send` waits while the queue is full; waiting senders get in strictly in arrival order.
// - The receiver sees the end (recv() gives nullopt) only when every sender handle is gone and
//   everything sent has been received; a send still waiting for room counts as sent.
// - When the receiver closes or goes, sends fail (false / kClosed): the receiver of the peer's
//   socket queue is the writer, and a closed queue tells the relay the socket is gone.
// Senders are copyable handles (each copy is one producer); the receiver is move-only. Safe
// from any thread.
//
//   auto [tx, rx] = rt::make_queue<Bytes>(64);
//   rt::spawn(ex, relay(std::move(rx)));
//   if (!co_await tx.send(std::move(msg))) co_return;     // the receiver is gone
//   if (tx.try_send(std::move(msg)) != rt::TrySend::kSent) { /* full or closed: dropped */ }
//   while (auto msg = co_await rx.recv()) write(*msg);      // ends after the last sender
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/async/detail/waiter.h"

namespace pavlet::rt {

namespace asio = boost::asio;

enum class TrySend {
  kSent,
  kFull,    // no room (or senders waiting for room); the value is dropped
  kClosed,  // the receiver closed or is gone; the value is dropped
};

namespace detail {

template <typename T>
struct SendWaiter : Waiter {
  std::optional<T> value;
  bool accepted = false;
};

template <typename T>
struct QueueState : WaitOwner {
  explicit QueueState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

  const std::size_t capacity;
  // Guarded by `mu`. While senders wait for room the buffer is full.
  std::deque<T> items;
  std::size_t senders = 1;
  bool closed = false;
  WaitList receiver;
  WaitList blocked;  // SendWaiter<T>, oldest first

  bool ended_locked() const { return items.empty() && blocked.empty() && (senders == 0 || closed); }
  bool has_room_locked() const { return blocked.empty() && items.size() < capacity; }

  // An item left: the longest-waiting sender's value takes its place.
  void admit_blocked_locked() {
    if (blocked.empty()) return;
    auto w = blocked.pop_front();
    auto& sw = static_cast<SendWaiter<T>&>(*w);
    items.push_back(std::move(*sw.value));
    sw.value.reset();
    sw.accepted = true;
    sw.wake();
  }

  void close_locked() {
    closed = true;
    while (!blocked.empty())
      blocked.pop_front()->wake();  // accepted stays false
  }
};

}  // namespace detail

template <typename T>
class QueueReceiver;
template <typename T>
class QueueSender;
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity);

// Moved-from handles are empty: they may only be destroyed or assigned to.
template <typename T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : state_(other.state_) { add_sender(); }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(const QueueSender& other) {
    if (this != &other) {
      release();
      state_ = other.state_;
      add_sender();
    }
    return *this;
  }
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~QueueSender() { release(); }

  // Puts `value` in, waiting while the queue is full. False when the receiver closed or went
  // (before or while waiting); the value is then dropped. Cancellable while it waits: the value
  // is then dropped and operation_aborted thrown.
  asio::awaitable<bool> send(T value) const {
    auto state = state_;
    auto* s = state.get();
    {
      std::lock_guard lock(s->mu);
      if (s->closed) co_return false;
      if (s->has_room_locked()) {
        s->items.push_back(std::move(value));
        s->receiver.wake_all();
        co_return true;
      }
    }
    // Kept here too: the outcome is read from it after the wake.
    auto w = std::make_shared<detail::SendWaiter<T>>();
    w->value.emplace(std::move(value));
    auto* wp = w.get();
    co_await detail::park(state, &s->blocked, w, [s, wp] {
      if (s->closed) return true;
      if (!s->has_room_locked()) return false;
      s->items.push_back(std::move(*wp->value));
      wp->value.reset();
      wp->accepted = true;
      s->receiver.wake_all();
      return true;
    });
    co_return wp->accepted;
  }

  // Puts `value` in without waiting.
  TrySend try_send(T value) const {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return TrySend::kClosed;
    if (!state_->has_room_locked()) return TrySend::kFull;
    state_->items.push_back(std::move(value));
    state_->receiver.wake_all();
    return TrySend::kSent;
  }

  // The receiver closed or is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }
  std::size_t capacity() const { return state_->capacity; }
  // Coroutines parked on the queue (waiting senders and the receiver); for tests.
  std::size_t waiting() const {
    std::lock_guard lock(state_->mu);
    return state_->blocked.size() + state_->receiver.size();
  }

 private:
  template <typename U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t);
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  void add_sender() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mu);
    if (--state->senders == 0) state->receiver.wake_all();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <typename T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&& other) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  // Closes the queue and drops what is still in it.
  ~QueueReceiver() { release(); }

  // The next value, waiting for one; nullopt once every sender is gone (or the queue was
  // closed) and nothing is left. Cancellable while it waits.
  asio::awaitable<std::optional<T>> recv() {
    auto state = state_;
    auto* s = state.get();
    for (;;) {
      {
        std::lock_guard lock(s->mu);
        if (!s->items.empty()) co_return take_locked(*s);
        if (s->ended_locked()) co_return std::nullopt;
      }
      co_await detail::park(state, &s->receiver, std::make_shared<detail::Waiter>(),
                            [s] { return !s->items.empty() || s->ended_locked(); });
    }
  }

  // The next value if one is there.
  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mu);
    if (state_->items.empty()) return std::nullopt;
    return take_locked(*state_);
  }

  // Refuses further sends (waiting senders fail); what is in the queue can still be received.
  void close() {
    std::lock_guard lock(state_->mu);
    state_->close_locked();
  }

  // Every sender is gone (or the queue was closed) and nothing is left.
  bool is_ended() const {
    std::lock_guard lock(state_->mu);
    return state_->ended_locked();
  }
  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->items.size();
  }
  // Coroutines parked on the queue (waiting senders and the receiver); for tests.
  std::size_t waiting() const {
    std::lock_guard lock(state_->mu);
    return state_->blocked.size() + state_->receiver.size();
  }

 private:
  template <typename U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_queue(std::size_t);
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  static T take_locked(detail::QueueState<T>& s) {
    T value = std::move(s.items.front());
    s.items.pop_front();
    s.admit_blocked_locked();
    return value;
  }

  void release() {
    if (!state_) return;
    auto state = std::move(state_);
    std::deque<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(state->mu);
    state->close_locked();
    dropped.swap(state->items);
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

// A queue holding at most `capacity` values (at least 1).
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace pavlet::rt
