#include "crdt/merge_updates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/crdt/support/block_shape.h"
#include "tests/crdt/support/merge_reference.h"
#include "tests/crdt/support/rng.h"
#include "tests/crdt/support/update_builder.h"

namespace crdt {
namespace {

using namespace testkit;

constexpr ClientID kA = 4;
constexpr ClientID kB = 200;

std::vector<Shape> shape(const Update& u, ClientID client) {
  auto it = u.blocks.find(client);
  return it == u.blocks.end() ? std::vector<Shape>() : block_shapes(it->second);
}

Update merged(std::vector<const UpdateBuilder*> builders) {
  std::vector<Update> updates;
  for (const UpdateBuilder* b : builders)
    updates.push_back(b->decode());
  Update out = merge_updates(std::move(updates));
  expect_stable_round_trip(out);
  return out;
}

constexpr BlockKind kItem = BlockKind::Item;
constexpr BlockKind kGc = BlockKind::Gc;
constexpr BlockKind kSkip = BlockKind::Skip;

TEST(MergeUpdates, WithoutBlocksOnlyTheDeleteSetsAreUnited) {
  EXPECT_TRUE(merge_updates({}).empty());
  UpdateBuilder a, b;
  a.deleted(kA, 4, 2).deleted(kB, 0, 1);
  b.deleted(kA, 0, 1).deleted(kA, 1, 3);  // touching ranges, as read
  Update out = merged({&a, &b});
  EXPECT_TRUE(out.blocks.empty());
  EXPECT_EQ(out.delete_set, (DeleteSet{{kA, ClockRanges{{0, 6}}}, {kB, ClockRanges{{0, 1}}}}));
}

TEST(MergeUpdates, ClockRangesComeOutOnceInOrderWithSkipsOverGaps) {
  UpdateBuilder text_0_5, text_8_10, gc_0_5, gc_3_9, copy;
  text_0_5.group(kA, 0).item({.root = "t", .content = text("abcde")});
  text_8_10.group(kA, 8).item({.origin = ID{kA, 7}, .content = text("ij")});
  gc_0_5.group(kA, 0).gc(5);
  gc_3_9.group(kA, 3).gc(6);
  copy.group(kB, 0).item({.root = "t", .content = text("xy")}).gc(2);
  copy.group(kA, 0).gc(1);

  struct Case {
    const char* name;
    std::vector<const UpdateBuilder*> inputs;
    std::vector<Shape> a, b;
  };
  const Case cases[] = {
      {"two copies of one update", {&copy, &copy}, {{kGc, 0, 1}}, {{kItem, 0, 2}, {kGc, 2, 2}}},
      {"a gap between two updates",
       {&text_8_10, &text_0_5},
       {{kItem, 0, 5}, {kSkip, 5, 3}, {kItem, 8, 2}},
       {}},
      {"overlapping GC ranges", {&gc_0_5, &gc_3_9}, {{kGc, 0, 9}}, {}},
      {"GC ranges given the other way round", {&gc_3_9, &gc_0_5}, {{kGc, 0, 9}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Update out = merged(c.inputs);
    EXPECT_EQ(shape(out, kA), c.a);
    EXPECT_EQ(shape(out, kB), c.b);
  }
}

TEST(MergeUpdates, AnOverlappingItemIsCutToItsNewPart) {
  UpdateBuilder first, second;
  first.group(kA, 0).item({.root = "t", .content = text("abcde")});
  second.group(kA, 3).item({.root = "t", .key = "k", .content = text("DEfgh")});
  Update out = merged({&first, &second});
  ASSERT_EQ(shape(out, kA), (std::vector<Shape>{{kItem, 0, 5}, {kItem, 5, 3}}));
  const ItemBlock& tail = *out.blocks.at(kA)[1].item();
  EXPECT_EQ(tail.content.text().view(), "fgh");
  EXPECT_EQ(tail.origin.value(), (ID{kA, 4}));
  // As its record reads: with an origin, no parent and no key (they come from the neighbour).
  EXPECT_TRUE(tail.parent.is_none());
  EXPECT_FALSE(tail.parent_sub.has_value());
}

TEST(MergeUpdates, SkipRangesOfTheInputsNeverReachTheOutput) {
  UpdateBuilder holed, filler;
  holed.group(kA, 0).item({.root = "t", .content = text("ab")}).skip(2).gc(2);
  filler.group(kA, 2).item({.origin = ID{kA, 1}, .content = text("cd")});
  Update out = merged({&holed, &filler});
  EXPECT_EQ(shape(out, kA), (std::vector<Shape>{{kItem, 0, 2}, {kItem, 2, 2}, {kGc, 4, 2}}));
}

// A GC range and an item at the same clock each go before the other: with few updates the one
// later in the list wins. (This is why the comparison never goes to a library sort.)
TEST(MergeUpdates, AGcRangeAndAnItemAtOneClockTieTowardsTheLaterUpdate) {
  UpdateBuilder gc, item;
  gc.group(kA, 0).gc(3);
  item.group(kA, 0).item({.root = "t", .content = text("abc")});
  EXPECT_EQ(shape(merged({&gc, &item}), kA), (std::vector<Shape>{{kItem, 0, 3}}));
  EXPECT_EQ(shape(merged({&item, &gc}), kA), (std::vector<Shape>{{kGc, 0, 3}}));
}

TEST(MergeUpdates, ManyUpdatesAreSortedStably) {
  // More updates than the insertion sort takes: every writer and clock still comes out once.
  std::vector<UpdateBuilder> builders(30);
  std::vector<const UpdateBuilder*> inputs;
  for (size_t i = 0; i < builders.size(); ++i) {
    const ClientID client = 100 + i % 7;
    builders[i].group(client, static_cast<Clock>(i / 7 * 2)).gc(3);
    inputs.push_back(&builders[i]);
  }
  Update out = merged(inputs);
  ASSERT_EQ(out.blocks.size(), 7u);
  for (const auto& entry : out.blocks) {
    SCOPED_TRACE(entry.first);
    const Clock last_start =
        static_cast<Clock>((builders.size() - 1 - (entry.first - 100)) / 7 * 2);
    EXPECT_EQ(shape(out, entry.first), (std::vector<Shape>{{kGc, 0, last_start + 3}}));
  }
}

// A random update over a few writers: per writer a run of items (some continuing the writer,
// some naming other writers), GC and Skip ranges from a small clock, so that runs of different
// updates overlap, start together and nest; and a few deletions.
Bytes random_update(Rng& rng, bool with_gc) {
  UpdateBuilder u;
  for (ClientID client : {ClientID{3}, ClientID{9}, ClientID{200}}) {
    if (!rng.chance(60)) continue;
    auto& g = u.group(client, rng.below(12));
    for (uint32_t k = 1 + rng.below(4); k > 0; --k) {
      const uint32_t kind = rng.below(with_gc ? 6 : 5);
      const uint32_t len = 1 + rng.below(4);
      if (kind == 5) {
        g.gc(len);
      } else if (kind == 4 && k > 1) {
        g.skip(len);
      } else if (rng.chance(50) || g.next_clock() == 0) {
        g.item({.root = "t", .content = text(std::string(len, static_cast<char>('a' + kind)))});
      } else {
        g.item({.origin = ID{client, g.next_clock() - 1},
                .content = text(std::string(len, static_cast<char>('k' + kind)))});
      }
    }
  }
  for (uint32_t k = rng.below(3); k > 0; --k)
    u.deleted(rng.chance(50) ? 3 : 9, rng.below(20), 1 + rng.below(5));
  return u.bytes();
}

// Sets of updates that overlap every way (starting at one clock, inside each other, copies of
// one update, a GC range and an item over the same clocks), from one update to more than twenty:
// the merge writes exactly what the reference procedure writes.
TEST(MergeUpdates, WritesWhatTheReferenceProcedureWrites) {
  for (uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed);
    const size_t n = rng.chance(30) ? 21 + rng.below(30) : 1 + rng.below(6);
    std::vector<Bytes> inputs;
    for (size_t i = 0; i < n; ++i) {
      if (!inputs.empty() && rng.chance(20)) {
        inputs.push_back(rng.pick(inputs));  // a copy of one before
      } else {
        inputs.push_back(random_update(rng, seed % 4 != 0));
      }
    }
    std::vector<Update> ours;
    std::vector<Update> reference;
    for (const Bytes& bytes : inputs) {
      ours.push_back(decode_update_v1(bytes).value());
      reference.push_back(decode_update_v1(bytes).value());
    }
    EXPECT_EQ(encode_update_v1(merge_updates(std::move(ours))),
              encode_update_v1(reference_merge_updates(std::move(reference))));
  }
}

}  // namespace
}  // namespace crdt
