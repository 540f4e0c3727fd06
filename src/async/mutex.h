// An async mutex: FIFO-fair (unlock hands the lock straight to the longest waiter, and nobody
// can barge past a waiter), cancellable while waiting, released by an RAII guard. Safe to use
// from any thread. `Mutex<T>` keeps a value behind one.
//
//   rt::Mutex<std::optional<WsServerHandle>> server_slot;
//   auto slot = co_await server_slot.lock();
//   if (*slot) co_return Err{"Server is already running"};
//
// A waiter whose task is aborted, or that loses a first_of, leaves the queue and the waiter
// behind it moves up. Never wait, with a guard held, for a lock that comes earlier in the lock
// order (the room registry before a room's slot).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/async/semaphore.h"

namespace pavlet::rt {

namespace asio = boost::asio;

// Holds the lock until destroyed (or `unlock()`ed). It shares the mutex's state, so it stays
// safe even if the mutex itself goes first.
using MutexGuard = SemaphorePermit;

// A semaphore of one permit: the lock is the permit.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  // Waiters still parked fail with operation_aborted.
  ~AsyncMutex() = default;

  // Waits for the lock. Cancellable while it waits (throws operation_aborted into the caller).
  asio::awaitable<MutexGuard> lock() { return permit_.acquire(); }
  // The lock when it is free and nobody waits for it.
  std::optional<MutexGuard> try_lock() { return permit_.try_acquire(); }

  // Coroutines parked in lock() now.
  std::size_t waiting() const { return permit_.waiting(); }
  bool is_locked() const { return permit_.available() == 0; }

 private:
  Semaphore permit_{1};
};

// A value that is only reached through the lock.
template <typename T>
class Mutex {
 public:
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() {
      guard_.unlock();
      value_ = nullptr;
    }

   private:
    friend class Mutex;
    Guard(MutexGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    MutexGuard guard_;
    T* value_;
  };

  template <typename... Args>
  explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  asio::awaitable<Guard> lock() {
    MutexGuard g = co_await mutex_.lock();
    co_return Guard(std::move(g), &value_);
  }
  std::optional<Guard> try_lock() {
    if (auto g = mutex_.try_lock()) return Guard(std::move(*g), &value_);
    return std::nullopt;
  }
  std::size_t waiting() const { return mutex_.waiting(); }

 private:
  AsyncMutex mutex_;
  T value_;
};

}  // namespace pavlet::rt
