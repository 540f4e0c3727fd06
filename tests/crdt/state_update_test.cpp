/*
 * Checks what encode_update_since writes for a document and a remote's state vector. Updates made
 * with UpdateBuilder go through apply_ok into a document, since() encodes what the remote lacks,
 * and the bytes are then compared directly or decoded and reduced to groups. Covered are cuts
 * inside a block, holes in a writer's clocks, deletions and pending content, as well as a full
 * round trip into a second document. The last test damages a pending item in the store and expects
 * an error instead of bytes.
 */
#include "crdt/state_update.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "crdt/apply_update.h"
#include "crdt/internal/doc_store.h"
#include "crdt/transaction.h"
#include "tests/crdt/support/doc_view.h"
#include "tests/crdt/support/update_builder.h"

namespace crdt {
namespace {

using namespace testkit;

// kA is below 128, so it takes one byte as a varint and can stand in a literal byte string; kB is
// larger, so its group comes first.
constexpr ClientID kA = 3;
constexpr ClientID kB = 200;

// The helper returns void because ASSERT_TRUE needs that. A failed assertion leaves only this
// helper, and the calling test goes on.
void apply_ok(const Doc& doc, const UpdateBuilder& u) {
  Transaction txn = begin_transaction(doc);
  auto result = apply_update(txn, u.decode());
  ASSERT_TRUE(result.ok()) << update_error_message(result.error());
}

// Calls value() unchecked, so it suits only states that encode; a test that expects an error calls
// encode_update_since itself.
Bytes since(const Doc& doc, const StateVector& remote) {
  ReadTransaction read = begin_read(doc);
  return encode_update_since(read.store(), remote).value();
}

StateVector sv(std::initializer_list<std::pair<ClientID, Clock>> entries) {
  StateVector out;
  for (const auto& e : entries)
    out.set(e.first, e.second);
  return out;
}

struct Group {
  ClientID client;
  Clock first;
  std::vector<BlockKind> kinds;
  friend bool operator==(const Group&, const Group&) = default;
};

// The client groups written, highest writer first (the order the writer must keep is checked
// on the bytes themselves).
std::vector<Group> groups_of(const Bytes& bytes) {
  // A failed decode is recorded here, so a test that expects no groups still fails although an
  // empty vector comes back.
  auto update = decode_update_v1(bytes);
  EXPECT_TRUE(update.ok());
  std::vector<Group> out;
  if (!update.ok()) return out;
  for (const auto& entry : update->blocks) {
    Group g{entry.first, entry.second.front().clock(), {}};
    for (const BlockRef& ref : entry.second)
      g.kinds.push_back(ref.kind());
    out.push_back(g);
  }
  // Sorting gives the expectations a fixed order but hides the order written, which is why the
  // first group's writer is read from the raw bytes below.
  std::sort(out.begin(), out.end(),
            [](const Group& a, const Group& b) { return a.client > b.client; });
  if (!out.empty()) {
    ByteCursor cur(bytes);
    (void)read_var_u64(cur);  // group count
    (void)read_var_u64(cur);  // blocks of the first group
    EXPECT_EQ(read_var_u64(cur).value(), out.front().client) << "highest writer first";
  }
  return out;
}

const std::vector<std::pair<std::string, View>> kRoots = {
    {"t", View::Text}, {"l", View::Array}, {"m", View::Map}};

// Writer A: "hello" (0..5) then a GC range (5..8); writer B: one Any item.
Doc sample() {
  Doc doc = new_doc();
  UpdateBuilder u;
  u.group(kA, 0).item({.root = "t", .content = text("hello")}).gc(3);
  // One Any value takes one clock, so the sample's full state is kA at 8 and kB at 1.
  u.group(kB, 0).item({.root = "l", .content = any({DocValue::number(1)})});
  apply_ok(doc, u);
  return doc;
}

TEST(EncodeUpdateSince, AnEmptyDocumentIsTwoZeroBytes) {
  Doc doc = new_doc();
  for (const StateVector& remote : {StateVector(), sv({{kA, 4}})})
    EXPECT_EQ(since(doc, remote), (Bytes{0x00, 0x00}));
}

TEST(EncodeUpdateSince, WritesWhatTheRemoteLacks) {
  Doc doc = sample();
  constexpr BlockKind kItem = BlockKind::Item;
  constexpr BlockKind kGc = BlockKind::Gc;
  struct Case {
    const char* name;
    StateVector remote;
    std::vector<Group> expected;
  };
  // With kA at 2, "hello" is cut to clocks 2..4 and the GC range follows whole; with kA at 6, only
  // the last two units of the GC range remain. Cases that list kB at 1 silence that writer.
  const Case cases[] = {
      {"empty: every writer, highest first",
       StateVector(),
       {{kB, 0, {kItem}}, {kA, 0, {kItem, kGc}}}},
      {"in the middle of an item", sv({{kA, 2}, {kB, 1}}), {{kA, 2, {kItem, kGc}}}},
      {"in the middle of a GC range", sv({{kA, 6}, {kB, 1}}), {{kA, 6, {kGc}}}},
      {"a clock of 0 is the same as none", sv({{kA, 0}, {kB, 1}}), {{kA, 0, {kItem, kGc}}}},
      {"ahead of the document, or unknown to it", sv({{kA, 20}, {kB, 1}, {99, 4}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(groups_of(since(doc, c.remote)), c.expected);
  }
  // The piece from clock 2 names the unit before it as its origin.
  auto update = decode_update_v1(since(doc, sv({{kA, 2}, {kB, 1}})));
  ASSERT_TRUE(update.ok());
  const ItemBlock& piece = *update->blocks.at(kA)[0].item();
  EXPECT_EQ(piece.content.text().view(), "llo");
  EXPECT_EQ(piece.origin.value(), (ID{kA, 1}));
  // Up to date: no groups, then the whole store's delete set (the GC range).
  EXPECT_EQ(since(doc, sv({{kA, 8}, {kB, 1}})), (Bytes{0x00, 0x01, kA, 0x01, 0x05, 0x03}));
}

TEST(EncodeUpdateSince, AWriterWithAHoleIsSentOnlyFromBeforeTheHole) {
  Doc doc = new_doc();
  UpdateBuilder u;
  u.group(kA, 0).item({.root = "t", .content = text("ab")});
  // "f" names only a root, so it is stored behind the hole at 2..4 instead of waiting. A remote at
  // 1 gets "b", a skip and "f"; a remote at 2 or 3 gets nothing, although clock 5 is held.
  u.group(kA, 5).item({.root = "t", .content = text("f")});
  apply_ok(doc, u);
  EXPECT_EQ(groups_of(since(doc, sv({{kA, 1}}))),
            (std::vector<Group>{{kA, 1, {BlockKind::Item, BlockKind::Skip, BlockKind::Item}}}));
  EXPECT_EQ(groups_of(since(doc, sv({{kA, 2}}))), std::vector<Group>{});
  EXPECT_EQ(groups_of(since(doc, sv({{kA, 3}}))), std::vector<Group>{});
}

TEST(EncodeUpdateSince, DeletedContentIsSentAsBlocksAndInTheDeleteSet) {
  Doc doc = sample();
  UpdateBuilder del;
  // deleted() takes a start and a length, while ClockRanges holds start and exclusive end: 1 and 2
  // become {1, 3}. The cut leaves "h", the deleted pair, "lo" and the GC range, hence four blocks.
  del.deleted(kA, 1, 2);
  apply_ok(doc, del);
  auto update = decode_update_v1(since(doc, StateVector()));
  ASSERT_TRUE(update.ok());
  EXPECT_EQ(update->delete_set, (DeleteSet{{kA, ClockRanges{{1, 3}, {5, 8}}}}));
  const BlockList& a = update->blocks.at(kA);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_TRUE(a[1].item()->content.is(ContentKind::Deleted));
}

TEST(EncodeUpdateSince, PendingContentGoesAlongWhateverTheRemoteHas) {
  Doc doc = sample();
  UpdateBuilder waiting;
  // Writer 77 is unknown here, so both this item and the deletion of 77's clock 0 have to wait.
  waiting.group(kB, 1).item({.origin = ID{77, 0}, .content = any({DocValue::number(2)})});
  waiting.deleted(77, 0, 1);
  apply_ok(doc, waiting);
  ASSERT_TRUE(has_pending(doc));
  // The remote claims kB up to 5, past the waiting item at clock 1, and still receives it. The
  // delete set joins the store's GC range with the waiting deletion.
  auto update = decode_update_v1(since(doc, sv({{kA, 8}, {kB, 5}})));
  ASSERT_TRUE(update.ok());
  ASSERT_EQ(update->blocks.size(), 1u);
  const BlockList& b = update->blocks.at(kB);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].clock(), 1u);
  EXPECT_EQ(update->delete_set, (DeleteSet{{kA, ClockRanges{{5, 8}}}, {77, ClockRanges{{0, 1}}}}));
}

TEST(EncodeUpdateSince, TheWholeStateRebuildsTheDocumentPendingPartsIncluded) {
  Doc doc = sample();
  UpdateBuilder more;
  // Clocks run on within the group: "x" is 1, the map is 2 and "deep" is 3..6, so the parent
  // ID{kB, 2} depends on the map staying second.
  more.group(kB, 1)
      .item({.origin = ID{kB, 0}, .content = any({DocValue::string("x")})})
      .item({.root = "m", .key = "k", .content = type(TypeRef::Map)})
      .item({.parent = ID{kB, 2}, .key = "inner", .content = text("deep")});
  more.group(kB, 20).item({.origin = ID{kA, 3}, .content = text("late")});  // behind a hole
  more.group(kA, 8).item({.origin = ID{88, 0}, .content = text("waits")});  // pending
  more.deleted(kA, 0, 1).deleted(88, 0, 1);
  apply_ok(doc, more);
  const Bytes snapshot = since(doc, StateVector());
  Doc copy = new_doc();
  {
    Transaction txn = begin_transaction(copy);
    auto update = decode_update_v1(snapshot);
    ASSERT_TRUE(update.ok());
    ASSERT_TRUE(apply_update(txn, std::move(update).value()).ok());
  }
  EXPECT_EQ(view_of(copy, kRoots), view_of(doc, kRoots));
  EXPECT_EQ(state_of(copy), state_of(doc));
  EXPECT_TRUE(has_pending(copy));
  // And the copy's own state says the same again.
  EXPECT_EQ(since(copy, StateVector()).size(), snapshot.size());

  // Once what waits arrives, both documents end alike with nothing pending.
  UpdateBuilder rest;
  // This one item releases "waits", which names it as origin, and gives the waiting deletion of 88
  // its target. The hole at kB 7..19 remains, and does not count as pending.
  rest.group(88, 0).item({.origin = ID{kA, 4}, .content = text("!")});
  apply_ok(doc, rest);
  apply_ok(copy, rest);
  EXPECT_FALSE(has_pending(doc));
  EXPECT_FALSE(has_pending(copy));
  EXPECT_EQ(view_of(copy, kRoots), view_of(doc, kRoots));
}

// Pending content goes out by being written and read back. When that read fails, the caller
// learns it: a state that silently lacked the pending content would let a room's snapshot delete
// the stored updates that alone hold it.
TEST(StateUpdate, PendingContentThatDoesNotReadBackIsAnError) {
  Doc doc = new_doc();
  UpdateBuilder u;
  u.group(kA, 0).item({.root = "t", .content = text("ab")});
  // Unlike an item that names only a root, this one has its origin inside the gap, so it is held
  // as pending.
  u.group(kB, 3).item({.origin = ID{kB, 2}, .content = text("x")});  // waits for kB's 0..2
  apply_ok(doc, u);
  {
    // Damaged the way only a fault could: a type no reader accepts.
    Transaction txn = begin_transaction(doc);
    ASSERT_TRUE(txn.store().pending_update.has_value());
    ItemBlock* waiting = txn.store().pending_update->update.blocks.at(kB).back().item();
    ASSERT_NE(waiting, nullptr);
    waiting->content = BlockContent::type(std::make_unique<SharedType>(static_cast<TypeRef>(12)));
    // The replacement type is built by hand, so its link back to the item holding it is set by
    // hand too.
    waiting->content.type()->owner = waiting;
  }
  ReadTransaction read = begin_read(doc);
  auto encoded = encode_update_since(read.store(), StateVector());
  ASSERT_FALSE(encoded.ok());
  // The kind ties the failure to the unreadable type; "ab" alone would have encoded, yet no
  // partial state is returned.
  EXPECT_EQ(encoded.error().kind, ReadError::Kind::UnexpectedValue);
}

}  // namespace
}  // namespace crdt
