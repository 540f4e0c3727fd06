/*
 * Checks a cell that holds a value or nothing and numbers its changes, first by direct calls, then
 * with runtime tasks that wait on it. Most of the waiting tests spawn the waiter, poll waiting()
 * until it is parked, change the cell from the test thread and join. Without that poll the change
 * could land before the wait began, and the parked path would go untested.
 */
#include <string>

#include "tests/support/runtime_test_util.h"

namespace pavlet::rt::test {
namespace {

TEST(WatchCellTest, HoldsAValueOrNothingAndCountsChanges) {
  WatchCell<std::string> cell;
  EXPECT_EQ(cell.get(), std::nullopt);
  const auto v0 = cell.version();
  cell.set("a");
  EXPECT_EQ(cell.get(), "a");
  EXPECT_EQ(cell.version(), v0 + 1);
  cell.set("b");
  auto snap = cell.snapshot();
  EXPECT_EQ(snap.value, "b");
  EXPECT_EQ(snap.version, v0 + 2);
  EXPECT_EQ(cell.take(), "b");
  EXPECT_EQ(cell.get(), std::nullopt);
  cell.clear();
  // The four changes are set, set, take and clear: taking counts as one, and so does clearing a
  // cell that is already empty.
  EXPECT_EQ(cell.version(), v0 + 4);

  WatchCell<int> preset(5);
  EXPECT_EQ(preset.get(), 5);
}

class WatchRtTest : public RuntimeTest {};
PAVLET_RT_INSTANTIATE(WatchRtTest);

TEST_P(WatchRtTest, WaitValueReturnsAtOnceOrWhenSet) {
  WatchCell<int> cell;
  cell.set(1);
  auto now = run(cell.wait_value());
  ASSERT_TRUE(now.ok());
  EXPECT_EQ(*now, 1);

  cell.clear();
  auto waiter = rt_.spawn(cell.wait_value());
  ASSERT_TRUE(eventually([&] { return cell.waiting() == 1; }));
  cell.clear();  // a change, but still no value: the waiter keeps waiting
  ASSERT_TRUE(eventually([&] { return cell.waiting() == 1; }));
  EXPECT_FALSE(waiter.is_finished());
  cell.set(2);
  auto r = join(waiter);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2);
}

TEST_P(WatchRtTest, ChangedWakesOnSetAndOnClear) {
  WatchCell<int> cell(1);
  const auto seen = cell.version();
  auto waiter = rt_.spawn(cell.changed(seen));
  ASSERT_TRUE(eventually([&] { return cell.waiting() == 1; }));
  cell.clear();
  auto r = join(waiter);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value, std::nullopt);
  EXPECT_EQ(r->version, seen + 1);

  // A version already passed gives the cell at once.
  auto again = run(cell.changed(seen));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->version, seen + 1);
}

TEST_P(WatchRtTest, WatcherMissesNoFinalValue) {
  constexpr int kLast = 2000;
  WatchCell<int> cell(0);
  const auto start = cell.snapshot();
  auto watcher = rt_.spawn([&]() -> asio::awaitable<int> {
    auto snap = start;
    int wakes = 0;
    while (snap.value != kLast) {
      // Passing the last seen version closes the gap between two awaits: a set that lands there
      // makes the next call return at once instead of parking past the final value.
      snap = co_await cell.changed(snap.version);
      ++wakes;
    }
    co_return wakes;
  });
  // Parking the watcher before the first set makes at least one wake certain, which the lower
  // bound below relies on.
  ASSERT_TRUE(eventually([&] { return cell.waiting() == 1; }));
  for (int i = 1; i <= kLast; ++i)
    cell.set(i);
  auto r = join(watcher);
  ASSERT_TRUE(r.ok());
  EXPECT_GE(*r, 1);
  EXPECT_LE(*r, kLast);  // several changes may arrive as one
}

TEST_P(WatchRtTest, WaiterThatTimesOutLeavesNoTrace) {
  WatchCell<int> cell;
  auto r = run(timeout(20ms, cell.wait_value()));
  ASSERT_TRUE(r.ok());
  // The outer result says the task ended normally; the empty inner one is the timeout.
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_EQ(cell.waiting(), 0u);
}

}  // namespace
}  // namespace pavlet::rt::test
