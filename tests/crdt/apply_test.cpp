#include "crdt/apply_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crdt/internal/doc_store.h"
#include "crdt/transaction.h"
#include "tests/crdt/support/doc_view.h"
#include "tests/crdt/support/store_builder.h"
#include "tests/crdt/support/update_builder.h"

namespace crdt {
namespace {

using namespace testkit;

constexpr ClientID kLow = 5;
constexpr ClientID kHigh = 9;
constexpr ClientID kOther = 3;

Status<UpdateError> apply_to(const Doc& doc, const UpdateBuilder& u) {
  Transaction txn = begin_transaction(doc);
  return apply_update(txn, u.decode());
}

void apply_ok(const Doc& doc, const UpdateBuilder& u) {
  auto result = apply_to(doc, u);
  ASSERT_TRUE(result.ok()) << update_error_message(result.error());
}

std::string text_of(const Doc& doc, std::string_view root = "t") {
  ReadTransaction read = begin_read(doc);
  const SharedType* type = get_root(read.store(), root);
  return type == nullptr ? std::string() : live_text(type);
}

// "ac" by kOther at clocks 0..1: the position between a and c is (origin 3#0, right origin 3#1).
UpdateBuilder base_text() {
  UpdateBuilder u;
  u.group(kOther, 0).item({.root = "t", .content = text("ac")});
  return u;
}

UpdateBuilder insert_between(ClientID client, std::string_view s) {
  UpdateBuilder u;
  u.group(client, 0).item(
      {.origin = ID{kOther, 0}, .right_origin = ID{kOther, 1}, .content = text(s)});
  return u;
}

TEST(ApplyUpdate, ConcurrentInsertsAtOnePositionOrderTheLowerWriterFirst) {
  for (bool high_first : {false, true}) {
    SCOPED_TRACE(high_first ? "higher writer arrives first" : "lower writer arrives first");
    Doc doc = new_doc();
    apply_ok(doc, base_text());
    if (high_first) {
      apply_ok(doc, insert_between(kHigh, "H"));
      apply_ok(doc, insert_between(kLow, "L"));
    } else {
      apply_ok(doc, insert_between(kLow, "L"));
      apply_ok(doc, insert_between(kHigh, "H"));
    }
    EXPECT_EQ(text_of(doc), "aLHc");
  }
}

TEST(ApplyUpdate, ConcurrentValuesOfOneKeyLeaveTheHigherWritersValue) {
  UpdateBuilder first;
  first.group(kOther, 0).item({.root = "m", .key = "k", .content = any({DocValue::number(1)})});
  auto set_by = [](ClientID client, double value) {
    UpdateBuilder u;
    u.group(client, 0).item(
        {.origin = ID{kOther, 0}, .key = "k", .content = any({DocValue::number(value)})});
    return u;
  };
  for (bool high_first : {false, true}) {
    SCOPED_TRACE(high_first ? "higher writer arrives first" : "lower writer arrives first");
    Doc doc = new_doc();
    apply_ok(doc, first);
    apply_ok(doc, high_first ? set_by(kHigh, 9) : set_by(kLow, 5));
    apply_ok(doc, high_first ? set_by(kLow, 5) : set_by(kHigh, 9));
    EXPECT_EQ(view_of(doc, {{"m", View::Map}}),
              DocValue::map({{"m", DocValue::map({{"k", DocValue::number(9)}})}}));
    ReadTransaction read = begin_read(doc);
    const ItemBlock* low = read.store().blocks.find_item(ID{kLow, 0});
    ASSERT_NE(low, nullptr);
    EXPECT_TRUE(low->is_deleted());
    EXPECT_EQ(get_root(read.store(), "m")->entry("k")->id, (ID{kHigh, 0}));
  }
}

// The IDs of a key's chain, leftmost first.
std::vector<ID> chain_of(const Doc& doc, const char* map, const char* key) {
  ReadTransaction read = begin_read(doc);
  const SharedType* m = get_root(read.store(), map);
  std::vector<ID> ids;
  const ItemBlock* item = m == nullptr ? nullptr : m->entry(key);
  while (item != nullptr && item->left != nullptr)
    item = item->left;
  for (; item != nullptr; item = item->right)
    ids.push_back(item->id);
  return ids;
}

// Values of one key that name nothing to be placed after (as only a hostile peer writes them),
// more of them than a chain is walked before it is kept: the scan orders them by writer, lower
// first, and a writer's later values before its earlier ones, whatever the order in which writers
// arrive. Values that name an origin afterwards are placed by the scan as always.
TEST(ApplyUpdate, ValuesOfOneKeyWithoutOriginsAreOrderedByTheirWriters) {
  const std::vector<ClientID> writers = {40, 5, 17, 2, 9, 33};
  const uint32_t per_writer = 12;
  auto value = [](ClientID client, Clock clock) {
    UpdateBuilder u;
    u.group(client, clock)
        .item(
            {.root = "m", .key = "k", .content = any({DocValue::number(client * 100.0 + clock)})});
    return u;
  };
  std::vector<ID> expected;
  for (ClientID c : {2, 5, 9, 17, 33, 40}) {
    for (Clock k = per_writer; k-- > 0;)
      expected.push_back(ID{c, k});
  }
  // Writer 2 sets the key again, having seen its value (40's first, the rightmost).
  UpdateBuilder after;
  after.group(2, per_writer)
      .item({.origin = ID{40, 0}, .key = "k", .content = any({DocValue::number(1)})});

  std::vector<std::vector<ID>> chains;
  for (const char* order : {"one update", "writers as listed", "writers reversed", "interleaved"}) {
    SCOPED_TRACE(order);
    Doc doc = new_doc();
    if (std::string(order) == "one update") {
      UpdateBuilder all;
      for (ClientID c : writers) {
        auto& g = all.group(c, 0);
        for (Clock k = 0; k < per_writer; ++k)
          g.item({.root = "m", .key = "k", .content = any({DocValue::number(c * 100.0 + k)})});
      }
      apply_ok(doc, all);
    } else if (std::string(order) == "interleaved") {
      for (Clock k = 0; k < per_writer; ++k) {
        for (ClientID c : writers)
          apply_ok(doc, value(c, k));
      }
    } else {
      std::vector<ClientID> list = writers;
      if (std::string(order) == "writers reversed") std::reverse(list.begin(), list.end());
      for (ClientID c : list) {
        for (Clock k = 0; k < per_writer; ++k)
          apply_ok(doc, value(c, k));
      }
    }
    EXPECT_EQ(chain_of(doc, "m", "k"), expected);
    apply_ok(doc, after);
    apply_ok(doc, value(3, 0));
    chains.push_back(chain_of(doc, "m", "k"));
    EXPECT_EQ(chains.back(), chains.front());
    EXPECT_EQ(view_of(doc, {{"m", View::Map}}),
              DocValue::map({{"m", DocValue::map({{"k", DocValue::number(1)}})}}));
  }
}

TEST(ApplyUpdate, ASecondApplicationPlacesNothing) {
  Doc doc = new_doc();
  UpdateBuilder u = base_text();
  u.group(kLow, 0).item({.origin = ID{kOther, 1}, .content = text("de")});
  u.deleted(kOther, 1, 1);
  apply_ok(doc, u);
  const DocValue before = view_of(doc, {{"t", View::Text}});
  int updates = 0;
  Subscription sub =
      std::move(observe_update_v1(doc, [&](const Transaction&, ByteView) { ++updates; }).value());
  apply_ok(doc, u);
  EXPECT_EQ(updates, 0);  // nothing new: no block placed, no deletion made
  EXPECT_EQ(view_of(doc, {{"t", View::Text}}), before);
  EXPECT_EQ(text_of(doc), "ade");
}

TEST(ApplyUpdate, ContentWaitingForAnUnknownWriterIsKeptAndPlacedWhenItArrives) {
  Doc doc = new_doc();
  UpdateBuilder later;
  // kHigh continues text by kOther that this document has not seen; kLow writes elsewhere.
  later.group(kHigh, 0)
      .item({.origin = ID{kOther, 1}, .content = text("x")})
      .item({.origin = ID{kHigh, 0}, .content = text("y")});
  later.group(kLow, 0).item({.root = "other", .content = text("free")});
  apply_ok(doc, later);
  {
    ReadTransaction read = begin_read(doc);
    const DocStore& store = read.store();
    ASSERT_TRUE(store.pending_update.has_value());
    // x waits for kOther, y for x.
    StateVector missing;
    missing.set(kOther, 0);
    missing.set(kHigh, 0);
    EXPECT_EQ(store.pending_update->missing, missing);
    EXPECT_EQ(store.pending_update->update.blocks.at(kHigh).size(), 2u);
    EXPECT_EQ(store.blocks.list(kHigh), nullptr);
  }
  EXPECT_EQ(text_of(doc, "other"), "free");
  EXPECT_EQ(text_of(doc), "");

  EXPECT_TRUE(items_accounted(doc));
  apply_ok(doc, base_text());
  EXPECT_EQ(text_of(doc), "acxy");
  EXPECT_FALSE(has_pending(doc));
  EXPECT_TRUE(items_accounted(doc));
}

// A block waits only for what it names: a later block of its writer that names none of it is
// placed (behind a hole), and a block naming a later one of its own update is placed once that
// one is. Whatever order content comes in, what can be placed is.
TEST(ApplyUpdate, ABlockWaitsOnlyForWhatItNames) {
  Doc doc = new_doc();
  UpdateBuilder u;
  u.group(kLow, 0)
      .item({.origin = ID{kOther, 0}, .content = text("waits")})  // kOther is unknown
      .item({.right_origin = ID{kLow, 6}, .content = text("<")})  // names a later block
      .item({.root = "other", .content = text("free")})           // names nothing here
      .item({.origin = ID{kLow, 9}, .content = text(">")});
  apply_ok(doc, u);
  EXPECT_EQ(text_of(doc, "other"), "<free>");
  ReadTransaction read = begin_read(doc);
  const DocStore& store = read.store();
  ASSERT_TRUE(store.pending_update.has_value());
  const BlockList& waiting = store.pending_update->update.blocks.at(kLow);
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(waiting[0].len(), 5u);
  EXPECT_EQ(store.blocks.holes.at(kLow), (ClockRanges{{0, 5}}));
}

TEST(ApplyUpdate, ABlockBeyondItsWritersClockLeavesAHoleThatLaterContentFills) {
  Doc doc = new_doc();
  UpdateBuilder tail;
  tail.group(kLow, 3).item({.root = "t", .content = text("d")});
  apply_ok(doc, tail);
  {
    ReadTransaction read = begin_read(doc);
    const BlockStore& blocks = read.store().blocks;
    const BlockList& list = *blocks.list(kLow);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].is_skip());
    EXPECT_EQ(list[0].len(), 3u);
    EXPECT_EQ(blocks.holes.at(kLow), (ClockRanges{{0, 3}}));
    EXPECT_EQ(current_state_vector(blocks).get(kLow), 0u);
  }
  UpdateBuilder head;
  head.group(kLow, 0).item({.root = "t", .content = text("abc")});
  apply_ok(doc, head);
  ReadTransaction read = begin_read(doc);
  EXPECT_TRUE(read.store().blocks.holes.empty());
  EXPECT_EQ(current_state_vector(read.store().blocks).get(kLow), 4u);
  EXPECT_FALSE(read.store().pending_update.has_value());
}

