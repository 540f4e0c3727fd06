// Spawned tasks: `spawn` starts a coroutine on a strand of its own and gives a `JoinHandle` to
// await its outcome or abort it. Dropping a JoinHandle detaches the task (it runs on).
//
// Every task runs on its own strand, so what it does between two awaits never overlaps with
// itself, and whoever cancels it from another thread does so by posting to that strand (Asio's
// cancellation slots are not thread-safe). Aborting cancels the task at its next await: the
// operation it waits on, if any, ends with `operation_aborted`, which unwinds the coroutine;
// every later co_await in it fails the same way.
//
// A task's outcome is a value: its result, JoinError::kCancelled when it was aborted or
// unwound by a cancelled wait, or JoinError::kFailed when another exception escaped it (logged
// at error level, target "app_lib::runtime"). Nothing is thrown out of a task.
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
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "crdt/result.h"
#include "src/runtime/detail/waiter.h"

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

// What a task of type T gives back: void tasks give crdt::Unit.
template <typename T>
using TaskValue = std::conditional_t<std::is_void_v<T>, crdt::Unit, T>;
template <typename T>
using JoinResult = crdt::Result<TaskValue<T>, JoinError>;

// A new strand on the execution context behind `ex`. When `ex` is itself a strand, the new one
// is made on the executor beneath it, so tasks spawned from a task run in parallel with it.
asio::any_io_executor new_strand(const asio::any_io_executor& ex);

// `ex` when it already runs one handler at a time (a strand), else a new strand on it.
asio::any_io_executor serial_executor(const asio::any_io_executor& ex);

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

class TaskStateBase : public WaitOwner, public std::enable_shared_from_this<TaskStateBase> {
 public:
  explicit TaskStateBase(asio::any_io_executor strand) : strand(std::move(strand)) {}

  // Any thread. Cancels the task at its next await by posting the signal to its strand.
  void request_abort();
  bool is_finished();
  bool abort_requested();

  const asio::any_io_executor strand;
  // Emitted only on `strand`: the cancellation slot of the task's coroutine.
  asio::cancellation_signal signal;

 protected:
  static void log_failure(const std::string& what);

  // Guarded by `mu`.
  bool finished_ = false;
  bool abort_requested_ = false;
  WaitList joiners_;
};

template <typename T>
class TaskState final : public TaskStateBase {
 public:
  using TaskStateBase::TaskStateBase;

  // Records the outcome (the first one counts) and wakes every joiner.
  void finish(JoinResult<T> outcome) {
    if (!outcome.ok() && outcome.error().kind == JoinError::Kind::kFailed) {
      log_failure(outcome.error().message);
    }
    std::lock_guard lock(mu);
    if (finished_) return;
    result_.emplace(std::move(outcome));
    finished_ = true;
    joiners_.wake_all();
  }

  asio::awaitable<JoinResult<T>> join(std::shared_ptr<TaskState> self) {
    co_await park(self, &joiners_, std::make_shared<Waiter>(), [this] { return finished_; });
    std::lock_guard lock(mu);
    if (!result_) co_return crdt::Err{JoinError::failed("the task's outcome was already taken")};
    JoinResult<T> out = std::move(*result_);
    result_.reset();
    co_return out;
  }

 private:
  std::optional<JoinResult<T>> result_;  // guarded by `mu`
};

// Records Cancelled when the task's coroutine is destroyed before it finished (the runtime shut
// down under it), so joiners do not wait forever.
template <typename T>
struct FinishOnDestroy {
  TaskState<T>* state;
  ~FinishOnDestroy() { state->finish(crdt::Err{JoinError::cancelled()}); }
};

template <typename T, typename Factory>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, Factory factory) {
  FinishOnDestroy<T> guard{state.get()};
  if (state->abort_requested()) co_return;
  std::optional<JoinResult<T>> outcome;
  {
    // The task's captures end with this scope, before joiners learn the outcome.
    Factory f = std::move(factory);
    try {
      if constexpr (std::is_void_v<T>) {
        co_await f();
        outcome.emplace(crdt::Unit{});
      } else {
        outcome.emplace(co_await f());
      }
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) {
        outcome.emplace(crdt::Err{JoinError::cancelled()});
      } else {
        outcome.emplace(crdt::Err{JoinError::failed(e.what())});
      }
    } catch (const std::exception& e) {
      outcome.emplace(crdt::Err{JoinError::failed(e.what())});
    } catch (...) {
      outcome.emplace(crdt::Err{JoinError::failed("unknown exception")});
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
    if (!state) co_return crdt::Err{JoinError::failed("no task behind this handle")};
    co_return co_await state->join(state);
  }

  // Lets the task run on unobserved.
  void detach() { state_.reset(); }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// Starts `task` (an awaitable, or a callable returning one) on a new strand of `ex`'s context.
template <typename F>
auto spawn(const asio::any_io_executor& ex, F&& task) {
  using T = detail::TaskResultOf<F>;
  auto factory = detail::as_task_factory(std::forward<F>(task));
  auto strand = new_strand(ex);
  auto state = std::make_shared<detail::TaskState<T>>(strand);
  asio::co_spawn(
      strand, detail::run_task<T>(state, std::move(factory)),
      asio::bind_cancellation_slot(state->signal.slot(), [state](std::exception_ptr) {}));
  return JoinHandle<T>(std::move(state));
}

// Starts a task nobody awaits; a failure is logged.
template <typename F>
void spawn_detached(const asio::any_io_executor& ex, F&& task) {
  spawn(ex, std::forward<F>(task)).detach();
}

}  // namespace pavlet::rt
