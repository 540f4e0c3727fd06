#include <atomic>
#include <vector>

#include "tests/support/runtime_test_util.h"

namespace pavlet::rt::test {
namespace {

class TrackerTest : public RuntimeTest {};
PAVLET_RT_INSTANTIATE(TrackerTest);

TEST_P(TrackerTest, WaitEndsOnlyWhenClosedAndEmpty) {
  TaskTracker tracker;
  auto t1 = std::make_optional(tracker.track());
  auto t2 = std::make_optional(tracker.track());
  EXPECT_EQ(tracker.len(), 2u);

  auto waiter = rt_.spawn(tracker.wait());
  ASSERT_TRUE(eventually([&] { return tracker.waiting() == 1; }));
  t1.reset();
  t2.reset();
  EXPECT_EQ(tracker.len(), 0u);
  // Empty but open: a fresh wait parks as well.
  auto second = rt_.spawn(tracker.wait());
  ASSERT_TRUE(eventually([&] { return tracker.waiting() == 2; }));

  tracker.close();
  EXPECT_TRUE(join(waiter).ok());
  EXPECT_TRUE(join(second).ok());
  EXPECT_TRUE(run(tracker.wait()).ok());  // closed and empty: at once

  tracker.reopen();
  auto t3 = tracker.track();
  auto third = rt_.spawn(tracker.wait());
  ASSERT_TRUE(eventually([&] { return tracker.waiting() == 1; }));
  tracker.close();
  EXPECT_EQ(tracker.waiting(), 1u);  // closed, but a task is live
  { auto gone = std::move(t3); }
  EXPECT_TRUE(join(third).ok());
}

// A tracked task counts until its coroutine and captures are gone, so a stop that waits on the
// tracker returns only after every task has cleaned up.
TEST_P(TrackerTest, TrackedTasksCountUntilTheirCapturesAreGone) {
  TaskTracker tracker;
  CancellationToken stop;
  std::vector<Flag> flags;
  for (int i = 0; i < 3; ++i) {
    flags.push_back(make_flag());
    tracker.spawn(ex(), [stop, f = DropFlag(flags.back())]() -> asio::awaitable<void> {
      co_await stop.cancelled();
    });
  }
  EXPECT_EQ(tracker.len(), 3u);

  auto stopper = rt_.spawn([&]() -> asio::awaitable<bool> {
    stop.cancel();
    tracker.close();
    co_await tracker.wait();
    bool all = true;
    for (auto& f : flags)
      all = all && f->load();
    co_return all;
  });
  auto r = join(stopper);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r) << "the tracker let the stop through before a task's captures were gone";
  EXPECT_EQ(tracker.len(), 0u);
}

}  // namespace
}  // namespace pavlet::rt::test
