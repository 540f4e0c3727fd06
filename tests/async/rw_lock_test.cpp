/*
 * Pins down the fairness of the reader-writer lock: requests are served in arrival order,
 * neighbouring readers share, and a queued writer holds back the readers after it. The fixture's
 * reader and writer tasks take lock_, log their name and keep the lock until their gate token is
 * cancelled, so a test decides when each one lets go. Tests spawn one task at a time and call
 * wait_waiting before the next, because the arrival order would otherwise be left to the
 * scheduler. The log then shows who got in when.
 */
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/runtime_test_util.h"

namespace pavlet::rt::test {
namespace {

TEST(AsyncRwLockTest, ReadersShareAndWritersExclude) {
  AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(lock.readers(), 2u);
  EXPECT_FALSE(lock.try_write());

  r1.reset();
  // One of the two readers is still in, which is enough to keep a writer out.
  EXPECT_FALSE(lock.try_write());
  r2.reset();
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  EXPECT_TRUE(lock.write_locked());
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
  w->unlock();
  EXPECT_TRUE(lock.try_read());
}

// Records the order in which tasks got the lock; each holds it until its gate opens.
class RwLockTest : public RuntimeTest {
 protected:
  // The name and gate are copied into the closure because the task runs on after this call
  // returns. The guard is released when the coroutine ends, after the gate opens.
  JoinHandle<void> reader(const std::string& name, CancellationToken gate) {
    return rt_.spawn([this, name, gate]() -> asio::awaitable<void> {
      auto g = co_await lock_.read();
      note(name);
      co_await gate.cancelled();
    });
  }
  JoinHandle<void> writer(const std::string& name, CancellationToken gate) {
    return rt_.spawn([this, name, gate]() -> asio::awaitable<void> {
      auto g = co_await lock_.write();
      note(name);
      co_await gate.cancelled();
    });
  }
  // Two readers can hold lock_ at once, so lock_ does not protect order_; mu_ does.
  void note(const std::string& name) {
    std::lock_guard lock(mu_);
    order_.push_back(name);
  }
  // Returns a copy, so callers can compare it while tasks are still adding names.
  std::vector<std::string> order() {
    std::lock_guard lock(mu_);
    return order_;
  }
  // n is the exact number of parked requests, readers and writers together.
  void wait_waiting(std::size_t n) {
    ASSERT_TRUE(eventually([&] { return lock_.waiting() == n; }));
  }

