/*
 * Runs blocking jobs and checks where they run, how results and exceptions return, how many
 * threads exist and what stop() does. The parameterised tests await jobs on the fixture's rt_,
 * while the BlockingPoolTest cases build their own runtime or pool to set limits and timeouts. A
 * job given straight to the pool takes a bool: true means do the work, false means it was dropped
 * or refused.
 */
#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "tests/support/runtime_test_util.h"

namespace pavlet::rt::test {
namespace {

class BlockingTest : public RuntimeTest {};
PAVLET_RT_INSTANTIATE(BlockingTest);

// The job runs off the workers; its result (move-only here) comes back to the caller on the
// caller's own strand.
TEST_P(BlockingTest, ResultComesBackOnTheCallersStrand) {
  auto r = run([this]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    // target() gives null when the executor is of another type, so the pointer is tested below
    // before running_in_this_thread() is called on it.
    auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
    bool job_on_worker = true;
    auto value = co_await run_blocking([&] {
      job_on_worker = rt_.on_worker_thread();
      return std::make_unique<int>(41);
    });
    co_return !job_on_worker && *value == 41 && strand && strand->running_in_this_thread();
  });
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

TEST_P(BlockingTest, WhatTheJobThrowsReachesTheCaller) {
  auto r = run([]() -> asio::awaitable<std::string> {
    try {
      co_await run_blocking([]() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "disk gone");
}

TEST_P(BlockingTest, ManyCoroutinesAtOnce) {
  std::vector<JoinHandle<long>> tasks;
  for (long i = 0; i < 64; ++i) {
    tasks.push_back(rt_.spawn([i]() -> asio::awaitable<long> {
      long sum = 0;
      for (long k = 0; k < 4; ++k)
        sum += co_await run_blocking([i, k] { return i * 10 + k; });
      co_return sum;
    }));
  }
  for (long i = 0; i < 64; ++i) {
    auto r = join(tasks[i]);
    ASSERT_TRUE(r.ok());
    // For i = 3 the sum is 30 + 31 + 32 + 33 = 126, which is 4 * 30 + 6; the 6 is k from 0 to 3
    // added up.
    EXPECT_EQ(*r, 4 * i * 10 + 6);
  }
  std::atomic<int> done{0};
  auto v = run(run_blocking([&] { done++; }));
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(done.load(), 1);
}

// Jobs that can only finish together need as many threads as there are jobs: the pool grows
// past the worker count on demand.
TEST_P(BlockingTest, PoolGrowsForJobsThatWaitOnEachOther) {
  constexpr int kJobs = 16;
  // No job gets past the latch until all sixteen have arrived, so each holds a thread of its own
  // at that moment; with fewer threads the joins below would never return.
  std::latch all(kJobs);
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < kJobs; ++i) {
    tasks.push_back(rt_.spawn(run_blocking([&] { all.arrive_and_wait(); })));
  }
  for (auto& t : tasks)
    EXPECT_TRUE(join(t).ok());
  EXPECT_GE(rt_.blocking_pool().thread_count(), static_cast<std::size_t>(kJobs));
}

TEST(BlockingPoolTest, NeverRunsMoreThanItsLimit) {
  Watchdog watchdog;
  Runtime rt(RuntimeOptions{.worker_threads = 2, .max_blocking_threads = 3});
  std::atomic<int> running{0}, peak{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 40; ++i) {
    tasks.push_back(rt.spawn(run_blocking([&] {
      int now = ++running;
      int seen = peak.load();
      // Raises peak to now; a failed exchange reloads seen, so the loop ends once another job has
      // set it as high.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::yield();
      --running;
    })));
  }
  for (auto& t : tasks) {
    auto r = rt.block_on(t.join());
    ASSERT_TRUE(r.ok() && r->ok());
  }
  EXPECT_LE(peak.load(), 3);
  EXPECT_LE(rt.blocking_pool().thread_count(), 3u);
}

// Stopping lets the running job finish, fails the queued ones at once and refuses new ones.
TEST(BlockingPoolTest, StopFinishesRunningJobsAndFailsTheRest) {
  Watchdog watchdog;
  asio::io_context ctx;
  auto& pool = asio::make_service<BlockingPool>(ctx, 1, std::chrono::seconds(10));
  std::latch release(1);
  // -1 means the job has not been called yet; afterwards each holds the bool it was given.
  std::atomic<int> first = -1, second = -1, third = -1;
  std::atomic<bool> first_started{false};
  pool.submit(BlockingPool::Job([&](bool run) {
    first_started = true;
    if (run) release.wait();
    first = run;
  }));
  // The first job must hold the pool's one thread before the next is submitted, or stop() could
  // find it still queued and fail it too.
  ASSERT_TRUE(eventually([&] { return first_started.load(); }));
  pool.submit(BlockingPool::Job([&](bool run) { second = run; }));

  // stop() waits for the running job, and that job waits for release, so calling it on this thread
  // would deadlock.
  std::thread stopper([&] { pool.stop(); });
  ASSERT_TRUE(eventually([&] { return second.load() != -1; }));
  EXPECT_EQ(second.load(), 0) << "a queued job ran after stop()";
  release.count_down();
  stopper.join();
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(pool.thread_count(), 0u);

  pool.submit(BlockingPool::Job([&](bool run) { third = run; }));
  // Read without waiting: after stop(), submit() calls the job with false before it returns.
  EXPECT_EQ(third.load(), 0);
}

TEST(BlockingPoolTest, IdleThreadsEnd) {
  Watchdog watchdog;
  Runtime rt(RuntimeOptions{.worker_threads = 1, .blocking_idle_timeout = 20ms});
  ASSERT_TRUE(rt.block_on(run_blocking([] { return 1; })).ok());
  ASSERT_TRUE(eventually([&] { return rt.blocking_pool().thread_count() == 0; }));
  // And it starts threads again afterwards.
  auto r = rt.block_on(run_blocking([] { return 2; }));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2);
}

}  // namespace
}  // namespace pavlet::rt::test
