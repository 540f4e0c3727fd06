#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <vector>

#include "tests/support/runtime_test_util.h"

namespace pavlet::rt::test {
namespace {

TEST(SemaphoreTest, CountsPermitsOutAndBack) {
  Semaphore s(2);
  auto a = s.try_acquire();
  auto b = s.try_acquire();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(s.available(), 0u);
  EXPECT_FALSE(s.try_acquire());

  SemaphorePermit moved = std::move(*a);
  a.reset();  // the moved-from permit gives nothing back
  EXPECT_EQ(s.available(), 0u);
  moved.unlock();
  EXPECT_EQ(s.available(), 1u);
  b.reset();
  EXPECT_EQ(s.available(), 2u);

  // A semaphore of no permits would block forever; it counts as one.
  Semaphore none(0);
  EXPECT_EQ(none.available(), 1u);
}

TEST(SemaphoreTest, PermitOutlivingTheSemaphoreIsHarmless) {
  auto s = std::make_unique<Semaphore>(1);
  auto p = s->try_acquire();
  ASSERT_TRUE(p);
  s.reset();
  p.reset();
}

class SemaphoreRtTest : public RuntimeTest {};
PAVLET_RT_INSTANTIATE(SemaphoreRtTest);

// With three permits, three tasks hold one each and the others wait; every release lets exactly
// the longest waiter in, and no newcomer gets past the queue. Workers are held busy while the
// hand-over is looked at, so no woken waiter runs meanwhile. Waiters keep their permit until the
// end (parked on a second semaphore), so each grant comes from a release the test made: waiters
// granted together may resume in either order on several workers, so those are compared as sets.
TEST_P(SemaphoreRtTest, BoundsHoldersAndHandsOverInArrivalOrder) {
  Semaphore s(3);
  Semaphore done(1);
  auto done_held = done.try_acquire();
  ASSERT_TRUE(done_held);
  std::latch gate(1);
  std::mutex order_mu;
  std::vector<int> order;
  auto granted = [&] {
    std::lock_guard lock(order_mu);
    return order;
  };
  std::vector<JoinHandle<void>> tasks;
  std::vector<SemaphorePermit> held;
  for (int i = 0; i < 3; ++i)
    held.push_back(std::move(*s.try_acquire()));
  for (int i = 0; i < 5; ++i) {
    tasks.push_back(rt_.spawn([&, i]() -> asio::awaitable<void> {
      auto p = co_await s.acquire();
      {
        std::lock_guard lock(order_mu);
        order.push_back(i);
      }
      auto d = co_await done.acquire();
    }));
    ASSERT_TRUE(eventually([&] { return s.waiting() == static_cast<std::size_t>(i + 1); }));
  }

  std::atomic<std::size_t> busy{0};
  std::vector<JoinHandle<void>> blockers;
  for (std::size_t w = 0; w < GetParam(); ++w) {
    blockers.push_back(rt_.spawn([&]() -> asio::awaitable<void> {
      ++busy;
      gate.wait();  // deliberately holds a worker
      co_return;
    }));
  }
  ASSERT_TRUE(eventually([&] { return busy.load() == GetParam(); }));
  held.pop_back();
  held.pop_back();
  EXPECT_EQ(s.available(), 0u) << "a released permit was not handed to a waiter";
  EXPECT_EQ(s.waiting(), 3u);
  EXPECT_FALSE(s.try_acquire()) << "a newcomer barged past the waiters";
  gate.count_down();
  for (auto& t : blockers)
    EXPECT_TRUE(join(t).ok());

  auto sorted = [](std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  ASSERT_TRUE(eventually([&] { return granted().size() == 2; }));
  EXPECT_EQ(sorted(granted()), (std::vector<int>{0, 1}));
  held.clear();
  ASSERT_TRUE(eventually([&] { return granted().size() == 3; }));
  EXPECT_EQ(granted().back(), 2);
  EXPECT_EQ(s.waiting(), 2u);

  done_held.reset();
  for (auto& t : tasks)
    EXPECT_TRUE(join(t).ok());
  const auto last = granted();
  ASSERT_EQ(last.size(), 5u);
  EXPECT_EQ(sorted(std::vector<int>(last.begin() + 3, last.end())), (std::vector<int>{3, 4}));
  EXPECT_EQ(s.available(), 3u);
}

// Many tasks that hold their permit across suspensions never exceed the permits.
TEST_P(SemaphoreRtTest, NeverMoreHoldersThanPermits) {
  Semaphore s(3);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 12; ++t) {
    tasks.push_back(rt_.spawn([&]() -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        auto p = co_await s.acquire();
        int now = inside.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        co_await yield_now();
        inside.fetch_sub(1);
      }
    }));
  }
  for (auto& t : tasks)
    EXPECT_TRUE(join(t).ok());
  EXPECT_LE(most.load(), 3);
  EXPECT_EQ(s.available(), 3u);
}

// Giving up a wait (an abort, or losing a first_of) leaves the queue; the permit goes to the
// next waiter and none is lost when a grant and a cancellation cross.
TEST_P(SemaphoreRtTest, AbandonedWaitsLoseNoPermit) {
  Semaphore s(1);
  auto holder = s.try_acquire();
  ASSERT_TRUE(holder);
  std::atomic<int> got{0};
  auto waiter = [&](int id) {
    return rt_.spawn([&s, &got, id]() -> asio::awaitable<void> {
      auto p = co_await s.acquire();
      int expected = 0;
      got.compare_exchange_strong(expected, id);
    });
  };
  auto a = waiter(1);
  ASSERT_TRUE(eventually([&] { return s.waiting() == 1; }));
  auto b = waiter(2);
  ASSERT_TRUE(eventually([&] { return s.waiting() == 2; }));
  a.abort();
  auto ra = join(a);
  ASSERT_FALSE(ra.ok());
  EXPECT_TRUE(ra.error().is_cancelled());
  EXPECT_EQ(s.waiting(), 1u);
  holder->unlock();
  EXPECT_TRUE(join(b).ok());
  EXPECT_EQ(got.load(), 2) << "the permit went to the aborted waiter";
  EXPECT_EQ(s.available(), 1u);

  for (int round = 0; round < 300; ++round) {
    auto p = s.try_acquire();
    ASSERT_TRUE(p);
    CancellationToken token;
    auto task = rt_.spawn([&]() -> asio::awaitable<void> {
      auto r = co_await first_of(s.acquire(), token.cancelled());
      (void)r;  // a permit won here goes back as the variant goes
    });
    ASSERT_TRUE(eventually([&] { return s.waiting() == 1; }));
    p->unlock();
    token.cancel();
    ASSERT_TRUE(join(task).ok());
    ASSERT_EQ(s.available(), 1u) << "round " << round;
    ASSERT_EQ(s.waiting(), 0u);
  }
}

TEST_P(SemaphoreRtTest, DestroyingTheSemaphoreFailsItsWaiters) {
  auto s = std::make_unique<Semaphore>(1);
  auto holder = s->try_acquire();
  ASSERT_TRUE(holder);
  auto task = rt_.spawn([&s]() -> asio::awaitable<void> { auto p = co_await s->acquire(); });
  ASSERT_TRUE(eventually([&] { return s->waiting() == 1; }));
  s.reset();
  auto r = join(task);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
}

}  // namespace
}  // namespace pavlet::rt::test
