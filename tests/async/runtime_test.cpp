/*
 * Follows a Runtime from start to shutdown: which threads run its tasks, how many workers it gets,
 * and what becomes of work that is unfinished when it stops. Both tests build their own Runtime
 * and do not use the shared fixture, so they control its options and the moment it goes away.
 */
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/runtime_test_util.h"

namespace pavlet::rt::test {
namespace {

TEST(RuntimeLifeTest, RunsTasksOnItsWorkers) {
  Watchdog watchdog;
  Runtime rt(RuntimeOptions{.worker_threads = 3});
  EXPECT_EQ(rt.worker_count(), 3u);
  EXPECT_FALSE(rt.on_worker_thread());
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::vector<JoinHandle<bool>> tasks;
  for (int i = 0; i < 32; ++i) {
    tasks.push_back(rt.spawn([&]() -> asio::awaitable<bool> {
      {
        std::lock_guard lock(mu);
        seen.insert(std::this_thread::get_id());
      }
      co_return rt.on_worker_thread();
    }));
  }
  for (auto& t : tasks) {
    auto r = rt.block_on(t.join());
    // There are two layers of result: the outer one from block_on, the inner one from the task's
    // join. Hence the double dereference below.
    ASSERT_TRUE(r.ok() && r->ok());
    EXPECT_TRUE(**r);
  }
  // An upper bound only, since fewer than three workers may end up running all 32 short tasks.
  EXPECT_LE(seen.size(), 3u);
  EXPECT_EQ(seen.count(std::this_thread::get_id()), 0u);

  Runtime per_core;
  // hardware_concurrency() may return 0 when the count is unknown, and one worker is expected even
  // then.
  EXPECT_EQ(per_core.worker_count(), std::max(1u, std::thread::hardware_concurrency()));
}

// Shutting down destroys every unfinished task, also those parked on the kit's own primitives
// (which may outlive the runtime), and a thread blocked in block_on gets kCancelled.
TEST(RuntimeLifeTest, ShutdownDestroysParkedTasks) {
  Watchdog watchdog;
  AsyncMutex mutex;  // outlives the runtime
  CancellationToken never;
  auto channel = make_queue<int>(1);
  auto& tx = channel.first;
  auto& rx = channel.second;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  ASSERT_EQ(tx.try_send(0), TrySend::kSent);

  auto rt = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 2});
  std::vector<Flag> flags;
  std::vector<JoinHandle<void>> tasks;
  // The DropFlag lives in the spawned closure, so its flag is set when the closure is destroyed,
  // whether or not the body ever finished. The body is kept in the same closure because its
  // coroutine reads its captures from there.
  auto track = [&](auto body) {
    flags.push_back(make_flag());
    tasks.push_back(rt->spawn([body, f = DropFlag(flags.back())]() mutable { return body(); }));
  };
  track([&mutex]() -> asio::awaitable<void> { auto g = co_await mutex.lock(); });
  track([never]() -> asio::awaitable<void> { co_await never.cancelled(); });
  track([tx = tx]() -> asio::awaitable<void> { co_await tx.send(1); });
  track([]() -> asio::awaitable<void> { co_await sleep_for(std::chrono::hours(1)); });
  // The sleeping task has no waiter count to look at, so it may not even have started when
  // shutdown comes; its flag must be set all the same.
  ASSERT_TRUE(eventually(
      [&] { return mutex.waiting() == 1 && never.waiting() == 1 && rx.waiting() == 1; }));

  JoinResult<void> blocked = support::Err{JoinError::failed("not returned")};
  std::thread waiter([&] {
    auto r = rt->block_on(never.cancelled());
    blocked =
        r.ok() ? JoinResult<void>(support::Unit{}) : JoinResult<void>(support::Err{r.error()});
  });
  // The second waiter is the thread in block_on. Shutting down before it is parked would not test
  // a blocked caller.
  ASSERT_TRUE(eventually([&] { return never.waiting() == 2; }));

  rt->shutdown();
  // The thread writes `blocked` without a lock, so it must be joined before the result is read.
  waiter.join();
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().is_cancelled());
  for (std::size_t i = 0; i < flags.size(); ++i) {
    EXPECT_TRUE(flags[i]->load()) << "task " << i << " was not destroyed";
    EXPECT_TRUE(tasks[i].is_finished());
  }
  EXPECT_EQ(mutex.waiting(), 0u);
  EXPECT_EQ(never.waiting(), 0u);
  EXPECT_EQ(rx.waiting(), 0u);
  rt.reset();
  holder->unlock();  // the runtime is gone; the primitives still work
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
}  // namespace pavlet::rt::test
