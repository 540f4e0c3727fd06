// Exit requests and the stop signals: which are prevented, and that each starts the exit task,
// which closes the office and ends the process once.
#include <csignal>

#include <gtest/gtest.h>

#include "src/shell/exit_request.h"
#include "tests/support/host_fixture.h"

namespace pavlet::testing {
namespace {

TEST(ExitRequestTest, PreventedUnlessRestartingAndAlwaysAnExitTask) {
  struct Case {
    RunEvent event;
    bool prevented;
    int tasks;
  };
  const Case cases[] = {
      {RunEvent{}, false, 0},
      {RunEvent::exit_requested(), true, 1},
      {RunEvent::exit_requested(0), true, 1},
      {RunEvent::exit_requested(-1), true, 1},
      {RunEvent::exit_requested(2147483646), true, 1},
      {RunEvent::exit_requested(kRestartExitCode), false, 1},
  };
  for (auto c : cases) {
    int tasks = 0;
    handle_exit_request(c.event, [&tasks] { ++tasks; });
    EXPECT_EQ(c.event.exit_prevented, c.prevented) << (c.event.code ? *c.event.code : -99);
    EXPECT_EQ(tasks, c.tasks);
  }
  // No flag: a second request is prevented again and starts another task.
  RunEvent again = RunEvent::exit_requested();
  int tasks = 0;
  handle_exit_request(again, [&tasks] { ++tasks; });
  handle_exit_request(again, [&tasks] { ++tasks; });
  EXPECT_EQ(tasks, 2);
}

using StopSignalTest = HostFixture;

// The exit task acts once per process: this is the only test of this binary that runs it.
TEST_F(StopSignalTest, SigtermAndSigintEndTheProcessOnceWithTheOfficeReleased) {
  make_office(root() / "a", "A");
  ASSERT_TRUE(open(root() / "a").ok());
  ASSERT_FALSE(office_lock_free(root() / "a"));
  auto app = app_ptr();
  auto ex = rt_.executor();
  watch_stop_signals(ex, [app, ex] {
    RunEvent event = RunEvent::exit_requested();
    handle_exit_request(event, [&] { start_exit_task(app, ex); });
  });
  std::raise(SIGTERM);
  std::raise(SIGINT);
  ASSERT_TRUE(eventually([&] { return !app->exits().empty(); }));
  EXPECT_EQ(app->exits(), std::vector<int>{0});
  EXPECT_EQ(app->cleanups(), 1);
  EXPECT_TRUE(office_lock_free(root() / "a"));
  EXPECT_FALSE(context().has_value());
}

}  // namespace
}  // namespace pavlet::testing
