#include "src/async/keyed_mutex.h"

#include <algorithm>

namespace pavlet::rt {

std::shared_ptr<AsyncMutex> KeyedMutex::mutex_of(const std::string& key) {
  std::lock_guard lock(mu_);
  // Entries of keys nobody holds go as new keys come, so the table stays within twice the keys
  // in use (a sweep each time it doubles: constant work per lock on average).
  if (by_key_.size() >= sweep_at_) {
    std::erase_if(by_key_, [](const auto& entry) { return entry.second.expired(); });
    sweep_at_ = std::max<std::size_t>(16, 2 * by_key_.size());
  }
  std::weak_ptr<AsyncMutex>& slot = by_key_[key];
  std::shared_ptr<AsyncMutex> mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<AsyncMutex>();
    slot = mutex;
  }
  return mutex;
}

asio::awaitable<KeyedMutex::Guard> KeyedMutex::lock(std::string key) {
  std::shared_ptr<AsyncMutex> mutex = mutex_of(key);
  MutexGuard guard = co_await mutex->lock();
  co_return Guard(std::move(mutex), std::move(guard));
}

std::size_t KeyedMutex::keys_in_use() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& entry : by_key_)
    n += entry.second.expired() ? 0 : 1;
  return n;
}

}  // namespace pavlet::rt
