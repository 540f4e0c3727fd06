/*
 * Checks that a new ServerState holds no office, no servers and no paths, and that its paths can
 * be set a single time. The slots guarded by asynchronous locks are read in a coroutine on a small
 * runtime, the others directly.
 */
#include "src/host/server_state.h"

#include <gtest/gtest.h>

#include "tests/support/runtime_test_util.h"

namespace pavlet::testing {
namespace {

namespace asio = boost::asio;

TEST(ServerStateTest, StartsEmpty) {
  rt::test::Watchdog watchdog;
  ServerState state;
  ASSERT_TRUE(state.board_server);
  EXPECT_FALSE(state.board_server->persistence_degraded->load());
  EXPECT_FALSE(state.host_state.get());
  EXPECT_EQ(state.app_paths(), nullptr);
  EXPECT_FALSE(state.switch_lock.is_locked());
  rt::Runtime rt(rt::RuntimeOptions{.worker_threads = 1});
  // All six guards are held until the result is computed, so it describes one moment. The locks
  // are awaited, which is why a runtime is needed here.
  auto empty = rt.block_on([&]() -> asio::awaitable<bool> {
    auto rooms = co_await state.board_server->registry->rooms().read();
    auto slot = co_await state.board_server->server_slot.lock();
    auto office = co_await state.board_server->served_office.read();
    auto http = co_await state.http_server.lock();
    auto open = co_await state.office.read();
    auto stopped = co_await state.stopped.lock();
    co_return rooms->empty() && !slot->has_value() && *office == nullptr && !http->has_value() &&
        !open->has_value() && !stopped->has_value();
  });
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(*empty);
}

TEST(ServerStateTest, AppPathsAreSetOnce) {
  ServerState state;
  EXPECT_TRUE(state.set_app_paths(AppPaths::for_data_dir("/data/pavlet", "/usr/share/web")));
  // The second call reports false and must leave the first paths in place, as the values below
  // show.
  EXPECT_FALSE(state.set_app_paths(AppPaths::for_data_dir("/elsewhere", "/other")));
  const AppPaths* paths = state.app_paths();
  ASSERT_NE(paths, nullptr);
  EXPECT_EQ(paths->register_path, "/data/pavlet/offices.json");
  EXPECT_EQ(paths->data_dir, "/data/pavlet");
  EXPECT_EQ(paths->web_root, "/usr/share/web");
}

}  // namespace
}  // namespace pavlet::testing
