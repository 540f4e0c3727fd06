// The host's async runtime: one io_context run by one worker thread per core, and the pool for
// blocking jobs (blocking.h). Everything else of the kit works on any io_context; the Runtime
// only owns the threads.
//
// Rules for code running on it:
// - Never block a worker: files, RocksDB, image work and other blocking calls go through
//   `co_await run_blocking(fn)`.
// - Never hold a document transaction (or any other std:: lock) across a `co_await`. A
//   transaction holds the document's own blocking lock: kept over a suspension, it stalls every
//   worker thread that next touches the document, and the coroutine may resume on another
//   thread, which then releases a lock it never took. Serialise with the async locks of this
//   kit (a room's awareness RwLock) and open and drop the transaction between two awaits.
// - An orderly stop: cancel the root token, close the task tracker and await it, then
//   shutdown(). Kit objects (locks, channels, tokens, task handles) may outlive the Runtime;
//   Asio objects bound to its io_context (sockets, timers) may not.
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "src/async/blocking.h"
#include "src/async/task.h"

namespace pavlet::rt {

// The processors this process may run on (its affinity mask; a process pinned to two cores of
// a larger machine gets 2), at least 1.
std::size_t usable_cores();

struct RuntimeOptions {
  // Worker threads running the io_context; 0 means one per core.
  std::size_t worker_threads = 0;
  std::size_t max_blocking_threads = kMaxBlockingThreads;
  // A blocking-pool thread without a job for this long ends.
  std::chrono::milliseconds blocking_idle_timeout = kBlockingIdleTimeout;
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  // Shuts down.
  ~Runtime();

  // The io_context's executor (not a strand: `spawn` gives every task a strand of its own).
  asio::any_io_executor executor() const;
  asio::io_context& context() { return *io_; }
  BlockingPool& blocking_pool() { return *blocking_; }
  std::size_t worker_count() const { return worker_count_; }
  // True on one of this runtime's worker threads.
  bool on_worker_thread() const;

  template <typename F>
  auto spawn(F&& task) {
    return rt::spawn(executor(), std::forward<F>(task));
  }
  template <typename F>
  void spawn_detached(F&& task) {
    rt::spawn_detached(executor(), std::forward<F>(task));
  }

  // Runs a task and blocks the calling thread until it has finished; for the program's entry
  // and exit and for tests. Gives kCancelled when the runtime shuts down first. On a worker
  // thread it would wait on itself: there it runs nothing and gives kFailed.
  template <typename F>
  auto block_on(F&& task) {
    using T = detail::TaskResultOf<F>;
    if (on_worker_thread()) {
      return JoinResult<T>(Err{JoinError::failed("block_on called on a worker thread")});
    }
    auto promise = std::make_shared<std::promise<JoinResult<T>>>();
    auto future = promise->get_future();
    {
      // The task may park before its joiner is spawned, and another thread that sees it
      // parked may shut the runtime down then: both spawns happen before a shutdown starts,
      // or neither does.
      std::lock_guard lock(shutdown_mu_);
      if (shut_down_) return JoinResult<T>(Err{JoinError::cancelled()});
      auto handle = spawn(std::forward<F>(task));
      // The joiner holds the only reference: when the runtime destroys it unfinished, the
      // promise breaks and get() below returns.
      spawn_detached(
          [handle = std::move(handle), promise = std::move(promise)]() -> asio::awaitable<void> {
            promise->set_value(co_await handle.join());
          });
    }
    try {
      return future.get();
    } catch (const std::future_error&) {
      // The joiner was destroyed unfinished: the runtime shut down.
      return JoinResult<T>(Err{JoinError::cancelled()});
    }
  }

  // Stops the workers at once (tasks are not awaited: cancel them and await their tracker
  // first for an orderly end), lets running blocking jobs finish, fails queued ones and
  // destroys every task still pending, running the destructors of their coroutines; also
  // those parked on the kit's primitives. Idempotent; afterwards nothing of the runtime may be
  // used. Not on a worker thread (it joins the workers): there it logs an error and does
  // nothing.
  void shutdown();

 private:
  void run_worker();

  std::unique_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  BlockingPool* blocking_ = nullptr;
  std::size_t worker_count_ = 0;
  std::vector<std::thread> workers_;
  std::mutex shutdown_mu_;  // orders block_on's spawns against shutdown
  bool shut_down_ = false;
};

}  // namespace pavlet::rt