// An item waits on a clock inside a hole: the content filling the hole does not move its
// writer's end, and it must still bring the waiting item in.
TEST(ApplyUpdate, FillingAHoleRetriesWhatWaitsOnIt) {
  struct Case {
    const char* name;
    ClientID waiting_writer;
  };
  for (const Case& c : {Case{"another writer waits", kHigh}, Case{"the writer itself", kLow}}) {
    SCOPED_TRACE(c.name);
    Doc doc = new_doc();
    UpdateBuilder tail;
    tail.group(kLow, 3).item({.root = "t", .content = text("d")});
    apply_ok(doc, tail);

    UpdateBuilder waiting;
    const Clock clock = c.waiting_writer == kLow ? 4 : 0;
    waiting.group(c.waiting_writer, clock)
        .item({.origin = ID{kLow, 1}, .right_origin = ID{kLow, 2}, .content = text("X")});
    apply_ok(doc, waiting);
    ASSERT_TRUE(has_pending(doc));

    UpdateBuilder head;
    head.group(kLow, 0).item({.root = "t", .content = text("abc")});
    apply_ok(doc, head);
    EXPECT_FALSE(has_pending(doc));
    EXPECT_EQ(text_of(doc), "abXcd");
  }
}

TEST(ApplyUpdate, DeletionsOfUnknownClocksWaitForTheirContent) {
  Doc doc = new_doc();
  UpdateBuilder deletes;
  deletes.deleted(kOther, 1, 1).deleted(kLow, 0, 2);
  apply_ok(doc, deletes);
  {
    ReadTransaction read = begin_read(doc);
    ASSERT_TRUE(read.store().pending_delete_set.has_value());
    EXPECT_EQ(*read.store().pending_delete_set,
              (DeleteSet{{kOther, ClockRanges{{1, 2}}}, {kLow, ClockRanges{{0, 2}}}}));
  }
  apply_ok(doc, base_text());
  EXPECT_EQ(text_of(doc), "a");
  {
    // kOther's range was applied; kLow's still waits.
    ReadTransaction read = begin_read(doc);
    ASSERT_TRUE(read.store().pending_delete_set.has_value());
    EXPECT_EQ(*read.store().pending_delete_set, (DeleteSet{{kLow, ClockRanges{{0, 2}}}}));
  }
  UpdateBuilder low;
  low.group(kLow, 0).item({.origin = ID{kOther, 0}, .content = text("xyz")});
  apply_ok(doc, low);
  EXPECT_EQ(text_of(doc), "az");
  EXPECT_FALSE(has_pending(doc));
}

