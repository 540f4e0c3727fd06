// An async readers-writer lock, FIFO-fair: requests are served in arrival order, readers that
// queue one after another get in together, and a waiting writer keeps every later reader out
// (no writer starves behind a stream of readers). Cancellable while waiting; RAII guards. Safe
// to use from any thread. `RwLock<T>` keeps a value behind one (const access for readers).
//
//   rt::RwLock<RoomMap> registry;
//   {
//     auto rooms = co_await registry.read();
//     if (auto it = rooms->find(key); it != rooms->end()) co_return it->second;
//   }
//   auto rooms = co_await registry.write();
//
// A waiter that gives up (aborted task, lost first_of) leaves the queue; when it was a writer
// holding back readers behind it, those readers get in as far as the lock's holders allow.
//
// A guard may be held across awaits; a document transaction opened under it may not (see
// runtime.h): commit it before the next co_await.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/async/detail/waiter.h"

namespace pavlet::rt {

namespace asio = boost::asio;

namespace detail {
struct RwLockState;
void unlock_read(RwLockState& state);
void unlock_write(RwLockState& state);
}  // namespace detail

// Guards share the lock's state, so they stay safe even if the lock itself goes first.
using ReadGuard = detail::HeldLock<detail::RwLockState, &detail::unlock_read>;
using WriteGuard = detail::HeldLock<detail::RwLockState, &detail::unlock_write>;

class AsyncRwLock {
 public:
  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  // Waiters still parked fail with operation_aborted.
  ~AsyncRwLock();

  asio::awaitable<ReadGuard> read();
  asio::awaitable<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  // For tests and diagnostics.
  std::size_t waiting() const;
  std::size_t readers() const;
  bool write_locked() const;

 private:
  std::shared_ptr<detail::RwLockState> state_;
};

// A value that is only reached through the lock.
template <typename T>
class RwLock {
 public:
  class [[nodiscard]] Reader {
   public:
    Reader(Reader&&) noexcept = default;
    Reader& operator=(Reader&&) noexcept = default;
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }
    void unlock() {
      guard_.unlock();
      value_ = nullptr;
    }

   private:
    friend class RwLock;
    Reader(ReadGuard guard, const T* value) : guard_(std::move(guard)), value_(value) {}
    ReadGuard guard_;
    const T* value_;
  };

  class [[nodiscard]] Writer {
   public:
    Writer(Writer&&) noexcept = default;
    Writer& operator=(Writer&&) noexcept = default;
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    void unlock() {
      guard_.unlock();
      value_ = nullptr;
    }

   private:
    friend class RwLock;
    Writer(WriteGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    WriteGuard guard_;
    T* value_;
  };

  template <typename... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  asio::awaitable<Reader> read() {
    ReadGuard g = co_await lock_.read();
    co_return Reader(std::move(g), &value_);
  }
  asio::awaitable<Writer> write() {
    WriteGuard g = co_await lock_.write();
    co_return Writer(std::move(g), &value_);
  }
  std::optional<Reader> try_read() {
    if (auto g = lock_.try_read()) return Reader(std::move(*g), &value_);
    return std::nullopt;
  }
  std::optional<Writer> try_write() {
    if (auto g = lock_.try_write()) return Writer(std::move(*g), &value_);
    return std::nullopt;
  }
  std::size_t waiting() const { return lock_.waiting(); }

 private:
  AsyncRwLock lock_;
  T value_;
};

}  // namespace pavlet::rt
