// The per-message costs on a room's hot path: wrapping an update for broadcast, reading a
// peer's frame, and applying a presence renewal.
#include <benchmark/benchmark.h>

#include <string>

#include "crdt/awareness.h"
#include "crdt/sync_message.h"

namespace {

// Builds each input before its timed loop, so that the loops measure mainly the encoding, reading
// or applying of messages. A byte filler supplies payloads of a chosen size to the encode and
// frame benchmarks. The presence benchmark instead fills a live awareness object with peers, then
// changes one of them on each pass.
crdt::Bytes some_bytes(size_t n) {
  crdt::Bytes bytes(n);
  for (size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<uint8_t>(i * 31);
  return bytes;
}

void BM_EncodeUpdateMessage(benchmark::State& state) {
  crdt::SyncMessage message = crdt::SyncUpdate{some_bytes(static_cast<size_t>(state.range(0)))};
  for (auto _ : state)
    benchmark::DoNotOptimize(crdt::encode_sync_message(message));
  // Counts payload bytes only, so what the message wrapping adds is left out of the rate.
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeUpdateMessage)->Arg(64)->Arg(4096);

void BM_ReadFrame(benchmark::State& state) {
  // What a peer sends on open: its step 1 and its presence, then a small edit.
  crdt::StateVector vector;
  for (crdt::ClientID c = 1; c <= 20; ++c)
    vector.set(c * 0x1234567, static_cast<crdt::Clock>(c * 100));
  crdt::AwarenessUpdate presence;
  presence.clients[42] = {7,
                          R"({"user":{"id":"a1","name":"Ann","color":"#f80"},"pointer":[120,40]})"};
  crdt::Bytes frame;
  crdt::write_sync_message(frame, crdt::SyncStep1{vector});
  crdt::write_sync_message(frame, crdt::AwarenessMessage{presence});
  crdt::write_sync_message(frame, crdt::SyncUpdate{some_bytes(40)});
  for (auto _ : state) {
    crdt::SyncFrameReader reader(frame);
    for (;;) {
      auto next = reader.next();
      // The result must be ok before the optional inside it is looked at; an empty optional ends
      // the walk over the frame.
      if (!next.ok() || !*next) break;
      benchmark::DoNotOptimize(**next);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frame.size()));
}
BENCHMARK(BM_ReadFrame);

void BM_ApplyPresenceRenewal(benchmark::State& state) {
  crdt::Awareness awareness(1);
  int heard = 0;
  crdt::Subscription sub =
      awareness.observe_update([&](crdt::Awareness&, const crdt::AwarenessChange&) { ++heard; });
  // Clients start at 100, so the renewed client is already present even when the argument is 1.
  for (crdt::ClientID c = 100; c < 100 + static_cast<crdt::ClientID>(state.range(0)); ++c) {
    crdt::AwarenessUpdate update;
    update.clients[c] = {1, "{}"};
    crdt::apply_awareness_update(awareness, update);
  }
  crdt::AwarenessUpdate renewal;
  renewal.clients[100] = {1, R"({"pointer":[1,2]})"};
  for (auto _ : state) {
    // Setup stored clock 1, so the first pass sends 2 and each later pass a clock newer than the
    // last.
    ++renewal.clients[100].clock;
    crdt::apply_awareness_update(awareness, renewal);
  }
  benchmark::DoNotOptimize(heard);
}
BENCHMARK(BM_ApplyPresenceRenewal)->Arg(1)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
