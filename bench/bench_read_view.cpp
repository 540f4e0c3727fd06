// What statistics and the export pay to read a board: the plain view of every record, the text
// form of a note, and a long sequence read one element at a time (which must stay linear: the
// cursor keeps its place inside a block).
#include <benchmark/benchmark.h>

#include <string>

#include "crdt/read_view.h"
#include "tests/crdt/support/store_builder.h"

namespace {

using namespace crdt;
using namespace crdt::testkit;

constexpr ClientID kWriter = 11;

// The transaction stays open while `fill` runs and ends when this function returns, so callers
// must begin their read on the returned document, after all the writes are in.
Doc filled(const std::function<void(Transaction&)>& fill) {
  Doc doc = new_doc();
  Transaction txn = begin_transaction(doc);
  fill(txn);
  return doc;
}

void BM_TextElementByElement(benchmark::State& state) {
  const auto runs = static_cast<int>(state.range(0));
  // Runs of 64 characters, as pasted text arrives, with a two-byte character in each.
  std::string run(62, 'a');
  // The two bytes are one character (é), so a run is 64 bytes but 63 elements: 62 + 1. The item
  // count below uses 63 for that reason.
  run += "\xC3\xA9";
  Doc doc = filled([&](Transaction& txn) {
    SharedType* text = root_for_name(txn.store(), "t", TypeRef::Text);
    for (int i = 0; i < runs; ++i)
      append_text(txn, text, kWriter, run);
  });
  ReadTransaction txn = begin_read(doc);
  // The name must match the one filled above, as the pointer is dereferenced unchecked. The
  // reference is used under `txn`, which stays open for the whole loop.
  const SharedType& text = *get_root(txn, "t");
  for (auto _ : state) {
    // A fresh cursor for each pass, since the last one has been read to its end.
    ArrayCursor cursor(text);
    while (auto element = array_next(cursor, txn))
      benchmark::DoNotOptimize(element);
  }
  state.SetItemsProcessed(state.iterations() * runs * 63);
}
// 16 runs give 1008 elements and 1024 give 64512. With linear reading the time per element stays
// about the same between the two.
BENCHMARK(BM_TextElementByElement)->Arg(16)->Arg(1024);

void BM_BoardRecordsToJson(benchmark::State& state) {
  const auto records = static_cast<int>(state.range(0));
  Doc doc = filled([&](Transaction& txn) {
    SharedType* objects = root_for_name(txn.store(), "objects", TypeRef::Map);
    for (int i = 0; i < records; ++i) {
      // The index as key keeps the records distinct, so a pass meets `records` entries, the number
      // reported as items. Each record holds nine values: type, seven numbers and heading.
      SharedType* record = append_type(txn, objects, kWriter, TypeRef::Map, std::to_string(i));
      append_values(txn, record, kWriter, {DocValue::string("text")}, "type");
      for (const char* key : {"x", "y", "width", "height", "rotation", "updatedAt", "createdAt"})
        append_values(txn, record, kWriter, {DocValue::number(i)}, key);
      append_values(txn, record, kWriter, {DocValue::string("A heading of some length")},
                    "heading");
    }
  });
  ReadTransaction txn = begin_read(doc);
  for (auto _ : state) {
    MapCursor cursor(*get_root(txn, "objects"));
    while (auto entry = map_entries_next(cursor, txn))
      benchmark::DoNotOptimize(value_to_json(txn, entry->value));
  }
  state.SetItemsProcessed(state.iterations() * records);
}
BENCHMARK(BM_BoardRecordsToJson)->Arg(100)->Arg(2000);

void BM_NoteToString(benchmark::State& state) {
  const auto paragraphs = static_cast<int>(state.range(0));
  Doc doc = filled([&](Transaction& txn) {
    SharedType* note = root_for_name(txn.store(), "note:n", TypeRef::XmlFragment);
    for (int i = 0; i < paragraphs; ++i) {
      SharedType* p = append_xml_element(txn, note, kWriter, "paragraph");
      SharedType* text = append_type(txn, p, kWriter, TypeRef::XmlText);
      append_text(txn, text, kWriter, "Plain words, then ");
      append_format(txn, text, kWriter, "bold", DocValue::boolean(true));
      append_text(txn, text, kWriter, "bold ones");
      // A null value ends the bold span, so only "bold ones" lies inside it. The order of these
      // appends decides what is bold.
      append_format(txn, text, kWriter, "bold", DocValue::null());
      append_text(txn, text, kWriter, " and the end of the line.");
    }
  });
  ReadTransaction txn = begin_read(doc);
  // Each pass turns the whole note into text again: at 2000 paragraphs, 6000 text pieces and 4000
  // format marks.
  for (auto _ : state)
    benchmark::DoNotOptimize(xml_fragment_to_string(txn, *get_root(txn, "note:n")));
  state.SetItemsProcessed(state.iterations() * paragraphs);
}
BENCHMARK(BM_NoteToString)->Arg(100)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