TEST(ApplyUpdate, AParentWithPlainContentIsAnErrorThatKeepsWhatWasPlaced) {
  Doc doc = new_doc();
  apply_ok(doc, base_text());
  UpdateBuilder u;
  u.group(kHigh, 0).item({.root = "other", .content = text("kept")});
  u.group(kLow, 0)
      .item({.parent = ID{kOther, 0}, .content = text("bad")})
      .item({.root = "other2", .content = text("dropped")});
  u.deleted(kOther, 0, 1);
  auto result = apply_to(doc, u);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), UpdateError::invalid_parent(ID{kOther, 0}, 4));
  EXPECT_EQ(update_error_message(result.error()),
            "block parent <3#0> must be deleted or shared ref type. Type: 4");
  EXPECT_EQ(text_of(doc, "other"), "kept");  // kHigh is integrated before kLow
  EXPECT_EQ(text_of(doc, "other2"), "");
  EXPECT_EQ(text_of(doc), "ac");  // the delete set was not applied
  EXPECT_FALSE(has_pending(doc));
}

TEST(ApplyUpdate, AnItemWithoutALivingParentTypeBecomesAGcRange) {
  Doc doc = new_doc();
  UpdateBuilder setup;
  setup.group(kOther, 0)
      .item({.root = "m", .key = "gone", .content = type(TypeRef::Map)})
      .item({.root = "m", .key = "plain", .content = deleted(1)})
      .gc(1);
  setup.deleted(kOther, 0, 1);
  apply_ok(doc, setup);  // the map's item is deleted and collected to Deleted content

  struct Case {
    const char* name;
    ID parent;
  };
  const Case cases[] = {
      {"parent holds Deleted content", ID{kOther, 0}},
      {"parent is deleted content from the wire", ID{kOther, 1}},
      {"parent is a GC range", ID{kOther, 2}},
  };
  Clock clock = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateBuilder u;
    u.group(kLow, clock).item({.parent = c.parent, .key = "x", .content = text("ab")});
    Transaction txn = begin_transaction(doc);
    ASSERT_TRUE(apply_update(txn, u.decode()).ok());
    EXPECT_EQ(txn.delete_set, (DeleteSet{{kLow, ClockRanges{{clock, clock + 2}}}}));
    EXPECT_EQ(txn.insert_set, (ClientRanges{{kLow, ClockRanges{{clock, clock + 2}}}}));
    const BlockList& list = *txn.store().blocks.list(kLow);
    EXPECT_TRUE(list.back().is_gc());
    clock += 2;
  }
}

