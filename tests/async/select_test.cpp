/*
 * Checks racing of awaitables through first_of, until_cancelled, sleep_for and timeout. In most
 * tests cancellation tokens serve as gates: a side parks on its token, the test waits until
 * waiting() shows it there, and cancelling the token lets that side finish, so the winner is
 * chosen and not left to timing. A waiter count of zero afterwards shows that the losing side has
 * left its token.
 */
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "tests/support/runtime_test_util.h"

namespace pavlet::rt::test {
namespace {

class SelectTest : public RuntimeTest {};
PAVLET_RT_INSTANTIATE(SelectTest);

// Cancelling the gate means "go on" here, not "give up". The gate is taken by value so that the
// coroutine holds its own copy, however late it is started.
asio::awaitable<int> value_after(CancellationToken gate, int v) {
  co_await gate.cancelled();
  co_return v;
}

TEST_P(SelectTest, FirstToCompleteWinsAndTheOtherIsCancelled) {
  // Runs once with each position winning, so that the result cannot depend on the order of the
  // arguments.
  for (int winner = 0; winner < 2; ++winner) {
    SCOPED_TRACE(winner);
    CancellationToken gate_a, gate_b;
    auto loser_locals = make_flag();
    // Captures nothing: the parameters and `local` live in the coroutine frame, so the flag is set
    // only once the loser has unwound.
    auto loser = [](CancellationToken gate, Flag f) -> asio::awaitable<std::string> {
      DropFlag local(std::move(f));
      co_await gate.cancelled();
      co_return "late";
    };
    auto h = rt_.spawn([&]() -> asio::awaitable<std::variant<int, std::string>> {
      if (winner == 0)
        co_return co_await first_of(value_after(gate_a, 1), loser(gate_b, loser_locals));
      auto r = co_await first_of(loser(gate_a, loser_locals), value_after(gate_b, 2));
      // The index tells the position and not the type. With the sides swapped the int sits at 1,
      // so it is put back at 0 and both rounds can share the checks below.
      co_return r.index() == 1 ? std::variant<int, std::string>(std::get<1>(r))
                               : std::variant<int, std::string>(std::get<0>(r));
    });
    ASSERT_TRUE(eventually([&] { return gate_a.waiting() == 1 && gate_b.waiting() == 1; }));
    (winner == 0 ? gate_a : gate_b).cancel();
    auto r = join(h);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->index(), 0u);
    EXPECT_EQ(std::get<0>(*r), winner == 0 ? 1 : 2);
    // The loser was cancelled and finished before first_of returned.
    EXPECT_TRUE(loser_locals->load());
    EXPECT_EQ(gate_a.waiting() + gate_b.waiting(), 0u);
  }
}

TEST_P(SelectTest, WinnersExceptionIsRethrown) {
  CancellationToken never;
  auto r = run([&]() -> asio::awaitable<std::string> {
    // The co_return after the throw is never reached but makes this a coroutine. Without it the
    // exception would leave the call to fail() itself, before first_of had started.
    auto fail = []() -> asio::awaitable<int> {
      throw std::runtime_error("winner failed");
      co_return 0;
    };
    try {
      co_await first_of(fail(), never.cancelled());
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "winner failed");
  EXPECT_EQ(never.waiting(), 0u);
}

TEST_P(SelectTest, AbortingTheCallerCancelsBothSides) {
  CancellationToken a, b;
  auto h = rt_.spawn(
      [&]() -> asio::awaitable<void> { co_await first_of(a.cancelled(), b.cancelled()); });
  ASSERT_TRUE(eventually([&] { return a.waiting() == 1 && b.waiting() == 1; }));
  // Only the calling task is aborted; both sides must be gone by the time its join returns.
  h.abort();
  auto r = join(h);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(a.waiting() + b.waiting(), 0u);
}

TEST_P(SelectTest, UntilCancelledGivesTheValueOrNothing) {
  CancellationToken token, gate;
  auto h = rt_.spawn(until_cancelled(token, value_after(gate, 3)));
  ASSERT_TRUE(eventually([&] { return gate.waiting() == 1; }));
  gate.cancel();
  auto r = join(h);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::optional<int>(3));

  CancellationToken never;
  // token was not cancelled by the first race and can be used again. This time the gate stays
  // shut, so only the token can end the wait.
  auto h2 = rt_.spawn(until_cancelled(token, value_after(never, 4)));
  ASSERT_TRUE(eventually([&] { return never.waiting() == 1; }));
  token.cancel();
  auto r2 = join(h2);
  ASSERT_TRUE(r2.ok());
  EXPECT_EQ(*r2, std::nullopt);
  EXPECT_EQ(never.waiting(), 0u);
}

// Timers: the only tests here that measure time, with margins that leave nothing to chance.
TEST_P(SelectTest, SleepLastsAtLeastItsTime) {
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(run(sleep_for(20ms)).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST_P(SelectTest, SleepWithTokenEndsEarlyWhenCancelled) {
  CancellationToken token;
  auto h = rt_.spawn(sleep_for(std::chrono::hours(1), token));
  ASSERT_TRUE(eventually([&] { return token.waiting() == 1; }));
  token.cancel();
  auto r = join(h);
  ASSERT_TRUE(r.ok());
  // The bool tells how the sleep ended: true after the full time, false when the token cut it
  // short.
  EXPECT_FALSE(*r);

  auto full = run(sleep_for(1ms, CancellationToken()));
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(*full);
  auto pre = run(sleep_for(std::chrono::hours(1), token));  // already cancelled
  ASSERT_TRUE(pre.ok());
  EXPECT_FALSE(*pre);
}

TEST_P(SelectTest, TimeoutGivesNothingWhenTimeRunsOut) {
  CancellationToken never;
  auto late = run(timeout(10ms, value_after(never, 1)));
  ASSERT_TRUE(late.ok());
  EXPECT_EQ(*late, std::nullopt);
  // Running out of time also cancels the work, so nothing is left parked on its gate.
  EXPECT_EQ(never.waiting(), 0u);

  CancellationToken open;
  // The gate is open beforehand, so the value comes at once; a timeout that sat out its timer
  // would take the whole hour.
  open.cancel();
  auto in_time = run(timeout(std::chrono::hours(1), value_after(open, 2)));
  ASSERT_TRUE(in_time.ok());
  EXPECT_EQ(*in_time, std::optional<int>(2));
}

}  // namespace
}  // namespace pavlet::rt::test
