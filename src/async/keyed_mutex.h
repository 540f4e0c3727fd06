// Async mutexes by key, made on first use and gone with their last holder or waiter: work on one
// key (one office's manifest, say) runs one at a time, work on different keys side by side, and
// nothing is kept for keys nobody uses any more.
//
//   auto guard = co_await manifest_changes.lock(office_id);
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "src/async/mutex.h"

namespace pavlet::rt {

class KeyedMutex {
 public:
  // Holds its key's lock until destroyed; keeps the key's mutex alive as long.
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;

   private:
    friend class KeyedMutex;
    Guard(std::shared_ptr<AsyncMutex> mutex, MutexGuard guard)
        : mutex_(std::move(mutex)), guard_(std::move(guard)) {}
    std::shared_ptr<AsyncMutex> mutex_;  // outlives guard_: members go in reverse order
    MutexGuard guard_;
  };

  KeyedMutex() = default;
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  // Waits for the key's lock (FIFO among the key's waiters). Cancellable while it waits.
  asio::awaitable<Guard> lock(std::string key);

  // Keys whose mutex is held or awaited now.
  std::size_t keys_in_use() const;

 private:
  std::shared_ptr<AsyncMutex> mutex_of(const std::string& key);

  mutable std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<AsyncMutex>> by_key_;  // guarded by mu_
  std::size_t sweep_at_ = 16;                                          // guarded by mu_
};

}  // namespace pavlet::rt
