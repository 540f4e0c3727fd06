/*
 * Exercises the bounded queue that make_queue returns as a sender and receiver pair, first through
 * the non-blocking calls and then with coroutines on a runtime. The runtime tests mostly fill the
 * buffer, or leave it empty, so that a task has to park, and wait until waiting() shows it parked.
 * Only then do they receive, close, abort or drop a handle, which keeps the arrival order fixed
 * without sleeps. Dropping a handle is done by moving it into a local of an inner scope.
 */
#include <atomic>
#include <optional>
#include <utility>
#include <vector>

#include "tests/support/runtime_test_util.h"

namespace pavlet::rt::test {
namespace {

TEST(QueueTest, TrySendReportsFullAndClosed) {
  auto channel = make_queue<int>(2);
  auto& tx = channel.first;
  auto& rx = channel.second;
  EXPECT_EQ(tx.try_send(1), TrySend::kSent);
  EXPECT_EQ(tx.try_send(2), TrySend::kSent);
  EXPECT_EQ(tx.try_send(3), TrySend::kFull);
  EXPECT_EQ(rx.try_recv(), 1);
  // Taking 1 freed one of the two slots, so 4 goes in behind 2.
  EXPECT_EQ(tx.try_send(4), TrySend::kSent);
  rx.close();
  EXPECT_EQ(tx.try_send(5), TrySend::kClosed);
  EXPECT_TRUE(tx.is_closed());
  // What was in the queue before the close still comes out.
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 4);
  // An empty optional alone does not tell an empty queue from an ended one; is_ended() makes that
  // difference.
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(rx.is_ended());
}

// The end comes only once the last sender is gone and everything sent has been taken.
TEST(QueueTest, EndsAfterLastSenderAndDrain) {
  auto channel = make_queue<int>(8);
  auto& tx = channel.first;
  auto& rx = channel.second;
  // A copied sender counts as a sender of its own. The optional lets the test drop it at a chosen
  // moment.
  std::optional<QueueSender<int>> second(tx);
  EXPECT_EQ(tx.try_send(1), TrySend::kSent);
  { auto gone = std::move(tx); }
  // The moved-from tx still exists as a variable but no longer counts as a sender.
  EXPECT_FALSE(rx.is_ended());  // `second` is still there
  EXPECT_EQ(second->try_send(2), TrySend::kSent);
  second.reset();
  EXPECT_FALSE(rx.is_ended());  // two values still in the queue
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_FALSE(rx.is_ended());
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_TRUE(rx.is_ended());
}

TEST(QueueTest, DroppingTheReceiverClosesTheQueue) {
  auto channel = make_queue<int>(1);
  auto& tx = channel.first;
  auto& rx = channel.second;
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  // The single slot is empty, so the refusal comes from the missing receiver and not from lack of
  // room.
  EXPECT_EQ(tx.try_send(1), TrySend::kClosed);
}

class QueueRtTest : public RuntimeTest {};
PAVLET_RT_INSTANTIATE(QueueRtTest);

TEST_P(QueueRtTest, DeliversInOrderThroughASmallBuffer) {
  auto channel = make_queue<int>(3);
  auto& tx = channel.first;
  auto& rx = channel.second;
  // The task takes the only sender with it. Were it left in `channel`, the queue would never end
  // and the consumer's loop would wait for ever.
  auto producer = rt_.spawn([tx = std::move(tx)]() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i)
      EXPECT_TRUE(co_await tx.send(i));
  });
  auto consumer = rt_.spawn([rx = std::move(rx)]() mutable -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    // The loop tests the optional and not the number in it: the first value is 0, and an optional
    // holding 0 still counts as true.
    while (auto v = co_await rx.recv())
      got.push_back(*v);
    co_return got;
  });
  EXPECT_TRUE(join(producer).ok());
  auto got = join(consumer);
  ASSERT_TRUE(got.ok());
  std::vector<int> want(50);
  for (int i = 0; i < 50; ++i)
    want[i] = i;
  EXPECT_EQ(*got, want);
}

// Senders waiting for room get in strictly in the order they came, after what was queued.
TEST_P(QueueRtTest, WaitingSendersGetInInArrivalOrder) {
  auto channel = make_queue<int>(1);
  auto& tx = channel.first;
  auto& rx = channel.second;
  // Takes the only slot, so every sender spawned below has to wait.
  ASSERT_EQ(tx.try_send(0), TrySend::kSent);
  std::vector<JoinHandle<bool>> senders;
  for (int i = 1; i <= 3; ++i) {
    senders.push_back(
        rt_.spawn([tx, i]() -> asio::awaitable<bool> { co_return co_await tx.send(i); }));
    // Sender i must be parked before the next one is spawned; with several workers the tasks could
    // otherwise queue up in any order.
    ASSERT_TRUE(eventually([&] { return rx.waiting() == static_cast<std::size_t>(i); }));
  }
  EXPECT_EQ(tx.try_send(99), TrySend::kFull) << "a newcomer got past the waiting senders";
  // Each receive frees the slot for the sender that has waited longest: taking 0 lets 1 in, taking
  // 1 lets 2 in, and so on up to 3.
  for (int want = 0; want <= 3; ++want) {
    auto got = run(rx.recv());
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, want);
  }
  for (auto& s : senders) {
    auto r = join(s);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(*r);
  }
}

