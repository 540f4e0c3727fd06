// Costs of the board rooms: loading a room (its snapshot and 10^3 to 10^5 update keys) and the
// keystroke path (one small transaction, its commit, the broadcast, the RocksDB put).
//
//   BM_OpenRoom/N      open_room of a board with a snapshot and N update keys (directory,
//                      database open, read, replay), then close_room; per open
//   BM_LoadRoom/N      the load alone (reads and replay in one transaction) on an open database
//   BM_Keystroke       one typed character: awareness lock, transaction, apply, commit (the
//                      broadcast and the start of the write), message received; writes land in
//                      the background
//   BM_KeystrokeStored the same, waiting each time until the RocksDB put has landed
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_office.h"
#include "crdt/apply_update.h"
#include "crdt/encoding.h"
#include "crdt/format.h"
#include "crdt/state_update.h"
#include "crdt/transaction.h"
#include "crdt/update.h"
#include "src/board/board_server.h"
#include "src/board/room_registry.h"
#include "src/board/room_store.h"
#include "tests/support/text_update.h"

namespace {

namespace asio = boost::asio;
using namespace pavlet;
using bench::fill_board;
using bench::TempOffice;

void BM_OpenRoom(benchmark::State& state) {
  const int updates = static_cast<int>(state.range(0));
  TempOffice office;
  const RoomKey key = *RoomKey::board("bench");
  fill_board(office.path(), key, updates);
  rt::Runtime rt(rt::RuntimeOptions{.worker_threads = 4});
  BoardServer server;
  auto office_record = std::make_shared<const BoardOffice>(BoardOffice{office.path(), "o"});
  for (auto _ : state) {
    auto r = rt.block_on([&]() -> asio::awaitable<bool> {
      auto slot = co_await open_room(key, server.registry, office_record,
                                     server.persistence_degraded, false);
      if (!slot.ok()) co_return false;
      // Closing writes nothing, so every round loads the same stored state.
      auto closure = co_await close_room(server.registry, "bench");
      co_return true;
    });
    if (!r.ok() || !*r) state.SkipWithError("open_room failed");
  }
  state.SetItemsProcessed(state.iterations() * updates);
  state.counters["keys"] = updates;
}
BENCHMARK(BM_OpenRoom)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_LoadRoom(benchmark::State& state) {
  const int updates = static_cast<int>(state.range(0));
  TempOffice office;
  const RoomKey key = *RoomKey::board("bench");
  fill_board(office.path(), key, updates);
  auto db = open_room_db(room_db_dir(office.path(), key));
  if (!db.ok()) std::abort();
  for (auto _ : state) {
    LoadedRoom loaded = load_room(**db, key);
    if (loaded.partial) state.SkipWithError("partial load");
    benchmark::DoNotOptimize(loaded.doc);
  }
  state.SetItemsProcessed(state.iterations() * updates);
}
BENCHMARK(BM_LoadRoom)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void keystrokes(benchmark::State& state, bool wait_for_disk) {
  TempOffice office;
  rt::Runtime rt(rt::RuntimeOptions{.worker_threads = 4});
  BoardServer server;
  auto office_record = std::make_shared<const BoardOffice>(BoardOffice{office.path(), "o"});
  auto r = rt.block_on([&]() -> asio::awaitable<void> {
    auto opened = co_await open_room(*RoomKey::board("bench"), server.registry, office_record,
                                     server.persistence_degraded, true);
    if (!opened.ok()) std::abort();
    SharedSlot slot = *opened;
    std::shared_ptr<Room> room;
    std::shared_ptr<RoomBroadcast> broadcast;
    std::shared_ptr<AwarenessLock> awareness;
    {
      auto f = co_await slot->lock();
      room = f->room;
      broadcast = f->broadcast;
      awareness = f->awareness;
    }
    RoomReceiver peer = broadcast->sender.subscribe();
    crdt::Clock clock = 0;
    for (auto _ : state) {
      crdt::Bytes bytes = text_update(7, clock, "k");
      ++clock;
      {
        auto presence = co_await awareness->write();
        auto update = crdt::decode_update_v1(bytes);
        crdt::Transaction txn = crdt::begin_transaction(presence->doc);
        (void)crdt::apply_update(txn, std::move(update).value());
      }
      auto message = peer.try_recv();
      if (!message || message->index() != 0) state.SkipWithError("no broadcast");
      if (wait_for_disk) co_await room->writes.settled();
    }
    co_await room->writes.settled();  // after the timing loop: the writes still under way
  });
  if (!r.ok()) state.SkipWithError("task failed");
  state.SetItemsProcessed(state.iterations());
}

void BM_Keystroke(benchmark::State& state) {
  keystrokes(state, false);
}
BENCHMARK(BM_Keystroke)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_KeystrokeStored(benchmark::State& state) {
  keystrokes(state, true);
}
BENCHMARK(BM_KeystrokeStored)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
