#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "src/async/budget.h"
#include "tests/support/runtime_test_util.h"

namespace pavlet::rt::test {
namespace {

class ByteBudgetTest : public RuntimeTest {
 protected:
  // A task that takes a share of `bytes`, notes its id once it has it, and holds it until `done`
  // hands it a permit.
  JoinHandle<void> taker(ByteBudget& budget, Semaphore& done, int id, std::uint64_t bytes) {
    return rt_.spawn([&budget, &done, this, id, bytes]() -> asio::awaitable<void> {
      auto share = co_await budget.acquire(bytes);
      {
        std::lock_guard lock(mu_);
        granted_.push_back(id);
        held_.push_back(share.bytes());
      }
      auto until = co_await done.acquire();
    });
  }
  std::vector<int> granted() {
    std::lock_guard lock(mu_);
    return granted_;
  }
  std::vector<std::uint64_t> held() {
    std::lock_guard lock(mu_);
    return held_;
  }

  std::mutex mu_;
  std::vector<int> granted_;         // guarded by mu_
  std::vector<std::uint64_t> held_;  // guarded by mu_
};
PAVLET_RT_INSTANTIATE(ByteBudgetTest);

// A share that does not fit waits, and so does every share asked for after it, even one that
// would fit: shares are handed out in the order asked. A share larger than the whole budget is
// cut to the budget, and waits until nothing else is held.
TEST_P(ByteBudgetTest, SharesWaitInTheOrderAskedAndTheLargestRunsAlone) {
  ByteBudget budget(100);
  Semaphore first_done(1);
  Semaphore rest_done(1);
  auto hold_first = first_done.try_acquire();
  auto hold_rest = rest_done.try_acquire();
  std::vector<JoinHandle<void>> tasks;
  tasks.push_back(taker(budget, first_done, 0, 60));
  ASSERT_TRUE(eventually([&] { return granted().size() == 1; }));
  tasks.push_back(taker(budget, rest_done, 1, 50));  // 40 free: waits
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  tasks.push_back(taker(budget, rest_done, 2, 10));  // would fit, but comes after
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
  tasks.push_back(taker(budget, rest_done, 3, 500));  // more than the budget
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 3; }));
  EXPECT_EQ(budget.available(), 40u);
  EXPECT_EQ(granted(), std::vector<int>{0});

  // The first share goes back: the two that fit together go in, the largest still waits.
  hold_first.reset();
  EXPECT_TRUE(join(tasks[0]).ok());
  ASSERT_TRUE(eventually([&] { return granted().size() == 3; }));
  EXPECT_EQ(budget.available(), 40u);
  EXPECT_EQ(budget.waiting(), 1u);
  auto order = granted();
  std::sort(order.begin() + 1, order.end());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));

  // Once they are done, the largest runs with the whole budget.
  hold_rest.reset();
  for (std::size_t i = 1; i < tasks.size(); ++i)
    EXPECT_TRUE(join(tasks[i]).ok());
  EXPECT_EQ(granted().back(), 3);
  EXPECT_EQ(held().back(), 100u) << "the largest share holds the whole budget";
  EXPECT_EQ(budget.available(), 100u);
}

// Many tasks holding shares across suspensions never hold more than the budget between them.
TEST_P(ByteBudgetTest, NeverMoreHeldThanTheBudget) {
  ByteBudget budget(1000);
  std::atomic<std::uint64_t> inside{0};
  std::atomic<std::uint64_t> most{0};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 12; ++t) {
    tasks.push_back(rt_.spawn([&, t]() -> asio::awaitable<void> {
      for (int i = 0; i < 40; ++i) {
        const std::uint64_t want = 50 + static_cast<std::uint64_t>((t * 37 + i * 101) % 1200);
        auto share = co_await budget.acquire(want);
        const std::uint64_t now = inside.fetch_add(share.bytes()) + share.bytes();
        std::uint64_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        co_await yield_now();
        inside.fetch_sub(share.bytes());
      }
    }));
  }
  for (auto& t : tasks)
    EXPECT_TRUE(join(t).ok());
  EXPECT_LE(most.load(), 1000u);
  EXPECT_EQ(budget.available(), 1000u);
}

// A waiter that gives up leaves the queue; one behind it whose share fits goes in at once, and
// nothing of the budget is lost.
TEST_P(ByteBudgetTest, AnAbandonedWaitLetsThoseBehindItIn) {
  ByteBudget budget(100);
  Semaphore done(1);
  auto hold_all = done.try_acquire();
  auto first = taker(budget, done, 0, 70);
  ASSERT_TRUE(eventually([&] { return granted().size() == 1; }));
  auto blocked = taker(budget, done, 1, 80);
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 1; }));
  auto behind = taker(budget, done, 2, 30);
  ASSERT_TRUE(eventually([&] { return budget.waiting() == 2; }));
  blocked.abort();
  auto r = join(blocked);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  ASSERT_TRUE(eventually([&] { return granted().size() == 2; }));
  EXPECT_EQ(granted().back(), 2);
  EXPECT_EQ(budget.available(), 0u);
  hold_all.reset();
  EXPECT_TRUE(join(first).ok());
  EXPECT_TRUE(join(behind).ok());
  EXPECT_EQ(budget.available(), 100u);
}

}  // namespace
}  // namespace pavlet::rt::test