  AsyncRwLock lock_;
  std::mutex mu_;
  std::vector<std::string> order_;
};
PAVLET_RT_INSTANTIATE(RwLockTest);

TEST_P(RwLockTest, WaitingWriterKeepsLaterReadersOut) {
  auto r1 = lock_.try_read();
  ASSERT_TRUE(r1);
  CancellationToken w_gate, r_gate;
  auto w = writer("w", w_gate);
  wait_waiting(1);
  // Only a reader holds the lock here, so another could share it; the queued writer alone is the
  // reason for the refusal.
  EXPECT_FALSE(lock_.try_read()) << "a reader got past the waiting writer";
  auto r2 = reader("r2", r_gate);
  wait_waiting(2);

  r1.reset();
  ASSERT_TRUE(eventually([&] { return order().size() == 1; }));
  EXPECT_TRUE(lock_.write_locked());
  EXPECT_EQ(lock_.waiting(), 1u);  // r2 still waits behind the writer

  // Both gates may open together: r2 gets the lock only after w has released it, so the lock and
  // not the gates decides the order.
  w_gate.cancel();
  r_gate.cancel();
  EXPECT_TRUE(join(w).ok());
  EXPECT_TRUE(join(r2).ok());
  EXPECT_EQ(order(), (std::vector<std::string>{"w", "r2"}));
}

// Requests are served in arrival order; readers queued next to each other get in together.
TEST_P(RwLockTest, ServesInArrivalOrderWithReaderBatches) {
  // Holding the write lock makes all four requests queue, as r1, r2, w2, r3.
  auto held = lock_.try_write();
  ASSERT_TRUE(held);
  CancellationToken readers_gate, w2_gate, r3_gate;
  auto r1 = reader("r1", readers_gate);
  wait_waiting(1);
  auto r2 = reader("r2", readers_gate);
  wait_waiting(2);
  auto w2 = writer("w2", w2_gate);
  wait_waiting(3);
  auto r3 = reader("r3", r3_gate);
  wait_waiting(4);

  held->unlock();
  // The unlock admits r1 and r2 together and stops at w2. r3 is a reader too but came after w2, so
  // the count falls from 4 to 2.
  ASSERT_TRUE(eventually([&] { return lock_.readers() == 2; }));
  EXPECT_EQ(lock_.waiting(), 2u);  // w2, and r3 behind it

  // w2 gets in only when both readers have left, which makes it the third name in the log.
  readers_gate.cancel();
  ASSERT_TRUE(eventually([&] { return order().size() == 3; }));
  EXPECT_TRUE(lock_.write_locked());
  EXPECT_EQ(lock_.waiting(), 1u);

  w2_gate.cancel();
  r3_gate.cancel();
  for (auto* t : {&r1, &r2, &w2, &r3})
    EXPECT_TRUE(join(*t).ok());
  auto seen = order();
  ASSERT_EQ(seen.size(), 4u);
  // r1 and r2 are admitted together and may run on different workers, so either can log first. The
  // other two positions are fixed.
  EXPECT_TRUE((seen[0] == "r1" && seen[1] == "r2") || (seen[0] == "r2" && seen[1] == "r1"));
  EXPECT_EQ(seen[2], "w2");
  EXPECT_EQ(seen[3], "r3");
}

// The writer that kept readers out gives up: the readers behind it join those holding the lock.
TEST_P(RwLockTest, WriterGivingUpLetsTheReadersBehindItIn) {
  auto r1 = lock_.try_read();
  ASSERT_TRUE(r1);
  CancellationToken gate;
  auto w = writer("w", gate);
  wait_waiting(1);
  auto r2 = reader("r2", gate);
  wait_waiting(2);

  w.abort();
  auto rw = join(w);
  ASSERT_FALSE(rw.ok());
  EXPECT_TRUE(rw.error().is_cancelled());
  // The two are the test's own r1, still held, and r2. Nothing was unlocked, so the aborted writer
  // leaving the queue is what let r2 in.
  ASSERT_TRUE(eventually([&] { return lock_.readers() == 2; }));
  EXPECT_EQ(lock_.waiting(), 0u);

  gate.cancel();
  EXPECT_TRUE(join(r2).ok());
  EXPECT_EQ(order(), (std::vector<std::string>{"r2"}));
  r1.reset();
  EXPECT_TRUE(lock_.try_write());
}

TEST_P(RwLockTest, ReaderThatLosesFirstOfLeavesNoTrace) {
  auto held = lock_.try_write();
  ASSERT_TRUE(held);
  CancellationToken stop;
  auto task = rt_.spawn([&]() -> asio::awaitable<std::size_t> {
    auto r = co_await first_of(lock_.read(), stop.cancelled());
    co_return r.index();
  });
  wait_waiting(1);
  stop.cancel();
  auto r = join(task);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(lock_.waiting(), 0u);
  // A waiter left behind would be given the lock now and show up in the reader count.
  held->unlock();
  EXPECT_EQ(lock_.readers(), 0u);
  EXPECT_FALSE(lock_.write_locked());
}

TEST_P(RwLockTest, WritersExcludeEveryoneUnderContention) {
  RwLock<std::vector<int>> data;
  std::atomic<int> readers{0}, writers{0}, violations{0};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(rt_.spawn([&, t]() -> asio::awaitable<void> {
      for (int i = 0; i < 100; ++i) {
        // A quarter of the rounds write, shifted by t so that the tasks mix. Task 1 writes at i =
        // 3, 7, ... 99, which is 25 times, and every other task also writes 25 times.
        if ((i + t) % 4 == 0) {
          auto w = co_await data.write();
          // The counters go up after the lock is taken and down before the guard is released, so
          // an overlap seen here is one the lock allowed. Readers check only for writers, as they
          // may share.
          if (writers.fetch_add(1) != 0 || readers.load() != 0) violations.fetch_add(1);
          w->push_back(t);
          // Yielding with the lock held gives other tasks a chance to break in, even with a single
          // worker.
          co_await yield_now();
          writers.fetch_sub(1);
        } else {
          auto r = co_await data.read();
          readers.fetch_add(1);
          if (writers.load() != 0) violations.fetch_add(1);
          co_await yield_now();
          readers.fetch_sub(1);
        }
      }
    }));
  }
  for (auto& task : tasks)
    EXPECT_TRUE(join(task).ok());
  EXPECT_EQ(violations.load(), 0);
  auto r = data.try_read();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->size(), 8u * 25u);
}

}  // namespace
}  // namespace pavlet::rt::test
