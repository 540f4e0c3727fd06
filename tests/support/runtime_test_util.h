// Shared pieces of the runtime kit's tests: a fixture running each test on a one-worker
// runtime (deterministic interleavings) and on a four-worker one (races), a watchdog that
// turns a deadlock into a failure, and handshake helpers. Tests order events with explicit
// handshakes (parked-waiter counts, gates), never with sleeps.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/async/kit.h"
#include "tests/support/eventually.h"

namespace pavlet::rt::test {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Ends the test binary when a test has not finished after a minute: a deadlock shows as a
// failure instead of a stuck run.
class Watchdog {
 public:
  Watchdog() : thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  void watch() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; })) {
      std::fprintf(stderr, "watchdog: the test hangs (deadlock?)\n");
      std::abort();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Steps of a handshake with tasks on the runtime ("three waiters are parked") are waited for
// with the tests' one wait for a state.
using pavlet::testing::eventually;

// Lets the other handlers queued on the caller's executor run once.
inline asio::awaitable<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag make_flag() {
  return std::make_shared<std::atomic<bool>>(false);
}

// Raises its flag when destroyed (a moved-from one does not): shows that a coroutine's locals
// or a task's captures are gone.
struct DropFlag {
  explicit DropFlag(Flag f) : flag(std::move(f)) {}
  DropFlag(DropFlag&& other) noexcept : flag(std::move(other.flag)) {}
  DropFlag(const DropFlag&) = delete;
  DropFlag& operator=(const DropFlag&) = delete;
  ~DropFlag() {
    if (flag) *flag = true;
  }
  Flag flag;
};

// Runs `task` on `rt` to its end and gives its value; a task that failed (threw or was cut off)
// fails the test with its error.
template <typename F>
auto finish(Runtime& rt, F&& task) {
  auto r = rt.block_on(std::forward<F>(task));
  if (!r.ok()) ADD_FAILURE() << "task failed: " << r.error().message;
  return std::move(r).value();
}

class RuntimeTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  asio::any_io_executor ex() { return rt_.executor(); }

  template <typename F>
  auto run(F&& task) {
    return rt_.block_on(std::forward<F>(task));
  }

  // The outcome of a spawned task, awaited from the test thread.
  template <typename T>
  JoinResult<T> join(const JoinHandle<T>& handle) {
    auto r = rt_.block_on(handle.join());
    if (!r.ok()) return support::Err{r.error()};
    return std::move(*r);
  }

  Watchdog watchdog_;
  Runtime rt_{RuntimeOptions{.worker_threads = GetParam()}};
};

inline std::string worker_count_name(const ::testing::TestParamInfo<std::size_t>& info) {
  return std::to_string(info.param) + "_workers";
}

#define PAVLET_RT_INSTANTIATE(Suite)                                  \
  INSTANTIATE_TEST_SUITE_P(Workers, Suite, ::testing::Values(1u, 4u), \
                           ::pavlet::rt::test::worker_count_name)

}  // namespace pavlet::rt::test
