// The text benchmark: replays a recorded editing trace into an empty text, one transaction per
// trace transaction, with an update observer attached (so every commit encodes its update), then
// writes the whole document as one update and loads it into a fresh document.
//
//   text_trace PATH.json.gz [--utf16] [--write-doc FILE] [--cpu-time]
//
// With --cpu-time every time is the process's processor time instead of wall time ("clock" says
// which), for figures that hold on a machine busy with other work.
//
// Prints one JSON line:
//   ok            the final text equals the trace's endContent (and the loaded copy equals it)
//   patches       patches replayed; txns the transactions
//   replay_ms     the replay, update encoding of every transaction included
//   update_bytes  the sum of every transaction's update
//   doc_bytes     the whole document as one update (encode_update_since of an empty state)
//   load_ms       decoding and applying that update into a fresh document
//   rss_kb        peak resident memory from the start of the replay to the end of the load
// Exits 1 when the text differs, 2 when the trace cannot be read. Positions are converted from
// code points into the document's unit (UTF-8 bytes, or UTF-16 units with --utf16) before the
// clock starts. --write-doc writes the whole document as one update into FILE (for doc_load).
#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench/editing_trace.h"
#include "bench/measure.h"
#include "bench/trace_args.h"
#include "crdt/apply_update.h"
#include "crdt/read_view.h"
#include "crdt/state_update.h"
#include "crdt/text_edit.h"
#include "crdt/transaction.h"
#include "crdt/update.h"

namespace {

std::string text_of(const crdt::Doc& doc) {
  crdt::ReadTransaction read = crdt::begin_read(doc);
  const crdt::SharedType* text = crdt::get_root(read.store(), "text");
  return text == nullptr ? std::string() : crdt::text_to_string(read, *text);
}

}  // namespace

int main(int argc, char** argv) {
  std::string doc_path;
  const trace_args::Args args =
      trace_args::read(argc, argv, [&](const std::string& option, const char* value) {
        if (option != "--write-doc") return false;
        doc_path = value;
        return true;
      });
  const crdt::OffsetKind unit = args.unit;
  if (args.path.empty()) {
    std::fprintf(stderr,
                 "usage: text_trace PATH.json.gz [--utf16] [--write-doc FILE] [--cpu-time]\n");
    return 2;
  }
  std::optional<editing_trace::Trace> trace = trace_args::load(args.path);
  if (!trace) return 2;
  editing_trace::convert_positions(*trace, unit);
  malloc_trim(0);
  const bool peak_reset = measure::reset_peak_rss();

  crdt::DocOptions options = crdt::default_doc_options();
  options.client_id = 1;
  options.offset_kind = unit;
  crdt::Doc doc = crdt::doc_with_options(options);
  size_t update_bytes = 0;
  crdt::Subscription sub =
      std::move(crdt::observe_update_v1(doc, [&update_bytes](const crdt::Transaction&,
                                                             crdt::ByteView update) {
                  update_bytes += update.size();
                }).value());

  bool edits_ok = true;
  const double replay_start = measure::now_ms();
  {
    crdt::SharedType* text = nullptr;
    size_t patch = 0;
    for (const uint32_t end : trace->txn_ends) {
      crdt::Transaction txn = crdt::begin_transaction(doc);
      if (text == nullptr) {
        text = crdt::root_for_name(txn.store(), "text", crdt::TypeRef::Text);
        if (!trace->start_content.empty()) {
          edits_ok = edits_ok && crdt::text_insert(txn, *text, 0, trace->start_content).ok();
        }
      }
      for (; patch < end; ++patch) {
        const editing_trace::Patch& p = trace->patches[patch];
        if (p.del > 0) edits_ok = edits_ok && crdt::text_delete(txn, *text, p.pos, p.del).ok();
        if (p.text_len > 0) {
          edits_ok = edits_ok && crdt::text_insert(txn, *text, p.pos, trace->text_of(p)).ok();
        }
      }
    }
  }
  const double replay_ms = measure::ms_since(replay_start);
  const bool replay_ok = edits_ok && text_of(doc) == trace->end_content;

  crdt::Bytes state;
  {
    crdt::ReadTransaction read = crdt::begin_read(doc);
    state = crdt::encode_update_since(read.store(), crdt::StateVector()).value();
  }

  const double load_start = measure::now_ms();
  crdt::Doc copy = crdt::doc_with_options(options);
  bool load_ok = false;
  {
    auto update = crdt::decode_update_v1(state);
    if (update.ok()) {
      crdt::Transaction txn = crdt::begin_transaction(copy);
      load_ok = crdt::apply_update(txn, std::move(update).value()).ok();
    }
  }
  const double load_ms = measure::ms_since(load_start);
  load_ok = load_ok && text_of(copy) == trace->end_content;
  const long rss_kb = measure::peak_rss_kb();

  if (!doc_path.empty()) {
    std::ofstream out(doc_path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(state.data()),
              static_cast<std::streamsize>(state.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", doc_path.c_str());
      return 2;
    }
  }
  const bool ok = replay_ok && load_ok;
  std::printf(
      "{\"ok\":%s,\"clock\":\"%s\",\"patches\":%zu,\"txns\":%zu,\"replay_ms\":%.1f,\"update_"
      "bytes\":%zu,"
      "\"doc_bytes\":%zu,\"load_ms\":%.2f,\"rss_kb\":%ld,\"rss_from_replay\":%s}\n",
      ok ? "true" : "false", measure::clock_name(), trace->patches.size(), trace->txn_ends.size(),
      replay_ms, update_bytes, state.size(), load_ms, rss_kb, peak_reset ? "true" : "false");
  return ok ? 0 : 1;
}
