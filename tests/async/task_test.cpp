#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>

#include <boost/asio/strand.hpp>

#include "tests/support/runtime_test_util.h"

namespace pavlet::rt::test {
namespace {

class TaskTest : public RuntimeTest {};
PAVLET_RT_INSTANTIATE(TaskTest);

TEST_P(TaskTest, JoinGivesTheResult) {
  auto h = rt_.spawn([]() -> asio::awaitable<std::string> { co_return "done"; });
  auto r = join(h);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "done");
  EXPECT_TRUE(h.is_finished());

  auto second = join(h);  // the outcome went to the first join
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind, JoinError::Kind::kFailed);

  auto v = rt_.spawn([]() -> asio::awaitable<void> { co_return; });
  EXPECT_TRUE(join(v).ok());
}

TEST_P(TaskTest, EscapingExceptionBecomesAFailure) {
  auto h = rt_.spawn([]() -> asio::awaitable<int> {
    throw std::runtime_error("boom");
    co_return 1;
  });
  auto r = join(h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, JoinError::Kind::kFailed);
  EXPECT_EQ(r.error().message, "boom");
}

// Abort cancels the wait the task is in; nothing after it runs and its locals are destroyed.
TEST_P(TaskTest, AbortEndsTheTaskAtItsAwait) {
  CancellationToken never;
  auto locals = make_flag();
  std::atomic<bool> went_on{false};
  auto h = rt_.spawn([&, f = locals]() -> asio::awaitable<void> {
    DropFlag local(f);
    co_await never.cancelled();
    went_on = true;
  });
  ASSERT_TRUE(eventually([&] { return never.waiting() == 1; }));
  h.abort();
  auto r = join(h);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(went_on.load());
  EXPECT_TRUE(locals->load());
  EXPECT_EQ(never.waiting(), 0u);
}

// Every later await of an aborted task fails too, so a task cannot swallow its abort and go on
// waiting.
TEST_P(TaskTest, AbortedTaskCannotWaitAgain) {
  CancellationToken first, second;
  std::atomic<bool> caught{false};
  auto h = rt_.spawn([&]() -> asio::awaitable<void> {
    try {
      co_await first.cancelled();
    } catch (const boost::system::system_error&) {
      caught = true;
    }
    co_await second.cancelled();
  });
  ASSERT_TRUE(eventually([&] { return first.waiting() == 1; }));
  h.abort();
  auto r = join(h);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(caught.load());
  EXPECT_EQ(second.waiting(), 0u);
}

TEST_P(TaskTest, AbortAfterTheEndKeepsTheResult) {
  auto h = rt_.spawn([]() -> asio::awaitable<int> { co_return 5; });
  ASSERT_TRUE(eventually([&] { return h.is_finished(); }));
  h.abort();
  auto r = join(h);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 5);
}

// Giving up a join leaves the task running; a later join still gets its result.
TEST_P(TaskTest, CancelledJoinLeavesTheTaskRunning) {
  CancellationToken gate, stop;
  auto h = rt_.spawn([gate]() -> asio::awaitable<int> {
    co_await gate.cancelled();
    co_return 7;
  });
  auto joiner = rt_.spawn([&]() -> asio::awaitable<std::size_t> {
    auto r = co_await first_of(h.join(), stop.cancelled());
    co_return r.index();
  });
  ASSERT_TRUE(eventually([&] { return stop.waiting() == 1 && gate.waiting() == 1; }));
  stop.cancel();
  auto j = join(joiner);
  ASSERT_TRUE(j.ok());
  EXPECT_EQ(*j, 1u);
  EXPECT_FALSE(h.is_finished());

  gate.cancel();
  auto r = join(h);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
}

TEST_P(TaskTest, AbortHandleReachesTheTask) {
  CancellationToken never;
  auto h = rt_.spawn(never.cancelled());
  AbortHandle abort = h.abort_handle();
  ASSERT_TRUE(eventually([&] { return never.waiting() == 1; }));
  abort.abort();
  auto r = join(h);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_TRUE(abort.is_finished());
}

// Dropping a handle detaches: the task runs on to its end.
TEST_P(TaskTest, DroppedHandleDetaches) {
  CancellationToken gate;
  std::atomic<bool> finished{false};
  rt_.spawn([&]() -> asio::awaitable<void> {
    co_await gate.cancelled();
    finished = true;
  });
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  gate.cancel();
  ASSERT_TRUE(eventually([&] { return finished.load(); }));
}

TEST_P(TaskTest, TaskRunsOnAStrandOfItsOwn) {
  auto r = run([]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>();
    co_return strand != nullptr && strand->running_in_this_thread();
  });
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

// What outlives a task keeps the executor beneath its strand, never the strand itself.
TEST_P(TaskTest, BaseExecutorIsTheOneBeneathTheStrand) {
  auto r = run([this]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto base = base_executor(ex);
    co_return base.target<asio::io_context::executor_type>() != nullptr&& base == this->ex() &&
        base_executor(base) == base;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

// A task aborted before it started never runs. One worker, held busy, keeps it from starting.
TEST(TaskStartTest, AbortBeforeStartMeansItNeverRuns) {
  Watchdog watchdog;
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  std::latch release(1);
  std::atomic<bool> busy{false};
  auto blocker = rt.spawn([&]() -> asio::awaitable<void> {
    busy = true;
    release.wait();  // deliberately blocks the only worker
    co_return;
  });
  ASSERT_TRUE(eventually([&] { return busy.load(); }));
  std::atomic<bool> ran{false};
  auto h = rt.spawn([&]() -> asio::awaitable<void> {
    ran = true;
    co_return;
  });
  h.abort();
  release.count_down();
  auto r = rt.block_on(h.join());
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_TRUE(r->error().is_cancelled());
  EXPECT_FALSE(ran.load());
}

// A task spawned from a task gets a strand of its own: both can run at the same time. On one
// strand the two would wait for each other forever.
TEST(TaskStartTest, ChildTaskRunsInParallelWithItsParent) {
  Watchdog watchdog;
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  std::latch both(2);
  auto r = rt.block_on([&]() -> asio::awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto child = spawn(ex, [&]() -> asio::awaitable<void> {
      both.arrive_and_wait();
      co_return;
    });
    both.arrive_and_wait();
    auto c = co_await child.join();
    co_return c.ok();
  });
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace pavlet::rt::test
