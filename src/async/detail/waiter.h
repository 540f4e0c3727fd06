// How a coroutine waits on one of the kit's primitives.
//
// A waiting coroutine is "parked": the completion handler of its co_await sits in a WaitList of
// the primitive until another thread hands it what it waits for (`Waiter::wake`) or its task is
// cancelled. Each primitive keeps its lists behind a std::mutex of its own (`WaitOwner::mu`), so
// every operation may be called from any thread. A woken coroutine is always resumed by a post to
// its own executor (its task's strand), never inline in the thread that woke it, so a primitive
// can wake waiters while holding its mutex.
//
// Shutdown: every parked waiter is also listed in a service of its executor's execution
// context (ParkedRegistry). When that context shuts down (Runtime::shutdown, or an io_context
// being destroyed) the registry takes each waiter off its primitive and destroys its handler,
// and with it the parked coroutine, as Asio does with its own pending operations. So a
// primitive may outlive the runtime whose tasks waited on it.
//
// Cancellation: a parked wait installs a handler in the awaiting operation's cancellation slot.
// Slots are not thread-safe, so whoever cancels a task posts the signal to the task's strand
// (JoinHandle::abort, first_of); the handler then takes the waiter off its list under the
// owner's mutex and completes the wait with `operation_aborted`. A waiter that was already woken
// is left alone, so a grant and a cancellation that cross each other resolve to the grant.
#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace pavlet::rt::detail {

using ErrorCode = boost::system::error_code;
using WaitHandler = boost::asio::any_completion_handler<void(ErrorCode)>;

class WaitList;
class WaitOwner;
class ParkedRegistry;

// One parked wait. Primitives derive from it to carry what the wait hands over (a queued value,
// whether a send was accepted). Every field but the handler is guarded by the owner's mutex.
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  virtual ~Waiter() = default;

  // The list it is parked on; null before it is parked and once it has been taken off.
  bool parked() const { return list_ != nullptr; }

  // Resumes the waiting coroutine with `ec` by posting to its executor. Called with the owner's
  // mutex held, after the waiter has left its list.
  void wake(ErrorCode ec = {});

  // Stores the completion handler of the suspended co_await.
  template <typename Handler>
  void arm(Handler&& handler) {
    // Tracked: the waiter's executor counts as busy while the coroutine is parked, as under
    // every Asio operation, so an io_context never runs out of work beneath a parked task.
    executor_ = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                    boost::asio::execution::outstanding_work.tracked);
    // Asio 1.81's move assignment of any_completion_handler recurses without end (it passes
    // the lvalue to its converting constructor): only ever move-construct and swap one.
    WaitHandler(std::forward<Handler>(handler)).swap(handler_);
  }

  // Free for the primitive: e.g. whether a rw lock waiter wants to write.
  int kind = 0;

 private:
  friend class WaitList;
  friend class CancelHook;
  friend class ParkedRegistry;

  WaitList* list_ = nullptr;
  std::list<std::shared_ptr<Waiter>>::iterator pos_;
  WaitHandler handler_;
  boost::asio::any_io_executor executor_;
  ParkedRegistry* registry_ = nullptr;  // set while listed there
};

// Parked waiters in arrival order. Guarded by the owner's mutex.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  Waiter& front() { return *items_.front(); }

  void push_back(std::shared_ptr<Waiter> w);
  std::shared_ptr<Waiter> pop_front();
  void remove(Waiter& w);

  // Takes the first waiter off and wakes it; false when the list is empty.
  bool wake_front(ErrorCode ec = {});
  // Takes every waiter off and wakes each, in order.
  void wake_all(ErrorCode ec = {});

 private:
  std::list<std::shared_ptr<Waiter>> items_;
};

// The shared state of every primitive that has waiters.
class WaitOwner {
 public:
  WaitOwner() = default;
  WaitOwner(const WaitOwner&) = delete;
  WaitOwner& operator=(const WaitOwner&) = delete;
  virtual ~WaitOwner() = default;

