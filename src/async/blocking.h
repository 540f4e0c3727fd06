// The pool for blocking jobs (files, RocksDB, image work, the mDNS browse) and `run_blocking`,
// which hands a function to it and resumes the awaiting coroutine with the function's result.
//
// The pool is an Asio service of the execution context, so `run_blocking(fn)` finds the pool of
// whatever io_context runs the calling coroutine. A `Runtime` installs it with its own limits;
// any other io_context gets one with the default limits on first use. Threads are started on
// demand up to the limit and end after a while without work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pavlet::rt {

namespace asio = boost::asio;

inline constexpr std::size_t kMaxBlockingThreads = 512;
inline constexpr std::chrono::milliseconds kBlockingIdleTimeout{10'000};

class BlockingPool : public asio::execution_context::service {
 public:
  // One job: called once with true on a pool thread, or with false when the pool is stopped
  // before it ran (it must then still complete whatever waits for it).
  class Job {
   public:
    Job() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Job>>>
    explicit Job(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
    explicit operator bool() const { return impl_ != nullptr; }
    void operator()(bool run) { impl_->call(run); }

   private:
    struct Base {
      virtual ~Base() = default;
      virtual void call(bool run) = 0;
    };
    template <typename F>
    struct Impl final : Base {
      explicit Impl(F f) : f(std::move(f)) {}
      void call(bool run) override { f(run); }
      F f;
    };
    std::unique_ptr<Base> impl_;
  };

  static inline asio::execution_context::id id;
  using key_type = BlockingPool;

  explicit BlockingPool(asio::execution_context& ctx)
      : BlockingPool(ctx, kMaxBlockingThreads, kBlockingIdleTimeout) {}
  BlockingPool(asio::execution_context& ctx, std::size_t max_threads,
               std::chrono::milliseconds idle_timeout);
  ~BlockingPool() override;

  // Queues a job. After stop() the job is called with false at once, on the calling thread.
  void submit(Job job);

  // Takes no more jobs, lets the running ones finish, calls the queued ones with false and joins
  // every thread. Idempotent.
  void stop();

  std::size_t max_threads() const { return max_threads_; }
  // Threads alive now (busy or idle).
  std::size_t thread_count() const;

 private:
  void shutdown() override { stop(); }
  void worker(std::list<std::thread>::iterator self);
  void join_exited();

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::list<std::thread> threads_;
  std::vector<std::thread> exited_;  // idle threads that ended, to be joined
  std::size_t idle_ = 0;
  bool stopped_ = false;
};

namespace detail {

template <typename R>
class BlockingOutcome {
 public:
  template <typename F>
  void run(F& fn) noexcept {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        value_.emplace();
      } else {
        value_.emplace(fn());
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }
  void fail(std::exception_ptr e) { error_ = std::move(e); }
  R take() {
    if (error_) std::rethrow_exception(error_);
    if constexpr (!std::is_void_v<R>) return std::move(*value_);
  }

 private:
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  std::optional<Stored> value_;
  std::exception_ptr error_;
};

std::exception_ptr blocking_pool_stopped();

}  // namespace detail

// Runs `fn` on `pool` and gives its result (or rethrows what it threw) to the awaiting coroutine,
// resumed on its own executor. The wait cannot be cancelled: `fn` may use the caller's locals, so
// the caller stays suspended until `fn` has returned; a cancellation that arrives meanwhile takes
// effect at the caller's next await. `fn` must not wait for async work.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  detail::BlockingOutcome<R> out;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&pool, &fn, &out](auto handler) {
        pool.submit(BlockingPool::Job([&fn, &out, h = std::move(handler)](bool run) mutable {
          if (run) {
            out.run(fn);
          } else {
            out.fail(detail::blocking_pool_stopped());
          }
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        }));
      },
      asio::use_awaitable);
  co_return out.take();
}

// The same on the blocking pool of the io_context that runs the calling coroutine.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F fn) {
  auto ex = co_await asio::this_coro::executor;
  auto& pool = asio::use_service<BlockingPool>(asio::query(ex, asio::execution::context));
  co_return co_await run_blocking(pool, std::move(fn));
}

}  // namespace pavlet::rt
