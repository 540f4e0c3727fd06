#include <thread>
#include <vector>

#include "tests/support/runtime_test_util.h"

namespace pavlet::rt::test {
namespace {

TEST(CancellationTokenTest, CancellingReachesEveryDescendantAndNoAncestor) {
  CancellationToken root;
  auto a = root.child();
  auto b = root.child();
  auto a1 = a.child();
  auto a1x = a1.child();

  a.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_TRUE(a1.is_cancelled());
  EXPECT_TRUE(a1x.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());

  EXPECT_TRUE(a.child().is_cancelled()) << "a child of a cancelled token must start cancelled";
  auto b1 = b.child();
  root.cancel();
  EXPECT_TRUE(b.is_cancelled());
  EXPECT_TRUE(b1.is_cancelled());
  root.cancel();  // idempotent
  EXPECT_TRUE(root.is_cancelled());
}

// A token attached to a second ancestor answers to both; cancelling it reaches neither.
TEST(CancellationTokenTest, AttachedTokenAnswersToBothAncestors) {
  CancellationToken stop, room_a, room_b;
  auto conn = stop.child();
  auto session = conn.child();
  room_a.attach(conn);
  room_b.attach(stop.child());  // a token nobody else holds: the attachment does not keep it

  room_a.cancel();
  EXPECT_TRUE(conn.is_cancelled());
  EXPECT_TRUE(session.is_cancelled());
  EXPECT_TRUE(conn.child().is_cancelled());
  EXPECT_FALSE(stop.is_cancelled());

  auto conn2 = stop.child();
  room_b.attach(conn2);
  conn2.cancel();
  EXPECT_FALSE(room_b.is_cancelled());
  EXPECT_FALSE(stop.is_cancelled());

  // Attaching to a token already cancelled cancels at once.
  auto conn3 = stop.child();
  room_a.attach(conn3);
  EXPECT_TRUE(conn3.is_cancelled());

  // The first parent still reaches a token attached elsewhere.
  CancellationToken room_c;
  auto conn4 = stop.child();
  room_c.attach(conn4);
  stop.cancel();
  EXPECT_TRUE(conn4.is_cancelled());
  EXPECT_FALSE(room_c.is_cancelled());
}

// Attaching while the new ancestor is being cancelled on another thread never misses it.
TEST(CancellationTokenTest, AttachRacingCancelEndsCancelled) {
  for (int round = 0; round < 200; ++round) {
    CancellationToken room;
    std::vector<CancellationToken> conns(8);
    std::thread canceller([&room] { room.cancel(); });
    for (auto& c : conns)
      room.attach(c);
    canceller.join();
    for (auto& c : conns)
      ASSERT_TRUE(c.is_cancelled());
  }
}

TEST(CancellationTokenTest, CopiesAreTheSameToken) {
  CancellationToken t;
  CancellationToken copy = t;
  CancellationToken moved = std::move(copy);
  EXPECT_TRUE(copy == t);  // no move: a token never becomes empty
  moved.cancel();
  EXPECT_TRUE(t.is_cancelled());
  EXPECT_TRUE(copy.is_cancelled());
}

TEST(CancellationTokenTest, DropGuardCancelsUnlessDisarmed) {
  CancellationToken t1, t2, t3;
  { auto guard = t1.drop_guard(); }
  EXPECT_TRUE(t1.is_cancelled());

  {
    auto guard = t2.drop_guard();
    CancellationToken back = guard.disarm();
    EXPECT_TRUE(back == t2);
  }
  EXPECT_FALSE(t2.is_cancelled());

  {
    DropGuard guard(t2);
    DropGuard moved = std::move(guard);
    EXPECT_FALSE(t2.is_cancelled()) << "moving the guard must not cancel";
    moved = t3.drop_guard();  // the guard it held goes: t2 is cancelled
    EXPECT_TRUE(t2.is_cancelled());
    EXPECT_FALSE(t3.is_cancelled());
  }
  EXPECT_TRUE(t3.is_cancelled());
}

// Children made on several threads while the parent is cancelled all end up cancelled.
TEST(CancellationTokenTest, ChildrenMadeDuringCancelAreCancelled) {
  for (int round = 0; round < 50; ++round) {
    CancellationToken parent;
    std::vector<std::vector<CancellationToken>> made(4);
    std::vector<std::thread> threads;
    for (auto& list : made) {
      threads.emplace_back([&parent, &list] {
        for (int i = 0; i < 200; ++i)
          list.push_back(parent.child().child());
      });
    }
    parent.cancel();
    for (auto& t : threads)
      t.join();
    for (auto& list : made) {
      for (auto& t : list)
        ASSERT_TRUE(t.is_cancelled()) << "round " << round;
    }
  }
}

class CancelRtTest : public RuntimeTest {};
PAVLET_RT_INSTANTIATE(CancelRtTest);

TEST_P(CancelRtTest, CancelWakesEveryWaiterDownTheTree) {
  CancellationToken root;
  std::vector<CancellationToken> tokens{root, root.child(), root.child().child()};
  std::vector<JoinHandle<void>> waiters;
  for (auto& t : tokens)
    waiters.push_back(rt_.spawn(t.cancelled()));
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    for (auto& t : tokens)
      n += t.waiting();
    return n == tokens.size();
  }));
  root.cancel();
  for (auto& w : waiters)
    EXPECT_TRUE(join(w).ok());

  // Already cancelled: at once.
  EXPECT_TRUE(run(tokens[2].cancelled()).ok());
}

// A long-lived token raced against many short waits keeps no waiter behind.
TEST_P(CancelRtTest, LosingWaitsLeaveNoWaiters) {
  CancellationToken token;
  auto r = run([&]() -> asio::awaitable<int> {
    int won = 0;
    for (int i = 0; i < 500; ++i) {
      auto v = co_await first_of(token.cancelled(), yield_now());
      if (v.index() == 1) ++won;
    }
    co_return won;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 500);
  EXPECT_EQ(token.waiting(), 0u);
}

}  // namespace
}  // namespace pavlet::rt::test
