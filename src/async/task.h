// Spawned tasks: `spawn` starts a coroutine on a strand of its own and gives a `JoinHandle` to
// await its outcome or abort it. Dropping a JoinHandle detaches the task (it runs on).
//
// Every task runs on its own strand, so what it does between two awaits never overlaps with
// itself. Aborting (from any thread) cancels the task at its next await: the operation it waits
// on, if any, ends with `operation_aborted`, which unwinds the coroutine, and every later
// co_await in it fails the same way. Underneath, a task is `first_of(its coroutine, its abort)`,
// so an abort reaches the task through the kit's own thread-safe waits.
//
// A task's outcome is a value: its result, JoinError::kCancelled when it was aborted or
// unwound by a cancelled wait, or JoinError::kFailed when another exception escaped it (logged
// at error level, target "app_lib::runtime"). Nothing is thrown out of a task.
//
// Handles hold no executor, so they may outlive the runtime (a room keeps its pending timer's
// handle for as long as the room lives).
//
// Pass `spawn` either an awaitable or a callable that returns one. A lambda coroutine with
// captures must be passed as the callable, never called first: the task keeps the callable
// alive while the coroutine runs, whereas `spawn(ex, [x]() -> awaitable<void> {...}())` leaves
// the coroutine reading captures of a destroyed temporary.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>

#include "src/async/detail/waiter.h"
#include "src/async/executor.h"
#include "src/async/select.h"
#include "src/base/result.h"

namespace pavlet::rt {

namespace asio = boost::asio;

struct JoinError {
  enum class Kind {
    kCancelled,  // aborted, or unwound by a cancelled wait, before it produced a result
    kFailed,     // an exception escaped the task; `message` is its text
  };
  Kind kind = Kind::kFailed;
  std::string message;

  static JoinError cancelled() { return {Kind::kCancelled, "task cancelled"}; }
  static JoinError failed(std::string why) { return {Kind::kFailed, std::move(why)}; }
  bool is_cancelled() const { return kind == Kind::kCancelled; }
};

// What a task of type T gives back: void tasks give Unit.
template <typename T>
using TaskValue = std::conditional_t<std::is_void_v<T>, Unit, T>;
template <typename T>
using JoinResult = Result<TaskValue<T>, JoinError>;

namespace detail {

template <typename T>
struct IsAwaitable : std::false_type {};
template <typename T, typename E>
struct IsAwaitable<asio::awaitable<T, E>> : std::true_type {};

// The callable a task runs: the callable itself, or a one-shot wrapper around an awaitable.
template <typename F>
auto as_task_factory(F&& f) {
  if constexpr (IsAwaitable<std::decay_t<F>>::value) {
    return [a = std::optional<std::decay_t<F>>(std::forward<F>(f))]() mutable {
      return std::move(*a);
    };
  } else {
    return std::decay_t<F>(std::forward<F>(f));
  }
}

template <typename F>
using FactoryResult =
    std::invoke_result_t<std::decay_t<decltype(as_task_factory(std::declval<F>()))>&>;

template <typename A>
struct AwaitableValue;
template <typename T, typename E>
struct AwaitableValue<asio::awaitable<T, E>> {
  using type = T;
};
template <typename F>
using TaskResultOf = typename AwaitableValue<FactoryResult<F>>::type;

class TaskStateBase : public WaitOwner {
 public:
  // Any thread. Wakes the task's abort wait, which cancels the task's coroutine.
  void request_abort();
  bool is_finished();
  bool abort_requested();

  // Completes once an abort is requested; one side of the task's first_of.
  static asio::awaitable<void> aborted(std::shared_ptr<TaskStateBase> self);

 protected:
  static void log_failure(const std::string& what);

  // Guarded by `mu`.
  bool finished_ = false;
  bool abort_requested_ = false;
  WaitList aborters_;
  WaitList joiners_;
};

template <typename T>
class TaskState final : public TaskStateBase {
 public:
  // Records the outcome (the first one counts) and wakes every joiner.
  void finish(JoinResult<T> outcome) {
    std::lock_guard lock(mu);
    if (finished_) return;
    if (!outcome.ok() && outcome.error().kind == JoinError::Kind::kFailed) {
      log_failure(outcome.error().message);
    }
    result_.emplace(std::move(outcome));
    finished_ = true;
    joiners_.wake_all();
  }

  static asio::awaitable<JoinResult<T>> join(std::shared_ptr<TaskState> self) {
    TaskState* s = self.get();
    co_await park(self, &s->joiners_, std::make_shared<Waiter>(), [s] { return s->finished_; });
    std::lock_guard lock(s->mu);
    if (!s->result_) co_return Err{JoinError::failed("the task's outcome was already taken")};
    JoinResult<T> out = std::move(*s->result_);
    s->result_.reset();
    co_return out;
  }

