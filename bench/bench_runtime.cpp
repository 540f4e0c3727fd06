// Costs of the runtime kit's primitives: the async mutex uncontended and contended, a broadcast
// fanned out to 100 receivers, a bounded queue hand-off and a run_blocking round trip.
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/async/kit.h"

namespace {

namespace asio = boost::asio;
using namespace pavlet::rt;

// Every benchmark on a runtime takes its worker count as its first argument: with one worker a
// hand-off stays on one thread; with four most hand-offs wake another thread.
std::size_t workers(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0));
}

// Runs the benchmark's timing loop inside a task on the runtime.
template <typename Body>
void run_loop(Runtime& rt, Body body) {
  auto r = rt.block_on(std::move(body));
  if (!r.ok()) std::abort();
}

void BM_MutexUncontended(benchmark::State& state) {
  Runtime rt(RuntimeOptions{.worker_threads = workers(state)});
  AsyncMutex m;
  run_loop(rt, [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      auto g = co_await m.lock();
      benchmark::DoNotOptimize(g);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexUncontended)->Arg(1)->Arg(4)->UseRealTime();

void BM_MutexTryLockUncontended(benchmark::State& state) {
  AsyncMutex m;
  for (auto _ : state) {
    auto g = m.try_lock();
    benchmark::DoNotOptimize(g);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexTryLockUncontended);

// `tasks` tasks take turns on one mutex; each lock is held across a yield so the others queue
// up behind it.
void BM_MutexContended(benchmark::State& state) {
  const int tasks = static_cast<int>(state.range(1));
  constexpr int kLocksPerTask = 200;
  Runtime rt(RuntimeOptions{.worker_threads = workers(state)});
  AsyncMutex m;
  long counter = 0;
  for (auto _ : state) {
    std::vector<JoinHandle<void>> handles;
    for (int t = 0; t < tasks; ++t) {
      handles.push_back(rt.spawn([&]() -> asio::awaitable<void> {
        for (int i = 0; i < kLocksPerTask; ++i) {
          auto g = co_await m.lock();
          ++counter;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
      }));
    }
    for (auto& h : handles) {
      if (!rt.block_on(h.join()).ok()) std::abort();
    }
  }
  benchmark::DoNotOptimize(counter);
  state.SetItemsProcessed(state.iterations() * tasks * kLocksPerTask);
}
BENCHMARK(BM_MutexContended)
    ->ArgNames({"workers", "tasks"})
    ->Args({1, 2})
    ->Args({1, 16})
    ->Args({4, 2})
    ->Args({4, 16})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One message to 100 receiver tasks; an iteration ends when all of them have it.
void BM_BroadcastTo100Receivers(benchmark::State& state) {
  constexpr int kReceivers = 100;
  using Msg = std::shared_ptr<const std::vector<std::uint8_t>>;
  Runtime rt(RuntimeOptions{.worker_threads = workers(state)});
  auto [tx, first] = make_broadcast<Msg>(1024);
  std::atomic<long> delivered{0};
  std::vector<JoinHandle<void>> receivers;
  for (int r = 0; r < kReceivers; ++r) {
    auto rx = r == 0 ? std::move(first) : tx.subscribe();
    receivers.push_back(
        rt.spawn([&delivered, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          for (;;) {
            auto ev = co_await rx.recv();
            if (ev.index() == 2) co_return;
            delivered.fetch_add(1, std::memory_order_relaxed);
          }
        }));
  }
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(256, 7);
  long expected = 0;
  for (auto _ : state) {
    tx.send(payload);
    expected += kReceivers;
    while (delivered.load(std::memory_order_relaxed) < expected)
      std::this_thread::yield();
  }
  { auto gone = std::move(tx); }
  for (auto& h : receivers) {
    if (!rt.block_on(h.join()).ok()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kReceivers);
}
BENCHMARK(BM_BroadcastTo100Receivers)->Arg(1)->Arg(4)->UseRealTime();

// A producer task and a consumer task through a queue of 64, as between a peer's tasks.
void BM_QueueHandOff(benchmark::State& state) {
  constexpr int kBatch = 10000;
  Runtime rt(RuntimeOptions{.worker_threads = workers(state)});
  for (auto _ : state) {
    auto [tx, rx] = make_queue<int>(64);
    auto consumer = rt.spawn([rx = std::move(rx)]() mutable -> asio::awaitable<long> {
      long sum = 0;
      while (auto v = co_await rx.recv())
        sum += *v;
      co_return sum;
    });
    auto producer = rt.spawn([tx = std::move(tx)]() -> asio::awaitable<void> {
      for (int i = 0; i < kBatch; ++i)
        co_await tx.send(i);
    });
    if (!rt.block_on(producer.join()).ok()) std::abort();
    auto sum = rt.block_on(consumer.join());
    if (!sum.ok()) std::abort();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_QueueHandOff)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_RunBlockingRoundTrip(benchmark::State& state) {
  Runtime rt(RuntimeOptions{.worker_threads = workers(state)});
  run_loop(rt, [&]() -> asio::awaitable<void> {
    for (auto _ : state) {
      int v = co_await run_blocking([] { return 1; });
      benchmark::DoNotOptimize(v);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunBlockingRoundTrip)->Arg(1)->Arg(4)->UseRealTime();

void BM_SpawnAndJoin(benchmark::State& state) {
  Runtime rt(RuntimeOptions{.worker_threads = workers(state)});
  run_loop(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (auto _ : state) {
      auto h = spawn(ex, []() -> asio::awaitable<int> { co_return 1; });
      auto r = co_await h.join();
      benchmark::DoNotOptimize(r);
    }
  });
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SpawnAndJoin)->Arg(1)->Arg(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
