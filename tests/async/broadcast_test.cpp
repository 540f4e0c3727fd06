/*
 * Checks a broadcast channel in which a receiver gets the messages sent after it subscribed, or a
 * count of those it missed. An event's index tells what came: 0 a message, 1 a Lagged with the
 * number lost, 2 the end, seen once the last sender is gone and the kept messages are read. The
 * plain tests poll with try_recv(), where an empty optional means nothing is there yet. The
 * BroadcastRtTest cases suspend in recv(), and two of them use waiting() to know that a receiver
 * is parked.
 */
#include <atomic>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "tests/support/runtime_test_util.h"

namespace pavlet::rt::test {
namespace {

using Msg = std::shared_ptr<const std::vector<std::uint8_t>>;

Msg msg(std::uint8_t b) {
  return std::make_shared<const std::vector<std::uint8_t>>(1, b);
}

template <typename T>
std::optional<T> value_of(const std::optional<BroadcastEvent<T>>& ev) {
  // Lagged and end events come out as nullopt just like an empty poll, so tests that care about
  // the difference look at index() themselves.
  if (!ev || ev->index() != 0) return std::nullopt;
  return std::get<0>(*ev);
}

TEST(BroadcastTest, EveryReceiverGetsTheSameBuffersInOrder) {
  auto channel = make_broadcast<Msg>(8);
  auto& tx = channel.first;
  auto& rx1 = channel.second;
  auto rx2 = tx.subscribe();
  auto rx3 = rx1.resubscribe();
  std::vector<Msg> sent;
  for (std::uint8_t i = 0; i < 5; ++i) {
    sent.push_back(msg(i));
    // send() returns how many receivers the message is meant for, here the original, the
    // subscribed and the resubscribed one.
    EXPECT_EQ(tx.send(sent.back()), 3u);
  }
  for (auto* rx : {&rx1, &rx2, &rx3}) {
    for (const auto& m : sent) {
      auto got = value_of(rx->try_recv());
      ASSERT_TRUE(got);
      EXPECT_EQ(got->get(), m.get()) << "a receiver got a copy instead of the shared buffer";
    }
    EXPECT_EQ(rx->try_recv(), std::nullopt);
  }
}

TEST(BroadcastTest, LaggingReceiverLearnsHowManyItLost) {
  struct Case {
    std::size_t capacity;
    int sent;
    std::uint64_t lost;
  };
  // The channel keeps the newest messages up to its capacity. With capacity 4 and 10 sent, 6 to 9
  // remain, so the first read reports 6 lost and the next yields 6.
  const Case cases[] = {{4, 4, 0}, {4, 5, 1}, {4, 10, 6}, {1, 3, 2}, {1024, 1030, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", sent " << c.sent);
    auto channel = make_broadcast<int>(c.capacity);
    auto& tx = channel.first;
    auto& rx = channel.second;
    for (int i = 0; i < c.sent; ++i)
      tx.send(i);
    int next = 0;
    if (c.lost > 0) {
      auto ev = rx.try_recv();
      ASSERT_TRUE(ev);
      ASSERT_EQ(ev->index(), 1u);
      EXPECT_EQ(std::get<Lagged>(*ev).missed, c.lost);
      next = static_cast<int>(c.lost);
    }
    // Then on from the oldest message still kept.
    for (; next < c.sent; ++next)
      ASSERT_EQ(value_of(rx.try_recv()), next);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  }
}

TEST(BroadcastTest, LaterReceiverSeesOnlyLaterMessages) {
  auto channel = make_broadcast<int>(8);
  auto& tx = channel.first;
  auto& rx = channel.second;
  tx.send(1);
  auto late = tx.subscribe();
  tx.send(2);
  EXPECT_EQ(value_of(late.try_recv()), 2);
  EXPECT_EQ(late.try_recv(), std::nullopt);
  EXPECT_EQ(value_of(rx.try_recv()), 1);
}

TEST(BroadcastTest, SendWithoutReceiversIsDropped) {
  auto channel = make_broadcast<int>(8);
  auto& tx = channel.first;
  auto& rx = channel.second;
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), 0u);
  auto late = tx.subscribe();
  EXPECT_EQ(late.try_recv(), std::nullopt);
}

TEST(BroadcastTest, ClosedOnlyAfterWhatWasSent) {
  auto channel = make_broadcast<int>(8);
  auto& tx = channel.first;
  auto& rx = channel.second;
  // A copy counts as a sender of its own, so moving tx away and destroying it below leaves the
  // channel open.
  std::optional<BroadcastSender<int>> other(tx);
  tx.send(1);
  tx.send(2);
  { auto gone = std::move(tx); }
  EXPECT_EQ(value_of(rx.try_recv()), 1);
  EXPECT_EQ(value_of(rx.try_recv()), 2);
  EXPECT_EQ(rx.try_recv(), std::nullopt) << "closed while a sender remains";
  other.reset();
  auto ev = rx.try_recv();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->index(), 2u);
}

