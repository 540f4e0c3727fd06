// Decoding and encoding of a document-sized v1 update: the shape a text board's snapshot has
// after long editing (one writer, runs of text with origins, deleted runs between them, and the
// delete set naming those).
#include <benchmark/benchmark.h>

#include <string>

#include "crdt/encoding.h"
#include "crdt/format.h"
#include "crdt/update.h"

namespace {

// Writes a synthetic one-client update by hand, field by field, which both benchmarks take as
// input. Blocks and deleted ranges grow in separate buffers during one pass, because the delete
// set comes after all the blocks and its range count is known only at the end. Decoding is timed
// from those bytes; encoding is timed from an update decoded once beforehand.
crdt::Bytes make_snapshot(int runs) {
  crdt::Bytes blocks;
  crdt::Bytes deletes;
  const crdt::ClientID client = 123456789;
  crdt::Clock clock = 0;
  int deleted = 0;
  for (int i = 0; i < runs; ++i) {
    const bool is_deleted = i % 3 == 2;
    // Lengths run from 1 to 23: runs 0, 1 and 2 get 1, 8 and 15, so they start at clocks 0, 1 and
    // 9.
    const uint32_t len = 1 + static_cast<uint32_t>(i * 7 % 23);
    uint8_t info = (is_deleted ? crdt::format::kContentDeleted : crdt::format::kContentString);
    // The first run has nothing before it, and clock - 1 would wrap at 0, so it names its root
    // parent instead of origins.
    if (i == 0) {
      blocks.push_back(info);
      crdt::put_var_uint(blocks, crdt::format::kParentByRootName);
      crdt::put_text(blocks, "text");
    } else {
      blocks.push_back(info | crdt::format::kInfoHasOrigin | crdt::format::kInfoHasRightOrigin);
      crdt::put_id(blocks, crdt::ID{client, clock - 1});
      crdt::put_id(blocks, crdt::ID{client, static_cast<crdt::Clock>(i * 13 % (clock + 1))});
    }
    if (is_deleted) {
      crdt::put_var_uint(blocks, len);
      // The range repeats the run's own clock and length; run 2 gives 9 and 15.
      crdt::put_var_uint(deletes, clock);
      crdt::put_var_uint(deletes, len);
      ++deleted;
    } else {
      // One ASCII letter repeated, so the byte count equals the length the clock advances by.
      crdt::put_text(blocks, std::string(len, static_cast<char>('a' + i % 26)));
    }
    clock += len;
  }
  crdt::Bytes out;
  crdt::put_var_uint(out, 1);
  // The block count must match the blocks appended below, one for each run.
  crdt::put_var_uint(out, static_cast<uint64_t>(runs));
  crdt::put_var_uint(out, client);
  crdt::put_var_uint(out, 0);
  out.insert(out.end(), blocks.begin(), blocks.end());
  crdt::put_var_uint(out, 1);
  crdt::put_var_uint(out, client);
  crdt::put_var_uint(out, static_cast<uint64_t>(deleted));
  out.insert(out.end(), deletes.begin(), deletes.end());
  return out;
}

void BM_DecodeUpdate(benchmark::State& state) {
  crdt::Bytes bytes = make_snapshot(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto update = crdt::decode_update_v1(bytes);
    if (!update.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(update);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeUpdate)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_EncodeUpdate(benchmark::State& state) {
  crdt::Bytes bytes = make_snapshot(static_cast<int>(state.range(0)));
  auto update = crdt::decode_update_v1(bytes);
  // The loop dereferences the result, so a failed decode has to leave before it.
  if (!update.ok()) {
    state.SkipWithError("decode failed");
    return;
  }
  for (auto _ : state) {
    crdt::Bytes out = crdt::encode_update_v1(*update);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeUpdate)->Arg(1000)->Arg(20000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