TEST(ApplyUpdate, AnItemUnderADeletedTypeIsPlacedAndDeleted) {
  DocOptions options = default_doc_options();
  options.skip_gc = true;  // the deleted map keeps its content
  Doc doc = doc_with_options(options);
  UpdateBuilder setup;
  setup.group(kOther, 0).item({.root = "m", .key = "inner", .content = type(TypeRef::Map)});
  setup.deleted(kOther, 0, 1);
  apply_ok(doc, setup);
  UpdateBuilder u;
  u.group(kLow, 0).item({.parent = ID{kOther, 0}, .key = "x", .content = text("ab")});
  apply_ok(doc, u);
  ReadTransaction read = begin_read(doc);
  const ItemBlock* item = read.store().blocks.find_item(ID{kLow, 0});
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->is_deleted());
  EXPECT_TRUE(item->content.is(ContentKind::String));
}

// A retry meets an item it can never place: that item goes, everything else that waited is placed
// or waits again, and the waiting deletions are kept.
TEST(ApplyUpdate, AFailedRetryLosesNothingElse) {
  Doc doc = new_doc();
  UpdateBuilder waiting;
  waiting.group(kHigh, 0)
      .item({.parent = ID{kOther, 0}, .content = text("bad")})
      .item({.origin = ID{kHigh, 2}, .content = text("after")});
  waiting.group(kLow, 0).item({.origin = ID{kOther, 1}, .content = text("ok")});
  waiting.deleted(77, 0, 4);
  apply_ok(doc, waiting);
  ASSERT_TRUE(has_pending(doc));

  auto result = apply_to(doc, base_text());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), UpdateError::invalid_parent(ID{kOther, 0}, 4));
  EXPECT_EQ(text_of(doc), "acok");
  ReadTransaction read = begin_read(doc);
  const DocStore& store = read.store();
  ASSERT_TRUE(store.pending_update.has_value());
  const BlockList& high = store.pending_update->update.blocks.at(kHigh);
  ASSERT_EQ(high.size(), 1u);
  EXPECT_EQ(high[0].clock(), 3u);  // "after" still waits for kHigh's first item
  ASSERT_TRUE(store.pending_delete_set.has_value());
  EXPECT_EQ(*store.pending_delete_set, (DeleteSet{{77, ClockRanges{{0, 4}}}}));
}