TEST_P(QueueRtTest, ClosingFailsWaitingSendersButKeepsWhatIsQueued) {
  auto channel = make_queue<int>(1);
  auto& tx = channel.first;
  auto& rx = channel.second;
  ASSERT_EQ(tx.try_send(7), TrySend::kSent);
  auto blocked = rt_.spawn([tx]() -> asio::awaitable<bool> { co_return co_await tx.send(8); });
  ASSERT_TRUE(eventually([&] { return rx.waiting() == 1; }));
  rx.close();
  // A send that fails because of the close returns false and does not throw, so the task itself
  // ends normally and join is ok.
  auto r = join(blocked);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(run(rx.recv()).value(), std::optional<int>(7));
  EXPECT_EQ(run(rx.recv()).value(), std::nullopt);  // closed and drained, senders or not
}

TEST_P(QueueRtTest, ReceiverGoingAwayFailsWaitingSenders) {
  auto channel = make_queue<int>(1);
  auto& tx = channel.first;
  auto& rx = channel.second;
  ASSERT_EQ(tx.try_send(1), TrySend::kSent);
  auto blocked = rt_.spawn([tx]() -> asio::awaitable<bool> { co_return co_await tx.send(2); });
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1; }));
  { auto gone = std::move(rx); }
  auto r = join(blocked);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

TEST_P(QueueRtTest, AbortedSenderDeliversNothing) {
  auto channel = make_queue<int>(1);
  auto& tx = channel.first;
  auto& rx = channel.second;
  ASSERT_EQ(tx.try_send(0), TrySend::kSent);
  auto first = rt_.spawn([tx]() -> asio::awaitable<bool> { co_return co_await tx.send(1); });
  ASSERT_TRUE(eventually([&] { return rx.waiting() == 1; }));
  auto second = rt_.spawn([tx]() -> asio::awaitable<bool> { co_return co_await tx.send(2); });
  ASSERT_TRUE(eventually([&] { return rx.waiting() == 2; }));

  first.abort();
  // Joining first means the aborted task has finished, so the waiter count below can be checked
  // directly, without polling.
  auto r1 = join(first);
  ASSERT_FALSE(r1.ok());
  EXPECT_TRUE(r1.error().is_cancelled());
  EXPECT_EQ(rx.waiting(), 1u);

  // The aborted send takes its value with it: 0 was in the buffer, 1 is never seen, and 2 moves up
  // into the freed slot.
  EXPECT_EQ(run(rx.recv()).value(), std::optional<int>(0));
  EXPECT_EQ(run(rx.recv()).value(), std::optional<int>(2));
  EXPECT_TRUE(join(second).ok());
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

// A receiver waiting on an empty queue learns of the end when the last sender goes.
TEST_P(QueueRtTest, WaitingReceiverSeesTheEnd) {
  auto channel = make_queue<int>(4);
  auto& tx = channel.first;
  auto& rx = channel.second;
  auto receiver = rt_.spawn(
      [&rx = rx]() -> asio::awaitable<std::optional<int>> { co_return co_await rx.recv(); });
  // waiting() counts a parked receiver as well as parked senders, and either end can be asked.
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1; }));
  { auto gone = std::move(tx); }
  auto r = join(receiver);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, std::nullopt);
}

TEST_P(QueueRtTest, ReceiverThatLosesFirstOfLeavesNoTrace) {
  auto channel = make_queue<int>(4);
  auto& tx = channel.first;
  auto& rx = channel.second;
  CancellationToken stop;
  auto receiver = rt_.spawn([&, &rx = rx]() -> asio::awaitable<std::size_t> {
    auto r = co_await first_of(rx.recv(), stop.cancelled());
    co_return r.index();
  });
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1; }));
  stop.cancel();
  auto r = join(receiver);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(tx.waiting(), 0u);
  // Had the cancelled recv left its waiter behind, 5 could be handed to that waiter and the
  // try_recv below would find nothing.
  EXPECT_EQ(tx.try_send(5), TrySend::kSent);  // nothing was taken by the loser
  EXPECT_EQ(rx.try_recv(), 5);
}

// Many producers through a tiny buffer: nothing lost, nothing doubled, each producer's values
// in its own order, and the end only after the last producer.
TEST_P(QueueRtTest, ManyProducersLoseNothing) {
  constexpr int kProducers = 8;
  constexpr int kEach = 500;
  auto channel = make_queue<std::pair<int, int>>(4);
  auto& tx = channel.first;
  auto& rx = channel.second;
  std::vector<JoinHandle<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each producer holds its own copy of tx. The original is dropped after the loop, so the end
    // depends on these eight copies alone.
    producers.push_back(rt_.spawn([tx, p]() -> asio::awaitable<void> {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(co_await tx.send({p, i}));
    }));
  }
  { auto gone = std::move(tx); }
  auto consumer = rt_.spawn([rx = std::move(rx)]() mutable -> asio::awaitable<int> {
    // next[p] is the value expected next from producer p. After 6 from producer 3 it is 7; getting
    // 8 then means 7 was lost or overtaken, and getting 6 again means it was doubled.
    std::vector<int> next(kProducers, 0);
    int total = 0;
    while (auto v = co_await rx.recv()) {
      EXPECT_EQ(v->second, next[v->first]) << "producer " << v->first;
      // Set from the value received and not just incremented, so one gap is reported once and not
      // again for every later value.
      next[v->first] = v->second + 1;
      ++total;
    }
    co_return total;
  });
  auto total = join(consumer);
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(*total, kProducers * kEach);
  for (auto& p : producers)
    EXPECT_TRUE(join(p).ok());
}

}  // namespace
}  // namespace pavlet::rt::test