// A kept message is let go once every receiver it was meant for has taken it or has gone.
TEST(BroadcastTest, MessageIsReleasedOnceEveryReceiverIsDone) {
  auto channel = make_broadcast<Msg>(8);
  auto& tx = channel.first;
  auto& rx1 = channel.second;
  auto rx2 = tx.subscribe();
  // A weak pointer watches the buffer without keeping it alive; m is moved into send(), so the
  // channel holds the remaining strong reference.
  std::weak_ptr<const std::vector<std::uint8_t>> weak;
  {
    auto m = msg(7);
    weak = m;
    tx.send(std::move(m));
  }
  { auto got = rx1.try_recv(); }
  EXPECT_FALSE(weak.expired()) << "released before the second receiver took it";
  { auto gone = std::move(rx2); }
  // rx2 never read the message; its destruction alone has to release the last claim on it.
  EXPECT_TRUE(weak.expired());

  // The same when the last one takes it.
  auto rx3 = tx.subscribe();
  {
    auto m = msg(8);
    weak = m;
    tx.send(std::move(m));
  }
  { auto got = rx1.try_recv(); }
  EXPECT_FALSE(weak.expired());
  { auto got = rx3.try_recv(); }
  EXPECT_TRUE(weak.expired());
}

class BroadcastRtTest : public RuntimeTest {};
PAVLET_RT_INSTANTIATE(BroadcastRtTest);

TEST_P(BroadcastRtTest, WaitingReceiversWakeForAMessageAndForTheEnd) {
  auto channel = make_broadcast<int>(8);
  auto& tx = channel.first;
  auto& rx = channel.second;
  auto task = rt_.spawn([&rx = rx]() -> asio::awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> kinds;
    for (;;) {
      auto ev = co_await rx.recv();
      kinds.push_back(ev.index());
      if (ev.index() == 2) co_return kinds;
    }
  });
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1; }));
  tx.send(1);
  // Waits for the receiver to park again, so the end has to wake it as the message did.
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1; }));
  { auto gone = std::move(tx); }
  auto r = join(task);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::size_t>{0, 2}));
}

TEST_P(BroadcastRtTest, ReceiverThatLosesFirstOfLeavesNoTrace) {
  auto channel = make_broadcast<int>(8);
  auto& tx = channel.first;
  auto& rx = channel.second;
  CancellationToken stop;
  auto task = rt_.spawn([&, &rx = rx]() -> asio::awaitable<std::size_t> {
    auto r = co_await first_of(rx.recv(), stop.cancelled());
    co_return r.index();
  });
  ASSERT_TRUE(eventually([&] { return tx.waiting() == 1; }));
  stop.cancel();
  auto r = join(task);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1u);
  // The losing recv() must take its waiter off the channel and consume nothing: the 3 sent next is
  // still there for try_recv().
  EXPECT_EQ(tx.waiting(), 0u);
  tx.send(3);
  EXPECT_EQ(value_of(rx.try_recv()), 3);
}

// Receivers racing a fast sender: every message either arrives, in order, or is counted in
// a Lagged; nothing is seen twice and the counts add up.
TEST_P(BroadcastRtTest, LagAccountingAddsUpUnderRaces) {
  constexpr int kMessages = 20000;
  auto channel = make_broadcast<int>(16);
  auto& tx = channel.first;
  auto& first = channel.second;
  std::vector<JoinHandle<void>> receivers;
  for (int r = 0; r < 4; ++r) {
    // All four receivers exist before the sender thread starts, so each is owed the full 20000
    // messages. Subscribing inside the coroutine could miss early ones and break the final sum.
    receivers.push_back(rt_.spawn(
        [rx = r == 0 ? std::move(first) : tx.subscribe()]() mutable -> asio::awaitable<void> {
          std::uint64_t expected = 0, received = 0, lost = 0;
          for (;;) {
            auto ev = co_await rx.recv();
            if (auto* v = std::get_if<0>(&ev)) {
              EXPECT_EQ(static_cast<std::uint64_t>(*v), expected);
              expected = static_cast<std::uint64_t>(*v) + 1;
              ++received;
            } else if (auto* lag = std::get_if<Lagged>(&ev)) {
              EXPECT_GT(lag->missed, 0u);
              // A lag moves the expected value forward: at expected 5 with 3 missed, the next
              // message must be 8.
              expected += lag->missed;
              lost += lag->missed;
            } else {
              break;
            }
          }
          EXPECT_EQ(received + lost, static_cast<std::uint64_t>(kMessages));
        }));
  }
  // tx moves into the thread's function, so the last sender goes when the loop is done; that end
  // event is what lets the receivers leave their loops.
  auto sender = std::thread([tx = std::move(tx)] {
    for (int i = 0; i < kMessages; ++i)
      tx.send(i);
  });
  sender.join();
  for (auto& r : receivers)
    EXPECT_TRUE(join(r).ok());
}

}  // namespace
}  // namespace pavlet::rt::test
