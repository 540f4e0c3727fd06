// The concurrent text benchmark: replays a recorded editing trace with one document per writer
// (bench/concurrent_replay.h: each writer's document receives what a transaction builds on, then
// the transaction is typed), then takes every transaction's update into fresh documents.
//
//   concurrent_trace PATH.json.gz [--repeat K] [--shuffle SEED] [--utf16] [--cpu-time]
//
// With --cpu-time every time is the process's processor time instead of wall time ("clock" says
// which), for figures that hold on a machine busy with other work.
//
// Prints one JSON line:
//   ok                every text below equals the trace's endContent (K times over with --repeat)
//   txns, patches     of the trace once; writers its writers; repeat K
//   replay_ms         the replay: typing every transaction and delivering what each builds on,
//                     every commit encoding its update
//   single_ms         the same text typed by one writer in one document: the trace's changes in
//                     trace order, each at the place the merged text gives it, one transaction
//                     each, every commit encoding its update (the baseline of replay_ms)
//   merge_ms          every transaction's update applied to a fresh document in trace order, one
//                     transaction each (a room loading its stored updates)
//   shuffled_ms       the same in an order shuffled with SEED (default 1): most updates arrive
//                     before what they build on and wait
//   merge_updates_ms  merge_updates of every transaction's update (decoded beforehand) into one
//   update_bytes      the sum of every transaction's update
//   doc_bytes         the merged document's whole state as one update
//   load_ms           decoding and applying that update into a fresh document
//   rss_kb            peak resident memory from the replay to the end
// Exits 1 when a text differs or an edit or update fails, 2 when the trace cannot be read.
// Positions are converted into the document's unit before the clock starts.
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "bench/concurrent_replay.h"
#include "bench/editing_trace.h"
#include "bench/measure.h"
#include "bench/trace_args.h"
#include "crdt/events.h"
#include "crdt/merge_updates.h"
#include "crdt/state_update.h"
#include "tests/crdt/support/rng.h"

