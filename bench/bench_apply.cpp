// Applying updates and writing a document's state: a large history of many writers typing into
// one text (each run continuing some earlier run of anybody, some runs deleted again), delivered
// whole, or in pieces that arrive out of order so that most of it waits as pending content first;
// the whole state of the resulting document; and a stream of one-character transactions, each
// committed with its v1 update handed to an observer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crdt/apply_update.h"
#include "crdt/encoding.h"
#include "crdt/format.h"
#include "crdt/state_update.h"
#include "crdt/transaction.h"
#include "crdt/update.h"
#include "crdt/value.h"
#include "tests/crdt/support/rng.h"

namespace {

using crdt::testkit::Rng;

struct Run {
  crdt::ClientID client;
  crdt::Clock clock;
  uint32_t len;
  bool has_origin;
  crdt::ID origin;
  bool has_right;
  crdt::ID right;
  std::string text;
  bool deleted;
};

// `blocks` runs of text by `writers` writers, in the order they were written. Each run continues
// one of the last hundred runs (so many writers type at the same places), half of them before
// another recent run; one in eight is deleted again.
std::vector<Run> make_history(size_t blocks, size_t writers, uint64_t seed) {
  Rng rng(seed);
  std::vector<crdt::Clock> next(writers, 0);
  std::vector<Run> runs;
  runs.reserve(blocks);
  for (size_t i = 0; i < blocks; ++i) {
    const size_t w = rng.below(writers);
    Run run{1000 + w * 7919,
            next[w],
            static_cast<uint32_t>(1 + rng.below(8)),
            false,
            {},
            false,
            {},
            {},
            rng.below(8) == 0};
    run.text.assign(run.len, static_cast<char>('a' + rng.below(26)));
    if (!runs.empty()) {
      const Run& left = runs[runs.size() - 1 - rng.below(std::min<size_t>(runs.size(), 100))];
      run.has_origin = true;
      run.origin = crdt::ID{left.client, left.clock + left.len - 1};
      if (rng.below(2) == 0) {
        const Run& right = runs[runs.size() - 1 - rng.below(std::min<size_t>(runs.size(), 100))];
        if (&right != &left) {
          run.has_right = true;
          run.right = crdt::ID{right.client, right.clock};
        }
      }
    }
    next[w] += run.len;
    runs.push_back(std::move(run));
  }
  return runs;
}

// One v1 update holding the given runs (in clock order per writer) and the deletions among them.
crdt::Bytes encode_runs(const std::vector<const Run*>& runs) {
  std::vector<std::pair<crdt::ClientID, std::vector<const Run*>>> groups;
  for (const Run* r : runs) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [r](const auto& g) { return g.first == r->client; });
    if (it == groups.end()) {
      groups.emplace_back(r->client, std::vector<const Run*>());
      it = groups.end() - 1;
    }
    it->second.push_back(r);
  }
  crdt::Bytes body;
  size_t group_count = 0;
  for (auto& [client, list] : groups) {
    std::sort(list.begin(), list.end(),
              [](const Run* a, const Run* b) { return a->clock < b->clock; });
    // A writer's runs in one update are contiguous; a gap starts a group of its own.
    size_t start = 0;
    while (start < list.size()) {
      size_t end = start + 1;
      while (end < list.size() && list[end]->clock == list[end - 1]->clock + list[end - 1]->len)
        ++end;
      ++group_count;
      crdt::Bytes& out = body;
      crdt::put_var_uint(out, end - start);
      crdt::put_var_uint(out, client);
      crdt::put_var_uint(out, list[start]->clock);
      for (size_t k = start; k < end; ++k) {
        const Run& r = *list[k];
        uint8_t info = crdt::format::kContentString;
        if (r.has_origin) info |= crdt::format::kInfoHasOrigin;
        if (r.has_right) info |= crdt::format::kInfoHasRightOrigin;
        out.push_back(info);
        if (r.has_origin) crdt::put_id(out, r.origin);
        if (r.has_right) crdt::put_id(out, r.right);
        if (!r.has_origin && !r.has_right) {
          crdt::put_var_uint(out, crdt::format::kParentByRootName);
          crdt::put_text(out, "text");
        }
        crdt::put_text(out, r.text);
      }
      start = end;
    }
  }
  std::vector<const Run*> deleted;
  for (const Run* r : runs) {
    if (r->deleted) deleted.push_back(r);
  }
  std::sort(deleted.begin(), deleted.end(), [](const Run* a, const Run* b) {
    return a->client != b->client ? a->client < b->client : a->clock < b->clock;
  });
  crdt::Bytes ds;
  size_t clients = 0;
  for (size_t i = 0; i < deleted.size();) {
    size_t j = i;
    while (j < deleted.size() && deleted[j]->client == deleted[i]->client)
      ++j;
    crdt::put_var_uint(ds, deleted[i]->client);
    crdt::put_var_uint(ds, j - i);
    for (size_t k = i; k < j; ++k) {
      crdt::put_var_uint(ds, deleted[k]->clock);
      crdt::put_var_uint(ds, deleted[k]->len);
    }
    ++clients;
    i = j;
  }
  crdt::Bytes out;
  crdt::put_var_uint(out, group_count);
  out.insert(out.end(), body.begin(), body.end());
  crdt::put_var_uint(out, clients);
  out.insert(out.end(), ds.begin(), ds.end());
  return out;
}

