// Concurrent editing traces replayed the way the concurrent text benchmark replays them
// (bench/concurrent_replay.h): one document per writer, each receiving what a transaction builds
// on before its writer types it. Every writer ends with the recorded text, in both offset units
// and repeated; every transaction's update, applied to a fresh document in trace order or in a
// shuffled order (most of it then waits for what it builds on), or merged into one update first,
// gives that text too.
//
// The recorded trace sits next to the repository (../shared/data/editing-traces) or where
// PAVLET_TRACES_DIR says; without it that test is skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "bench/concurrent_replay.h"
#include "bench/editing_trace.h"
#include "crdt/merge_updates.h"
#include "tests/crdt/support/doc_view.h"
#include "tests/crdt/support/rng.h"
#include "tests/crdt/support/traces_dir.h"

namespace crdt {
namespace {

using namespace testkit;

const char* unit_name(OffsetKind unit) {
  return unit == OffsetKind::Bytes ? "bytes" : "utf16";
}

// Replays the trace `repeat` times in `unit` and checks every way of taking in its updates.
void expect_replay_ends_with_its_text(editing_trace::Trace trace, OffsetKind unit,
                                      uint32_t repeat) {
  ASSERT_EQ(concurrent_replay::to_units(trace, unit), "");
  const std::string expected = concurrent_replay::repeated(trace.end_content, repeat);
  concurrent_replay::Replay replay =
      concurrent_replay::replay(trace, concurrent_replay::Options{unit, repeat});
  ASSERT_EQ(replay.error, "");
  for (const Doc& writer : replay.writers)
    EXPECT_EQ(concurrent_replay::text_of(writer), expected);

  std::vector<size_t> order(replay.updates.size());
  std::iota(order.begin(), order.end(), size_t{0});
  Rng rng(7);
  for (const char* how : {"in trace order", "shuffled"}) {
    SCOPED_TRACE(how);
    std::string error;
    Doc doc = concurrent_replay::apply_in_order(replay.updates, order, unit, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(concurrent_replay::text_of(doc), expected);
    EXPECT_FALSE(has_pending(doc));
    rng.shuffle(order);
  }

  std::vector<Update> updates;
  for (const Bytes& u : replay.updates) {
    if (!u.empty()) updates.push_back(decode_update_v1(u).value());
  }
  const Bytes merged = encode_update_v1(merge_updates(std::move(updates)));
  std::string error;
  Doc doc = concurrent_replay::apply_in_order({merged}, {0}, unit, &error);
  EXPECT_EQ(error, "");
  EXPECT_EQ(concurrent_replay::text_of(doc), expected);
}

TEST(ConcurrentTrace, RecordedTraceEndsWithItsTextOnEveryWriterAndEveryMerge) {
  const std::filesystem::path dir = traces_dir();
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << "no editing traces at " << dir;
  std::string error;
  std::optional<std::string> json =
      editing_trace::read_gzip_file((dir / "clownschool.json.gz").string(), &error);
  ASSERT_TRUE(json) << error;
  const std::optional<editing_trace::Trace> trace = editing_trace::parse_trace(*json);
  ASSERT_TRUE(trace);
  ASSERT_TRUE(trace->concurrent());
  EXPECT_EQ(trace->num_agents, 3u);
  for (OffsetKind unit : {OffsetKind::Bytes, OffsetKind::Utf16}) {
    SCOPED_TRACE(unit_name(unit));
    expect_replay_ends_with_its_text(*trace, unit, 2);
  }
}

// Two writers on text outside ASCII (two-byte, three-byte and four-byte characters): positions
// count code points and must be turned into each unit against the writer's own text, which holds
// the other writer's concurrent change only once it has received it.
TEST(ConcurrentTrace, CodePointPositionsBecomeTheUnitsOfEachWritersText) {
  const std::string json = R"({"kind":"concurrent","endContent":"hello world \u20ac\ud83d\ude00!",
    "txns":[
      {"agent":0,"parents":[],"patches":[[0,0,"h\u00e9llo"]]},
      {"agent":1,"parents":[0],"patches":[[5,0," w\u00f6rld \u20ac\ud83d\ude00"]]},
      {"agent":0,"parents":[0],"patches":[[1,1,"e"]]},
      {"agent":1,"parents":[1,2],"patches":[[14,0,"!"]]},
      {"agent":0,"parents":[3],"patches":[[6,5,"world"]]}]})";
  const std::optional<editing_trace::Trace> trace = editing_trace::parse_trace(json);
  ASSERT_TRUE(trace);
  ASSERT_TRUE(trace->concurrent());
  for (OffsetKind unit : {OffsetKind::Bytes, OffsetKind::Utf16}) {
    for (uint32_t repeat : {1u, 3u}) {
      SCOPED_TRACE(std::string(unit_name(unit)) + " x" + std::to_string(repeat));
      expect_replay_ends_with_its_text(*trace, unit, repeat);
    }
  }
}

}  // namespace
}  // namespace crdt