namespace {

// The trace's changes as one writer would type them into one document: each transaction's
// patches at the places the text merged in trace order gives them (read off the events of a
// document that takes the first repetition's updates in trace order).
std::vector<editing_trace::Patch> linear_patches(const concurrent_replay::Replay& replay,
                                                 size_t txns, crdt::OffsetKind unit,
                                                 std::vector<uint32_t>* txn_ends,
                                                 std::string* texts) {
  std::vector<editing_trace::Patch> patches;
  crdt::DocOptions options = crdt::default_doc_options();
  options.offset_kind = unit;
  crdt::Doc doc = crdt::doc_with_options(options);
  crdt::Subscription sub;
  {
    crdt::Transaction txn = crdt::begin_transaction(doc);
    crdt::SharedType& text = *crdt::root_for_name(txn.store(), "text", crdt::TypeRef::Text);
    sub = crdt::observe(txn, text, [&](const crdt::Transaction&, const crdt::TypeEvent& event) {
      uint32_t at = 0;
      for (const crdt::Delta& d : crdt::event_delta(event)) {
        switch (d.kind) {
          case crdt::Delta::Kind::Retain:
            at += d.len;
            break;
          case crdt::Delta::Kind::Delete:
            patches.push_back(editing_trace::Patch{at, d.len, 0, 0});
            break;
          case crdt::Delta::Kind::Insert:
            patches.push_back(editing_trace::Patch{at, 0, static_cast<uint32_t>(texts->size()),
                                                   static_cast<uint32_t>(d.text.size())});
            *texts += d.text;
            at += d.len;
            break;
        }
      }
    });
  }
  for (size_t g = 0; g < txns; ++g) {
    if (!replay.updates[g].empty()) {
      auto update = crdt::decode_update_v1(replay.updates[g]);
      if (update.ok()) {
        crdt::Transaction txn = crdt::begin_transaction(doc);
        (void)crdt::apply_update(txn, std::move(update).value());
      }
    }
    txn_ends->push_back(static_cast<uint32_t>(patches.size()));
  }
  return patches;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t repeat = 1;
  uint64_t seed = 1;
  const trace_args::Args args =
      trace_args::read(argc, argv, [&](const std::string& option, const char* value) {
        if (option == "--repeat") {
          repeat = static_cast<uint32_t>(std::max(1L, std::strtol(value, nullptr, 10)));
        } else if (option == "--shuffle") {
          seed = std::strtoull(value, nullptr, 10);
        } else {
          return false;
        }
        return true;
      });
  const crdt::OffsetKind unit = args.unit;
  if (args.path.empty()) {
    std::fprintf(stderr,
                 "usage: concurrent_trace PATH.json.gz [--repeat K] [--shuffle SEED] [--utf16] "
                 "[--cpu-time]\n");
    return 2;
  }
  std::optional<editing_trace::Trace> trace = trace_args::load(args.path);
  if (!trace) return 2;
  std::string error = concurrent_replay::to_units(*trace, unit);
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const std::string expected = concurrent_replay::repeated(trace->end_content, repeat);
  const size_t txns = trace->txn_ends.size();
  malloc_trim(0);
  const bool peak_reset = measure::reset_peak_rss();
  bool ok = true;
  auto check = [&](const crdt::Doc& doc, const char* what) {
    if (concurrent_replay::text_of(doc) == expected) return;
    if (error.empty()) error = std::string(what) + " does not end with the recorded text";
    ok = false;
  };

  double start = measure::now_ms();
  concurrent_replay::Replay replay =
      concurrent_replay::replay(*trace, concurrent_replay::Options{unit, repeat});
  const double replay_ms = measure::ms_since(start);
  if (!replay.error.empty()) {
    error = replay.error;
    ok = false;
  }
  for (const crdt::Doc& doc : replay.writers)
    check(doc, "a writer's document");
  size_t update_bytes = 0;
  for (const crdt::Bytes& u : replay.updates)
    update_bytes += u.size();

  // One writer: the linear form of the first repetition, repeated.
  editing_trace::Trace linear;
  linear.patches = linear_patches(replay, txns, unit, &linear.txn_ends, &linear.texts);
  linear.end_content = trace->end_content;
  start = measure::now_ms();
  concurrent_replay::Replay single =
      concurrent_replay::replay(linear, concurrent_replay::Options{unit, repeat});
  const double single_ms = measure::ms_since(start);
  if (!single.error.empty() && error.empty()) error = "one writer: " + single.error;
  ok = ok && single.error.empty();
  check(single.writers.front(), "the one writer's document");
  single = concurrent_replay::Replay();

  std::vector<size_t> order(replay.updates.size());
  std::iota(order.begin(), order.end(), size_t{0});
  start = measure::now_ms();
  crdt::Doc merged = concurrent_replay::apply_in_order(replay.updates, order, unit, &error);
  const double merge_ms = measure::ms_since(start);
  check(merged, "the document merged in trace order");

  crdt::testkit::Rng rng(seed);
  rng.shuffle(order);
  start = measure::now_ms();
  {
    crdt::Doc shuffled = concurrent_replay::apply_in_order(replay.updates, order, unit, &error);
    const double shuffled_ms = measure::ms_since(start);
    check(shuffled, "the document merged in shuffled order");

    std::vector<crdt::Update> decoded;
    decoded.reserve(replay.updates.size());
    for (const crdt::Bytes& u : replay.updates) {
      if (!u.empty()) decoded.push_back(crdt::decode_update_v1(u).value());
    }
    start = measure::now_ms();
    crdt::Update all = crdt::merge_updates(std::move(decoded));
    const double merge_updates_ms = measure::ms_since(start);
    {
      crdt::DocOptions options = crdt::default_doc_options();
      options.offset_kind = unit;
      crdt::Doc doc = crdt::doc_with_options(options);
      {
        crdt::Transaction txn = crdt::begin_transaction(doc);
        ok = crdt::apply_update(txn, std::move(all)).ok() && ok;
      }
      check(doc, "the document of the merged updates");
    }

    crdt::Bytes state;
    {
      crdt::ReadTransaction read = crdt::begin_read(merged);
      state = crdt::encode_update_since(read.store(), crdt::StateVector()).value();
    }
    start = measure::now_ms();
    crdt::DocOptions options = crdt::default_doc_options();
    options.offset_kind = unit;
    crdt::Doc loaded = crdt::doc_with_options(options);
    {
      auto update = crdt::decode_update_v1(state);
      crdt::Transaction txn = crdt::begin_transaction(loaded);
      ok = update.ok() && crdt::apply_update(txn, std::move(update).value()).ok() && ok;
    }
    const double load_ms = measure::ms_since(start);
    check(loaded, "the loaded document");
    const long rss_kb = measure::peak_rss_kb();

    std::printf(
        "{\"ok\":%s,\"clock\":\"%s\",\"txns\":%zu,\"patches\":%zu,\"writers\":%zu,\"repeat\":%u,"
        "\"replay_ms\":%.1f,\"single_ms\":%.1f,\"merge_ms\":%.1f,\"shuffled_ms\":%.1f,"
        "\"merge_updates_ms\":%.1f,\"update_bytes\":%zu,\"doc_bytes\":%zu,\"load_ms\":%.2f,"
        "\"rss_kb\":%ld,\"rss_from_replay\":%s}\n",
        ok ? "true" : "false", measure::clock_name(), txns, trace->patches.size(),
        replay.writers.size(), repeat, replay_ms, single_ms, merge_ms, shuffled_ms,
        merge_updates_ms, update_bytes, state.size(), load_ms, rss_kb,
        peak_reset ? "true" : "false");
  }
  if (!ok) std::fprintf(stderr, "%s\n", error.c_str());
  return ok ? 0 : 1;
}