 private:
  std::optional<JoinResult<T>> result_;  // guarded by `mu`
};

// The task's state, finishing it as Cancelled when the task's coroutine is destroyed before it
// finished (the runtime shut down under it, even before it started), so joiners do not wait
// forever. A coroutine parameter: it goes with the frame whether or not the body ever ran.
template <typename T>
class FinishOnDestroy {
 public:
  explicit FinishOnDestroy(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}
  FinishOnDestroy(FinishOnDestroy&& other) noexcept = default;
  ~FinishOnDestroy() {
    if (state_) state_->finish(Err{JoinError::cancelled()});
  }
  const std::shared_ptr<TaskState<T>>& get() const { return state_; }

 private:
  std::shared_ptr<TaskState<T>> state_;
};

template <typename T, typename Factory>
asio::awaitable<void> run_task(FinishOnDestroy<T> guard, Factory factory) {
  const auto& state = guard.get();
  if (state->abort_requested()) co_return;
  std::optional<JoinResult<T>> outcome;
  {
    // The task's captures end with this scope, before joiners learn the outcome.
    Factory f = std::move(factory);
    try {
      auto r = co_await first_of(f(), TaskStateBase::aborted(state));
      if (r.index() == 1) {
        outcome.emplace(Err{JoinError::cancelled()});
      } else if constexpr (std::is_void_v<T>) {
        outcome.emplace(Unit{});
      } else {
        outcome.emplace(std::move(std::get<0>(r)));
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        outcome.emplace(Err{JoinError::cancelled()});
      } else {
        outcome.emplace(Err{JoinError::failed(e.what())});
      }
    } catch (const std::exception& e) {
      outcome.emplace(Err{JoinError::failed(e.what())});
    } catch (...) {
      outcome.emplace(Err{JoinError::failed("unknown exception")});
    }
  }
  state->finish(std::move(*outcome));
}

}  // namespace detail

// Aborts a task without being able to await it; copyable.
class AbortHandle {
 public:
  AbortHandle() = default;
  explicit AbortHandle(std::shared_ptr<detail::TaskStateBase> state) : state_(std::move(state)) {}

  // Any thread; does nothing once the task has finished.
  void abort() const {
    if (state_) state_->request_abort();
  }
  bool is_finished() const { return !state_ || state_->is_finished(); }

 private:
  std::shared_ptr<detail::TaskStateBase> state_;
};

template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // False for a default-constructed, moved-from or detached handle.
  bool valid() const { return state_ != nullptr; }

  // Any thread. The task is cancelled at its next await; a task that has not started yet never
  // runs. Does nothing once the task has finished (its outcome stays).
  void abort() const {
    if (state_) state_->request_abort();
  }
  AbortHandle abort_handle() const { return AbortHandle(state_); }
  bool is_finished() const { return !state_ || state_->is_finished(); }

  // Waits for the task's outcome. Cancelling this wait leaves the task running, and a later
  // join still gets the outcome; the outcome goes to the first join that completes.
  asio::awaitable<JoinResult<T>> join() const {
    auto state = state_;
    if (!state) co_return Err{JoinError::failed("no task behind this handle")};
    co_return co_await detail::TaskState<T>::join(std::move(state));
  }

  // Lets the task run on unobserved.
  void detach() { state_.reset(); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` (an awaitable, or a callable returning one) on a new strand of `ex`'s context.
// The task never starts inside spawn(), even when called on a worker: its start is posted.
template <typename F>
auto spawn(const asio::any_io_executor& ex, F&& task) {
  using T = detail::TaskResultOf<F>;
  auto factory = detail::as_task_factory(std::forward<F>(task));
  auto strand = new_strand(ex);
  auto state = std::make_shared<detail::TaskState<T>>();
  auto coro = detail::run_task<T>(detail::FinishOnDestroy<T>(state), std::move(factory));
  // co_spawn runs the coroutine inline up to its first suspension when the calling thread runs
  // the io_context; from a handler on the task's own strand that is where it belongs.
  asio::post(strand, [strand, coro = std::move(coro)]() mutable {
    asio::co_spawn(strand, std::move(coro), asio::detached);
  });
  return JoinHandle<T>(std::move(state));
}

// Starts a task nobody awaits; a failure is logged.
template <typename F>
void spawn_detached(const asio::any_io_executor& ex, F&& task) {
  spawn(ex, std::forward<F>(task)).detach();
}

}  // namespace pavlet::rt
