#include "src/host/server_state.h"

#include <gtest/gtest.h>

#include "tests/support/runtime_test_util.h"

namespace pavlet::testing {
namespace {

namespace asio = boost::asio;

TEST(ServerStateTest, StartsWithAnEmptyBoardServer) {
  rt::test::Watchdog watchdog;
  ServerState state;
  ASSERT_TRUE(state.board_server);
  EXPECT_FALSE(state.board_server->persistence_degraded->load());
  rt::Runtime rt(rt::RuntimeOptions{.worker_threads = 1});
  auto empty = rt.block_on([&]() -> asio::awaitable<bool> {
    auto rooms = co_await state.board_server->registry->rooms().read();
    auto slot = co_await state.board_server->server_slot.lock();
    auto office = co_await state.board_server->served_office.read();
    co_return rooms->empty() && !slot->has_value() && *office == nullptr;
  });
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(*empty);
}

}  // namespace
}  // namespace pavlet::testing