  std::mutex mu;

  // Called with `mu` held after a parked waiter gave up and left its list. A primitive whose
  // grants depend on who waits hands out what the departure frees (the rw lock lets readers in
  // when the writer ahead of them gives up).
  virtual void on_waiter_left(Waiter&) {}
};

// The parked waiters of one execution context; see the comment at the top.
class ParkedRegistry : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;
  using key_type = ParkedRegistry;

  explicit ParkedRegistry(boost::asio::execution_context& ctx)
      : boost::asio::execution_context::service(ctx) {}

  // Called with the owner's mutex held, right after `w` was parked.
  static void add(const std::shared_ptr<Waiter>& w, const std::shared_ptr<WaitOwner>& owner);
  // Called with the owner's mutex held, when `w` leaves its list.
  void remove(Waiter& w);

  // Waiters listed now; for tests.
  std::size_t size();

 private:
  struct Entry {
    std::weak_ptr<Waiter> waiter;
    std::weak_ptr<WaitOwner> owner;
  };
  void shutdown() override;

  std::mutex mu_;  // taken inside owners' mutexes, never around one
  std::unordered_map<Waiter*, Entry> parked_;
};

// Cancellation handler of one parked wait; see the comment at the top.
class CancelHook {
 public:
  CancelHook(std::weak_ptr<WaitOwner> owner, std::shared_ptr<Waiter> waiter)
      : owner_(std::move(owner)), waiter_(std::move(waiter)) {}
  void operator()(boost::asio::cancellation_type_t);

 private:
  std::weak_ptr<WaitOwner> owner_;
  std::shared_ptr<Waiter> waiter_;
};

// Parks the calling coroutine as `waiter` on `list` unless `ready()`, called with the owner's
// mutex held, finds nothing to wait for (and may take what it was waiting for). Completes when
// woken, or fails with `operation_aborted` (thrown into the coroutine) when the waiting task is
// cancelled or the primitive is destroyed. `list` must belong to `owner`. `ready` may refer to
// the caller's locals: it runs before the caller resumes.
template <typename Ready>
auto park(std::shared_ptr<WaitOwner> owner, WaitList* list, std::shared_ptr<Waiter> waiter,
          Ready ready) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(ErrorCode)>(
      [owner = std::move(owner), list, waiter = std::move(waiter),
       ready = std::move(ready)](auto handler) mutable {
        std::unique_lock lock(owner->mu);
        if (ready()) {
          lock.unlock();
          // Nothing to wait for after all: complete through the handler's executor, as Asio
          // requires of an initiation.
          waiter->arm(std::move(handler));
          waiter->wake();
          return;
        }
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        waiter->arm(std::move(handler));
        list->push_back(waiter);
        ParkedRegistry::add(waiter, owner);
        // Installed before the lock is released, so no waker can complete the wait (and clear
        // the slot on the task's strand) before the hook exists.
        if (slot.is_connected()) slot.template emplace<CancelHook>(owner, waiter);
      },
      boost::asio::use_awaitable);
}

// Holds a lock until destroyed or unlocked, `Release` giving it back. It shares the lock's state,
// so it stays safe even if the lock itself goes first.
template <typename State, void (*Release)(State&)>
class [[nodiscard]] HeldLock {
 public:
  HeldLock() = default;
  // Only the lock makes one, from its state once it has taken the lock for the guard.
  explicit HeldLock(std::shared_ptr<State> state) : state_(std::move(state)) {}
  HeldLock(HeldLock&& other) noexcept = default;
  HeldLock& operator=(HeldLock&& other) noexcept {
    if (this != &other) {
      unlock();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~HeldLock() { unlock(); }

  bool owns_lock() const { return state_ != nullptr; }
  // Releases early; the guard then owns nothing.
  void unlock() {
    if (state_) Release(*std::exchange(state_, nullptr));
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pavlet::rt::detail
