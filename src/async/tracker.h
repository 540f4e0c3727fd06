// A task tracker: counts live tasks, can be closed, and wait() completes once it is closed and
// no tracked task is left. Closing does not stop anything from being tracked; it only lets
// wait() finish. A shared handle: copies are the same tracker. Safe from any thread.
//
//   rt::TaskTracker tracker;
//   tracker.spawn(ex, accept_loop(listener, stop, tracker));  // counted until its coroutine is
//   gone
//   ...
//   stop.cancel();
//   tracker.close();
//   co_await tracker.wait();   // every tracked task has ended and cleaned up
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "src/async/task.h"

namespace pavlet::rt {

namespace asio = boost::asio;

namespace detail {
struct TrackerState;
}

class TaskTracker {
 public:
  // Counts one task for as long as it lives. Move-only.
  class Token {
   public:
    Token(Token&& other) noexcept : state_(std::move(other.state_)) {}
    Token& operator=(Token&& other) noexcept;
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() { release(); }

   private:
    friend class TaskTracker;
    explicit Token(std::shared_ptr<detail::TrackerState> state) : state_(std::move(state)) {}
    void release();
    std::shared_ptr<detail::TrackerState> state_;
  };

  TaskTracker();

  Token track() const;

  // spawn() whose task is counted until its coroutine, captures included, is gone.
  template <typename F>
  auto spawn(const asio::any_io_executor& ex, F&& task) const {
    auto factory = detail::as_task_factory(std::forward<F>(task));
    return rt::spawn(
        ex, [token = track(), factory = std::move(factory)]() mutable { return factory(); });
  }

  void close() const;
  void reopen() const;
  bool is_closed() const;
  // Live tracked tasks.
  std::size_t len() const;
  // Coroutines parked in wait() now; for tests.
  std::size_t waiting() const;

  // Completes once the tracker is closed and counts no task (at once if it already is).
  // Cancellable.
  asio::awaitable<void> wait() const;

 private:
  std::shared_ptr<detail::TrackerState> state_;
};

}  // namespace pavlet::rt
