#include "crdt/observer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace crdt {
namespace {

TEST(ObserverList, DroppedSubscriptionIsNotCalledAgain) {
  ObserverList<int> list;
  std::vector<int> seen_a, seen_b;
  Subscription a = list.subscribe([&](int v) { seen_a.push_back(v); });
  auto b = std::make_unique<Subscription>(list.subscribe([&](int v) { seen_b.push_back(v); }));
  list.call(1);
  b.reset();
  list.call(2);
  EXPECT_EQ(seen_a, (std::vector<int>{1, 2}));
  EXPECT_EQ(seen_b, (std::vector<int>{1}));
  EXPECT_EQ(list.size(), 1u);
}

TEST(ObserverList, SubscriptionDoesNotKeepItsListAlive) {
  auto token = std::make_shared<int>(0);
  Subscription kept;
  {
    ObserverList<> list;
    kept = list.subscribe([token] {});
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_EQ(token.use_count(), 1);  // the callback went with its list
  kept.release();                   // and the queue it pointed at is gone: a no-op
  EXPECT_EQ(token.use_count(), 1);
}

TEST(ObserverList, CallbackMayUnsubscribeAndSubscribeDuringCall) {
  ObserverList<> list;
  int first_calls = 0, late_calls = 0;
  Subscription late;
  Subscription first;
  Subscription other = list.subscribe([&] {
    first.release();
    if (!late.key()) late = list.subscribe([&] { ++late_calls; });
  });
  first = list.subscribe([&] { ++first_calls; });
  list.call();
  // Whether `first` ran in that call depends on the map's order; from now on it never runs,
  // and the callback added during the call runs from the next call on.
  int first_after_one = first_calls;
  list.call();
  EXPECT_EQ(first_calls, first_after_one);
  EXPECT_EQ(late_calls, 1);
}

TEST(ObserverList, SubscriptionsDroppedFromOtherThreadsAreDrained) {
  ObserverList<> list;
  std::vector<Subscription> subs;
  for (int i = 0; i < 64; ++i)
    subs.push_back(list.subscribe([] {}));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    std::vector<Subscription> mine;
    for (int i = t; i < 64; i += 4)
      mine.push_back(std::move(subs[i]));
    threads.emplace_back([mine = std::move(mine)]() mutable { mine.clear(); });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace crdt
