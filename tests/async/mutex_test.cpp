#include <atomic>
#include <latch>
#include <mutex>
#include <vector>

#include "src/async/keyed_mutex.h"
#include "tests/support/runtime_test_util.h"

namespace pavlet::rt::test {
namespace {

TEST(AsyncMutexTest, TryLockGuardsAndReleases) {
  AsyncMutex m;
  auto g = m.try_lock();
  ASSERT_TRUE(g);
  EXPECT_TRUE(m.is_locked());
  EXPECT_FALSE(m.try_lock());

  MutexGuard moved = std::move(*g);
  EXPECT_FALSE(g->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  g.reset();  // the moved-from guard releases nothing
  EXPECT_TRUE(m.is_locked());

  moved.unlock();
  EXPECT_FALSE(m.is_locked());
  auto again = m.try_lock();
  EXPECT_TRUE(again);
}

TEST(AsyncMutexTest, GuardOutlivingTheMutexIsHarmless) {
  auto m = std::make_unique<AsyncMutex>();
  auto g = m->try_lock();
  ASSERT_TRUE(g);
  m.reset();
  g.reset();  // unlocks the orphaned state
}

class MutexTest : public RuntimeTest {};
PAVLET_RT_INSTANTIATE(MutexTest);

// Waiters are served in arrival order, and unlock hands the lock over: it is never free for a
// newcomer while anyone waits. To look at that moment, every worker is held busy so no woken
// waiter can run yet.
TEST_P(MutexTest, HandsOverInArrivalOrder) {
  AsyncMutex m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);

  std::mutex order_mu;
  std::vector<int> order;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(rt_.spawn([&, i]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      std::lock_guard lock(order_mu);
      order.push_back(i);
    }));
    ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<std::size_t>(i + 1); }));
  }

  std::latch release(1);
  std::atomic<std::size_t> busy{0};
  std::vector<JoinHandle<void>> blockers;
  for (std::size_t w = 0; w < GetParam(); ++w) {
    blockers.push_back(rt_.spawn([&]() -> asio::awaitable<void> {
      ++busy;
      release.wait();  // deliberately holds a worker
      co_return;
    }));
  }
  ASSERT_TRUE(eventually([&] { return busy.load() == GetParam(); }));

  holder->unlock();
  EXPECT_TRUE(m.is_locked());
  EXPECT_EQ(m.waiting(), 4u);
  EXPECT_FALSE(m.try_lock()) << "a newcomer barged past the waiters";
  release.count_down();

  for (auto& t : blockers)
    EXPECT_TRUE(join(t).ok());
  for (auto& t : tasks)
    EXPECT_TRUE(join(t).ok());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(m.is_locked());
}

TEST_P(MutexTest, AbortedWaiterLeavesTheQueue) {
  AsyncMutex m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);

  std::atomic<int> got{0};
  auto waiter = [&](int id) {
    return rt_.spawn([&m, &got, id]() -> asio::awaitable<void> {
      auto g = co_await m.lock();
      int expected = 0;
      got.compare_exchange_strong(expected, id);
    });
  };
  auto a = waiter(1);
  ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
  auto b = waiter(2);
  ASSERT_TRUE(eventually([&] { return m.waiting() == 2; }));

  a.abort();
  auto ra = join(a);
  ASSERT_FALSE(ra.ok());
  EXPECT_TRUE(ra.error().is_cancelled());
  EXPECT_EQ(m.waiting(), 1u);

  holder->unlock();
  EXPECT_TRUE(join(b).ok());
  EXPECT_EQ(got.load(), 2) << "the lock went to the aborted waiter";
  EXPECT_FALSE(m.is_locked());
}

TEST_P(MutexTest, WaiterThatLosesFirstOfLeavesNoTrace) {
  AsyncMutex m;
  auto holder = m.try_lock();
  ASSERT_TRUE(holder);
  CancellationToken token;

  auto task = rt_.spawn([&]() -> asio::awaitable<std::size_t> {
    auto r = co_await first_of(m.lock(), token.cancelled());
    co_return r.index();
  });
  ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
  token.cancel();
  auto r = join(task);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(m.waiting(), 0u);

  holder->unlock();
  EXPECT_FALSE(m.is_locked()) << "the lock was handed to a waiter that had gone";
}

// A grant and a cancellation that cross each other must never lose the lock: whichever side
// wins, the mutex ends up free.
TEST_P(MutexTest, GrantRacingCancellationNeverLosesTheLock) {
  AsyncMutex m;
  for (int round = 0; round < 300; ++round) {
    auto holder = m.try_lock();
    ASSERT_TRUE(holder);
    CancellationToken token;
    auto task = rt_.spawn([&]() -> asio::awaitable<void> {
      auto r = co_await first_of(m.lock(), token.cancelled());
      (void)r;  // a guard won here is released as the variant goes
    });
    ASSERT_TRUE(eventually([&] { return m.waiting() == 1; }));
    holder->unlock();
    token.cancel();
    ASSERT_TRUE(join(task).ok());
    ASSERT_FALSE(m.is_locked()) << "round " << round;
    ASSERT_EQ(m.waiting(), 0u);
  }
}

TEST_P(MutexTest, ExcludesUnderContention) {
  Mutex<long> counter(0);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(rt_.spawn([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto g = co_await counter.lock();
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        long seen = *g;
        co_await yield_now();  // hold the lock across a suspension
        *g = seen + 1;
        inside.fetch_sub(1);
      }
    }));
  }
  for (auto& t : tasks)
    EXPECT_TRUE(join(t).ok());
  EXPECT_EQ(overlaps.load(), 0);
  auto g = counter.try_lock();
  ASSERT_TRUE(g);
  EXPECT_EQ(**g, 8 * 200);
}

TEST_P(MutexTest, DestroyingTheMutexFailsItsWaiters) {
  auto m = std::make_unique<AsyncMutex>();
  auto holder = m->try_lock();
  ASSERT_TRUE(holder);
  auto task = rt_.spawn([&m]() -> asio::awaitable<void> { auto g = co_await m->lock(); });
  ASSERT_TRUE(eventually([&] { return m->waiting() == 1; }));
  m.reset();
  auto r = join(task);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
}

// One key's holders run one at a time and in arrival order while another key's run beside them;
// a key nobody holds or awaits is no longer in use.
TEST_P(MutexTest, KeyedMutexSerialisesPerKey) {
  KeyedMutex locks;
  auto first = rt_.block_on(locks.lock("a"));
  ASSERT_TRUE(first.ok());

  std::mutex order_mu;
  std::vector<int> order;
  std::vector<JoinHandle<void>> same_key;
  for (int i = 0; i < 3; ++i) {
    same_key.push_back(rt_.spawn([&, i]() -> asio::awaitable<void> {
      auto g = co_await locks.lock("a");
      std::lock_guard lock(order_mu);
      order.push_back(i);
    }));
  }
  // Another key is free although "a" is held and awaited.
  auto other = rt_.spawn([&]() -> asio::awaitable<void> { auto g = co_await locks.lock("b"); });
  EXPECT_TRUE(join(other).ok());
  {
    std::lock_guard lock(order_mu);
    EXPECT_TRUE(order.empty()) << "a holder of \"a\" ran while \"a\" was held";
  }
  EXPECT_EQ(locks.keys_in_use(), 1u);

  { auto released = std::move(*first); }
  for (auto& t : same_key)
    EXPECT_TRUE(join(t).ok());
  EXPECT_EQ(order.size(), 3u);
  EXPECT_EQ(locks.keys_in_use(), 0u);
}

}  // namespace
}  // namespace pavlet::rt::test