std::vector<crdt::Bytes> pieces_of(const std::vector<Run>& runs, size_t pieces) {
  std::vector<crdt::Bytes> out;
  const size_t per = (runs.size() + pieces - 1) / pieces;
  for (size_t start = 0; start < runs.size(); start += per) {
    std::vector<const Run*> part;
    for (size_t i = start; i < std::min(runs.size(), start + per); ++i)
      part.push_back(&runs[i]);
    out.push_back(encode_runs(part));
  }
  return out;
}

void apply_all(const crdt::Doc& doc, const std::vector<crdt::Bytes>& updates,
               benchmark::State& state) {
  for (const crdt::Bytes& bytes : updates) {
    auto update = crdt::decode_update_v1(bytes);
    if (!update.ok()) {
      state.SkipWithError("decode failed");
      return;
    }
    crdt::Transaction txn = crdt::begin_transaction(doc);
    if (!crdt::apply_update(txn, std::move(update).value()).ok()) state.SkipWithError("apply");
  }
}

// Arg 0: blocks; arg 1: pieces the history comes in (1: one update); arg 2: 1 when the pieces
// arrive newest first, so that nearly everything waits until the oldest piece comes.
void BM_DecodeApply(benchmark::State& state) {
  const auto runs = make_history(static_cast<size_t>(state.range(0)), 64, 42);
  std::vector<crdt::Bytes> updates = pieces_of(runs, static_cast<size_t>(state.range(1)));
  if (state.range(2) == 1) std::reverse(updates.begin(), updates.end());
  size_t bytes = 0;
  for (const auto& u : updates)
    bytes += u.size();
  for (auto _ : state) {
    crdt::Doc doc = crdt::new_doc();
    apply_all(doc, updates, state);
    state.PauseTiming();
    {
      crdt::ReadTransaction read = crdt::begin_read(doc);
      if (read.store().pending_update || read.store().pending_delete_set) {
        state.SkipWithError("content left pending");
      }
    }
    doc = crdt::Doc();  // freeing the document is not what is measured
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DecodeApply)
    ->Args({100000, 1, 0})
    ->Args({100000, 20, 0})
    ->Args({100000, 20, 1})
    ->Args({200000, 20, 1})
    ->Unit(benchmark::kMillisecond);

void BM_EncodeStateOfALargeDocument(benchmark::State& state) {
  const auto runs = make_history(static_cast<size_t>(state.range(0)), 64, 42);
  crdt::Doc doc = crdt::new_doc();
  apply_all(doc, pieces_of(runs, 1), state);
  size_t bytes = 0;
  for (auto _ : state) {
    crdt::ReadTransaction read = crdt::begin_read(doc);
    crdt::Bytes out = crdt::encode_update_since(read.store(), crdt::StateVector()).value();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["update_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeStateOfALargeDocument)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

// One character per transaction at the end of a text, each update decoded and applied, the
// commit merging it into the run before it and handing its v1 update to an observer.
void BM_OneCharacterTransactions(benchmark::State& state) {
  const crdt::ClientID client = 4242;
  const int64_t n = state.range(0);
  std::vector<crdt::Bytes> updates;
  updates.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    crdt::Bytes u;
    crdt::put_var_uint(u, 1);
    crdt::put_var_uint(u, 1);
    crdt::put_var_uint(u, client);
    crdt::put_var_uint(u, static_cast<uint64_t>(i));
    if (i == 0) {
      u.push_back(crdt::format::kContentString);
      crdt::put_var_uint(u, crdt::format::kParentByRootName);
      crdt::put_text(u, "text");
    } else {
      u.push_back(crdt::format::kContentString | crdt::format::kInfoHasOrigin);
      crdt::put_id(u, crdt::ID{client, static_cast<crdt::Clock>(i - 1)});
    }
    crdt::put_text(u, std::string(1, static_cast<char>('a' + i % 26)));
    crdt::put_var_uint(u, 0);
    updates.push_back(std::move(u));
  }
  size_t sent = 0;
  for (auto _ : state) {
    crdt::Doc doc = crdt::new_doc();
    crdt::Subscription sub =
        std::move(crdt::observe_update_v1(doc, [&sent](const crdt::Transaction&, crdt::ByteView u) {
                    sent += u.size();
                  }).value());
    for (const crdt::Bytes& bytes : updates) {
      auto update = crdt::decode_update_v1(bytes);
      crdt::Transaction txn = crdt::begin_transaction(doc);
      (void)crdt::apply_update(txn, std::move(update).value());
    }
    state.PauseTiming();
    doc = crdt::Doc();
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(sent);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_OneCharacterTransactions)->Arg(100000)->Unit(benchmark::kMillisecond);

// One map key written `n` times with nothing to place the values after (no origin, no right
// origin), as only a hostile peer writes: arg 1 says by whom and how. 0: one writer, one update
// (its values come in clock order); 1: a writer per value, one update; 2: a writer per value, one
// update each, lowest writer first (each value then goes after every one before it).
std::vector<crdt::Bytes> values_without_origins(int64_t n, int64_t shape) {
  std::vector<crdt::Bytes> out;
  crdt::Bytes body;
  size_t groups = 0;
  auto value = [](crdt::Bytes& to, int64_t i) {
    to.push_back(crdt::format::kContentAny | crdt::format::kInfoHasParentSub);
    crdt::put_var_uint(to, crdt::format::kParentByRootName);
    crdt::put_text(to, "m");
    crdt::put_text(to, "k");
    crdt::put_var_uint(to, 1);
    crdt::write_value(to, crdt::DocValue::number(static_cast<double>(i)));
  };
  auto finish = [&]() {
    crdt::Bytes u;
    crdt::put_var_uint(u, groups);
    u.insert(u.end(), body.begin(), body.end());
    crdt::put_var_uint(u, 0);
    out.push_back(std::move(u));
    body.clear();
    groups = 0;
  };
  if (shape == 0) {
    crdt::put_var_uint(body, static_cast<uint64_t>(n));
    crdt::put_var_uint(body, 77);
    crdt::put_var_uint(body, 0);
    for (int64_t i = 0; i < n; ++i)
      value(body, i);
    groups = 1;
    finish();
    return out;
  }
  for (int64_t i = 0; i < n; ++i) {
    crdt::put_var_uint(body, 1);
    crdt::put_var_uint(body, static_cast<uint64_t>(1000 + i));
    crdt::put_var_uint(body, 0);
    value(body, i);
    ++groups;
    if (shape == 2) finish();
  }
  if (groups > 0) finish();
  return out;
}

void BM_OneKeyWithoutOrigins(benchmark::State& state) {
  const std::vector<crdt::Bytes> updates = values_without_origins(state.range(0), state.range(1));
  for (auto _ : state) {
    crdt::Doc doc = crdt::new_doc();
    apply_all(doc, updates, state);
    state.PauseTiming();
    doc = crdt::Doc();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OneKeyWithoutOrigins)
    ->Args({80000, 0})
    ->Args({80000, 1})
    ->Args({80000, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