TEST(ApplyUpdate, AnUpdateOfOnlyDeletionsDeletesWhatIsThereAndKeepsTheRest) {
  Doc doc = new_doc();
  apply_ok(doc, base_text());
  UpdateBuilder u;
  u.deleted(kOther, 1, 3);  // clock 1 is there, 2 and 3 are not
  apply_ok(doc, u);
  EXPECT_EQ(text_of(doc), "a");
  ReadTransaction read = begin_read(doc);
  ASSERT_TRUE(read.store().pending_delete_set.has_value());
  EXPECT_EQ(*read.store().pending_delete_set, (DeleteSet{{kOther, ClockRanges{{2, 4}}}}));
}

TEST(ApplyDeleteSet, CutsItemsAtRangeEndsAndReportsWhatItMissed) {
  Doc doc = new_doc();
  UpdateBuilder u;
  u.group(kOther, 0).item({.root = "t", .content = text("abcdef")});
  apply_ok(doc, u);
  Transaction txn = begin_transaction(doc);
  // Unsorted and overlapping, as a peer may send them; [8, 10) lies beyond the content.
  DeleteSet ds{{kOther, ClockRanges{{8, 10}, {2, 3}, {1, 2}}}, {kLow, ClockRanges{{0, 1}}}};
  std::optional<DeleteSet> missed = apply_delete_set(txn, ds);
  ASSERT_TRUE(missed.has_value());
  EXPECT_EQ(*missed, (DeleteSet{{kOther, ClockRanges{{8, 10}}}, {kLow, ClockRanges{{0, 1}}}}));
  EXPECT_EQ(live_text(get_root(txn.store(), "t")), "adef");
  EXPECT_EQ(txn.delete_set, (DeleteSet{{kOther, ClockRanges{{1, 3}}}}));
  EXPECT_FALSE(txn.merge_candidates.empty());
}

}  // namespace
}  // namespace crdt
