// Observer lists and their subscriptions.
//
// Dropping a Subscription never touches the list itself: it queues the key on a small shared
// removal queue with a lock of its own, so it can happen on any thread without the document lock.
// Whoever calls the callbacks drains the queue first, so a callback whose subscription was dropped
// before a call began is never called by it.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/random.h"

namespace crdt {

// Observers run inside a commit, on a destructor's path, where nothing may escape. A callback that
// throws (native builds; the WebAssembly build has no exceptions) is stopped there and reported
// through this process-wide handler; the other callbacks of the list still run. The engine logs
// nothing itself: the host installs a handler that logs. Without one, failures are dropped.
// An empty function removes the handler.
void set_observer_failure_handler(std::function<void(std::string_view)> handler);
// Hands `what` to the installed handler, if any.
void report_observer_failure(std::string_view what);

namespace detail {
struct RemovalQueue {
  std::mutex mu;
  std::vector<uint64_t> keys;
  // Set with the lock held whenever keys is not empty: a drain that finds it clear has nothing to
  // take and skips the lock (every commit drains; removals are rare). A removal that happened
  // before the drain also set the flag before it, so the drain sees it.
  std::atomic<bool> queued{false};
};

// Calls `callback`, stopping whatever it throws.
template <typename Callback, typename... Args>
void invoke_observer(Callback& callback, Args&... args) {
#if defined(__cpp_exceptions)
  try {
    callback(args...);
  } catch (const std::exception& e) {
    report_observer_failure(e.what());
  } catch (...) {
    report_observer_failure("an observer threw something that is not an exception");
  }
#else
  callback(args...);
#endif
}
}  // namespace detail

class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<detail::RemovalQueue> queue, uint64_t key)
      : queue_(std::move(queue)), key_(key) {}
  Subscription(Subscription&& other) noexcept : queue_(std::move(other.queue_)), key_(other.key_) {
    other.queue_.reset();
  }
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      release();
      queue_ = std::move(other.queue_);
      key_ = other.key_;
      other.queue_.reset();
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { release(); }

  uint64_t key() const { return key_; }
  // Queues the key for removal now instead of at destruction.
  void release() {
    if (auto queue = queue_.lock()) {
      std::lock_guard lock(queue->mu);
      queue->keys.push_back(key_);
      queue->queued.store(true, std::memory_order_release);
    }
    queue_.reset();
  }

 private:
  std::weak_ptr<detail::RemovalQueue> queue_;
  uint64_t key_ = 0;
};

template <typename... Args>
class ObserverList {
 public:
  using Callback = std::function<void(Args...)>;

  ObserverList() : queue_(std::make_shared<detail::RemovalQueue>()) {}
  ObserverList(const ObserverList&) = delete;
  ObserverList& operator=(const ObserverList&) = delete;

  Subscription subscribe(Callback callback) {
    drain_unsubscribed();
    uint64_t key = fast_random();
    callbacks_[key] = std::make_shared<Callback>(std::move(callback));
    return Subscription(queue_, key);
  }

  void drain_unsubscribed() {
    if (!queue_->queued.load(std::memory_order_acquire)) return;
    std::vector<uint64_t> keys;
    {
      std::lock_guard lock(queue_->mu);
      keys.swap(queue_->keys);
      queue_->queued.store(false, std::memory_order_relaxed);
    }
    for (uint64_t key : keys)
      callbacks_.erase(key);
  }

  // Drains, then calls every callback. A callback may subscribe or unsubscribe others while the
  // list is being called: those changes take effect from the next call.
  template <typename... CallArgs>
  void call(CallArgs&&... args) {
    if (callbacks_.empty()) return;  // nothing to drain either: no lock taken
    drain_unsubscribed();
    if (callbacks_.empty()) return;
    if (callbacks_.size() == 1) {
      auto only = callbacks_.begin()->second;
      detail::invoke_observer(*only, args...);
      return;
    }
    std::vector<std::shared_ptr<Callback>> snapshot;
    snapshot.reserve(callbacks_.size());
    for (auto& entry : callbacks_)
      snapshot.push_back(entry.second);
    for (auto& callback : snapshot)
      detail::invoke_observer(*callback, args...);
  }

  // True when no callback would be called (after draining).
  bool empty() {
    drain_unsubscribed();
    return callbacks_.empty();
  }
  size_t size() {
    drain_unsubscribed();
    return callbacks_.size();
  }
  // Counts callbacks whose subscriptions were dropped but are not drained yet: whether to prepare
  // the arguments of a call is decided before the call drains.
  size_t size_undrained() const { return callbacks_.size(); }

 private:
  std::shared_ptr<detail::RemovalQueue> queue_;
  std::unordered_map<uint64_t, std::shared_ptr<Callback>> callbacks_;
};

}  // namespace crdt
