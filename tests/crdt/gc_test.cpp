/*
 * Checks what committing a transaction does to a document's blocks: content of deleted items is
 * given up, and adjoining blocks of one writer are joined. A transaction commits when it goes out
 * of scope, so the braces and loop bodies around each one decide what is already settled when the
 * next step runs. After the commits, the tests read the store back through small read-only helpers
 * and compare block kinds, start clocks and lengths. The later tests skip the commit and call the
 * merge functions directly on hand-made blocks, to pin each condition and return value.
 */
#include "crdt/internal/gc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crdt/apply_update.h"
#include "crdt/internal/doc_store.h"
#include "crdt/transaction.h"
#include "tests/crdt/support/block_shape.h"
#include "tests/crdt/support/doc_view.h"
#include "tests/crdt/support/store_builder.h"
#include "tests/crdt/support/update_builder.h"

namespace crdt {
namespace {

using namespace testkit;

constexpr ClientID kA = 7;

// Dereferences the writer's block list without a null check, so the client must already have
// blocks in this document. Each shape reads as kind, first clock, length.
std::vector<Shape> shape_of(const Doc& doc, ClientID client) {
  ReadTransaction read = begin_read(doc);
  return block_shapes(*read.store().blocks.list(client));
}

// The returned pointer outlives the read transaction taken here. Use it before the document is
// edited again, because a later commit may absorb the block into its left neighbour.
const ItemBlock* item_at(const Doc& doc, ID id) {
  ReadTransaction read = begin_read(doc);
  return read.store().blocks.find_item(id);
}

// The update is committed when this function returns, so a caller sees merged and collected blocks
// at once. A failed ASSERT leaves just this helper, and the calling test carries on.
void apply_ok(const Doc& doc, const UpdateBuilder& u) {
  Transaction txn = begin_transaction(doc);
  auto result = apply_update(txn, u.decode());
  ASSERT_TRUE(result.ok()) << update_error_message(result.error());
}

Doc doc_with_gc(bool gc) {
  // The option is phrased the other way round from the parameter, hence the negation below.
  DocOptions options = default_doc_options();
  options.skip_gc = !gc;
  return doc_with_options(options);
}

constexpr BlockKind kItem = BlockKind::Item;
constexpr BlockKind kGc = BlockKind::Gc;

TEST(BlockMerging, AWritersRunTypedInSeveralTransactionsBecomesOneBlock) {
  // Local edits, and the same edits received as updates one by one.
  Doc local = new_doc();
  for (std::string_view s : {"a", "b", "\xF0\x9F\x98\x80"}) {  // the last is U+1F600, 2 units
    // One transaction per string, so each new block has to be joined to one committed earlier, not
    // to a block of the same transaction.
    Transaction txn = begin_transaction(local);
    append_text(txn, root_for_name(txn.store(), "t", TypeRef::Text), kA, s);
  }
  Doc remote = new_doc();
  UpdateBuilder a, b, c;
  // The first item has no origin and so names its root. The other two name the last unit before
  // them and get their place from that item: b follows clock 0, c follows clock 1.
  a.group(kA, 0).item({.root = "t", .content = text("a")});
  b.group(kA, 1).item({.origin = ID{kA, 0}, .content = text("b")});
  c.group(kA, 2).item({.origin = ID{kA, 1}, .content = text("\xF0\x9F\x98\x80")});
  // Applied in clock order, so the origin of each update is present when it arrives.
  for (const UpdateBuilder* u : {&a, &b, &c})
    apply_ok(remote, *u);

  for (const Doc* doc : {&local, &remote}) {
    // Lengths count units, not bytes: 1 + 1 + 2 gives 4, although the text takes 6 bytes in UTF-8.
    EXPECT_EQ(shape_of(*doc, kA), (std::vector<Shape>{{kItem, 0, 4}}));
    const ItemBlock* item = item_at(*doc, ID{kA, 0});
    EXPECT_EQ(item->content.text().view(), "ab\xF0\x9F\x98\x80");
    // The absorbed blocks must also be gone from the sequence, or the joined item would still
    // point at one of them.
    EXPECT_EQ(item->right, nullptr);
  }
}

// The parent here is a root, which is not deleted. The block therefore stays an item with its
// neighbours and clock, and just its content is swapped for a length.
TEST(GarbageCollection, ADeletedItemWhoseParentLivesKeepsItsPlaceAsDeletedContent) {
  Doc doc = new_doc();
  {
    Transaction txn = begin_transaction(doc);
    append_text(txn, root_for_name(txn.store(), "t", TypeRef::Text), kA, "x");
  }
  {
    // A second transaction, so the item is committed with live content before it is deleted.
    Transaction txn = begin_transaction(doc);
    delete_item(txn, get_root(txn.store(), "t")->first_child);
  }
  const ItemBlock* item = item_at(doc, ID{kA, 0});
  ASSERT_NE(item, nullptr);
  EXPECT_TRUE(item->content.is(ContentKind::Deleted));
  // The length survives the swap: the one unit of "x" still takes up clock 0.
  EXPECT_EQ(item->content.deleted_len(), 1u);
  EXPECT_FALSE(item->is_countable());
  EXPECT_TRUE(item->is_deleted());
}

TEST(GarbageCollection, ADeletedNestedMapLeavesOneGcRangeForItsEntries) {
  Doc doc = new_doc();
  UpdateBuilder u;
  // Clocks follow from the content lengths: the map is 0, x is 1, the array y is 2, "deep" covers
  // 3 to 6, and z is 7. The text's parent, clock 2, is therefore the array inside the map.
  u.group(kA, 0)
      .item({.root = "m", .key = "inner", .content = type(TypeRef::Map)})
      .item({.parent = ID{kA, 0}, .key = "x", .content = any({DocValue::number(1)})})
      .item({.parent = ID{kA, 0}, .key = "y", .content = type(TypeRef::Array)})
      .item({.parent = ID{kA, 2}, .content = text("deep")})
      .item({.parent = ID{kA, 0}, .key = "z", .content = text("s")});
  apply_ok(doc, u);
  {
    Transaction txn = begin_transaction(doc);
    // Deletes the outer map item alone; everything below it, down to the text two levels deep, has
    // to follow from that.
    delete_item(txn, txn.store().blocks.find_item(ID{kA, 0}));
  }
  // The map item keeps its block since root "m" lives. Its descendants have a deleted parent and
  // become GC ranges, which join into one: 1 + 1 + 4 + 1 = 7 clocks from clock 1.
  EXPECT_EQ(shape_of(doc, kA), (std::vector<Shape>{{kItem, 0, 1}, {kGc, 1, 7}}));
  const ItemBlock* map_item = item_at(doc, ID{kA, 0});
  EXPECT_TRUE(map_item->content.is(ContentKind::Deleted));
  EXPECT_EQ(view_of(doc, {{"m", View::Map}}), DocValue::map({{"m", DocValue::map({})}}));
}

TEST(GarbageCollection, KeptItemsAndSkipGcLeaveContentInPlace) {
  Doc kept = new_doc();
  {
    // The keep flag goes on before the deletion, because the commit that follows the deletion is
    // where content would be dropped.
    Transaction txn = begin_transaction(kept);
    append_text(txn, root_for_name(txn.store(), "t", TypeRef::Text), kA, "x")
        ->set_flag(kItemKeep, true);
  }
  Doc no_gc = doc_with_gc(false);
  {
    Transaction txn = begin_transaction(no_gc);
    append_text(txn, root_for_name(txn.store(), "t", TypeRef::Text), kA, "x");
  }
  // Both documents get the same deletion. The item must be marked deleted in each, yet still hold
  // its text.
  for (const Doc* doc : {&kept, &no_gc}) {
    {
      Transaction txn = begin_transaction(*doc);
      delete_item(txn, get_root(txn.store(), "t")->first_child);
    }
    const ItemBlock* item = item_at(*doc, ID{kA, 0});
    EXPECT_TRUE(item->is_deleted());
    EXPECT_EQ(item->content.text().view(), "x");
  }
}

TEST(BlockMerging, DeletedNeighboursMergeWithOrWithoutGc) {
  for (bool gc : {true, false}) {
    SCOPED_TRACE(gc ? "gc" : "skip_gc");
    Doc doc = doc_with_gc(gc);
    // Each call is a transaction of its own that has committed by the time the call returns. The
    // root is looked up by name every time, so it must have been created first, as the block below
    // does.
    auto edit = [&doc](auto&& change) {
      Transaction txn = begin_transaction(doc);
      change(txn, get_root(txn.store(), "t"));
    };
    {
      Transaction txn = begin_transaction(doc);
      append_text(txn, root_for_name(txn.store(), "t", TypeRef::Text), kA, "a");
    }
    edit([](Transaction& txn, SharedType* t) { delete_item(txn, t->first_child); });
    edit([](Transaction& txn, SharedType* t) { append_text(txn, t, kA, "b"); });
    EXPECT_EQ(shape_of(doc, kA).size(), 2u);  // one deleted, one live: apart
    // The deleted "a" is still the first child, so the live "b" is reached through its right link.
    edit([](Transaction& txn, SharedType* t) { delete_item(txn, t->first_child->right); });
    EXPECT_EQ(shape_of(doc, kA), (std::vector<Shape>{{kItem, 0, 2}}));
    const ItemBlock* item = item_at(doc, ID{kA, 0});
    EXPECT_TRUE(item->is_deleted());
    // With collection the two blocks join as deleted lengths, 1 + 1 = 2. Without it they are still
    // text, and the strings are joined instead.
    if (gc) {
      EXPECT_EQ(item->content.deleted_len(), 2u);
    } else {
      EXPECT_EQ(item->content.text().view(), "ab");
    }
  }
}

// Two items of one writer, the second written right after the first; each case spoils one of the
// conditions for them to be one block.
TEST(BlockMerging, NeighboursThatCannotBeOneBlockStayApart) {
  struct Case {
    const char* name;
    void (*spoil)(ItemBlock* left, ItemBlock* right);
    bool merges;
  };
  // Unspoiled, "ab" covers clocks 0 and 1 and "cd" covers 2 and 3, with the right item's origin at
  // clock 1. Each later case changes one aspect and leaves clocks and lengths alone; even the
  // deleted content has length 2, like the "cd" it replaces.
  const Case cases[] = {
      {"mergeable", [](ItemBlock*, ItemBlock*) {}, true},
      {"different deleted state", [](ItemBlock*, ItemBlock* r) { r->set_flag(kItemDeleted, true); },
       false},
      {"different right origins",
       [](ItemBlock*, ItemBlock* r) {
         r->right_origin = ID{1, 0};
       },
       false},
      {"origin not the left's last unit",
       [](ItemBlock*, ItemBlock* r) {
         // Clock 0 is the first unit of "ab"; a joinable right item has to continue from its last
         // unit, clock 1.
         r->origin = ID{kA, 0};
       },
       false},
      {"redone",
       [](ItemBlock* l, ItemBlock*) {
         l->redone = ID{1, 0};
       },
       false},
      {"linked", [](ItemBlock*, ItemBlock* r) { r->set_flag(kItemLinked, true); }, false},
      {"binary content",
       [](ItemBlock* l, ItemBlock* r) {
         l->content = BlockContent::binary({1});
         r->content = BlockContent::binary({2});
       },
       false},
      {"type content",
       [](ItemBlock* l, ItemBlock* r) {
         l->content = BlockContent::type(std::make_unique<SharedType>(TypeRef::Map));
         r->content = BlockContent::type(std::make_unique<SharedType>(TypeRef::Map));
       },
       false},
      {"different kinds", [](ItemBlock*, ItemBlock* r) { r->content = BlockContent::deleted(2); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc = new_doc();
    // Stays open until the checks are done, since a commit would try to merge the two blocks
    // before the direct call below.
    Transaction txn = begin_transaction(doc);
    SharedType* t = root_for_name(txn.store(), "t", TypeRef::Text);
    ItemBlock* left = append_text(txn, t, kA, "ab");
    ItemBlock* right = append_text(txn, t, kA, "cd");
    c.spoil(left, right);
    BlockList& list = *txn.store().blocks.list(kA);
    // The last argument is the index to start from, and the result is how many blocks were
    // absorbed.
    EXPECT_EQ(merge_leftwards(txn.store(), list, 1), c.merges ? 1u : 0u);
    EXPECT_EQ(list.size(), c.merges ? 1u : 2u);
    // The block at index 0 has nothing to its left, so the answer is zero whether or not the pair
    // was joined.
    EXPECT_EQ(merge_leftwards(txn.store(), list, 0), 0u);
    txn.insert_set.clear();  // nothing left for the commit to merge
  }
}

TEST(BlockMerging, MergeLeftwardsAbsorbsARunAndRepointsItsKey) {
  Doc doc = new_doc();
  Transaction txn = begin_transaction(doc);
  SharedType* m = root_for_name(txn.store(), "m", TypeRef::Map);
  // A key's value written as three runs of one writer, each continuing the last.
  ItemBlock* first = append_values(txn, m, kA, {DocValue::number(1)}, "k");
  // For v = 2 the item gets clock 1 and origin clock 0; for v = 3 it gets clock 2 and origin clock
  // 1.
  for (int v : {2, 3}) {
    ItemBlock* next = txn.store().blocks.arena().create(
        ID{kA, static_cast<Clock>(v - 1)}, 1, OptionalId(ID{kA, static_cast<Clock>(v - 2)}),
        OptionalId(), ItemParent::type(m), SharedText("k"),
        BlockContent::any({DocValue::number(v)}));
    // The old entry must be read before set_map_entry replaces it, or the new item would be linked
    // to itself.
    ItemBlock* prev = m->entry("k");
    prev->right = next;
    next->left = prev;
    m->set_map_entry(SharedText("k"), next);
    put_block(txn.store().blocks, kA, BlockRef::item(next));
  }
  BlockList& list = *txn.store().blocks.list(kA);
  // Starting from the last of three blocks, one call works through the whole run and absorbs two.
  EXPECT_EQ(merge_leftwards(txn.store(), list, 2), 2u);
  ASSERT_EQ(list.size(), 1u);
  // The key pointed at the third item, which has been absorbed. It has to be moved to the
  // surviving block, or the map would refer to a block no longer in the list.
  EXPECT_EQ(m->entry("k"), first);
  EXPECT_EQ(first->len, 3u);
  EXPECT_EQ(first->content.any().size(), 3u);
  EXPECT_EQ(first->right, nullptr);
}

// On success the first argument grows to hold both parts. Having the same kind is not enough: two
// embeds are refused, as are a string and a list of values.
TEST(TryMergeContent, OnlyListLikeKindsOfOneKindMerge) {
  BlockContent a = BlockContent::any({DocValue::number(1)});
  BlockContent b = BlockContent::any({DocValue::number(2), DocValue::null()});
  EXPECT_TRUE(try_merge_content(a, b));
  EXPECT_EQ(a.any().size(), 3u);

  BlockContent j = BlockContent::json({"1"});
  BlockContent k = BlockContent::json({"2"});
  EXPECT_TRUE(try_merge_content(j, k));
  EXPECT_EQ(j.json(), (std::vector<std::string>{"1", "2"}));

  BlockContent d = BlockContent::deleted(2);
  BlockContent e = BlockContent::deleted(3);
  EXPECT_TRUE(try_merge_content(d, e));
  // Deleted content holds just a length, so joining is addition: 2 + 3 = 5.
  EXPECT_EQ(d.deleted_len(), 5u);

  BlockContent s = BlockContent::string(ShortText("ab"));
  BlockContent t = BlockContent::string(ShortText(" and more than eight bytes"));
  EXPECT_TRUE(try_merge_content(s, t));
  EXPECT_EQ(s.text().view(), "ab and more than eight bytes");

  BlockContent x = BlockContent::string(ShortText("a"));
  BlockContent y = BlockContent::any({DocValue::number(1)});
  EXPECT_FALSE(try_merge_content(x, y));
  BlockContent em1 = BlockContent::embed(DocValue::number(1));
  BlockContent em2 = BlockContent::embed(DocValue::number(2));
  EXPECT_FALSE(try_merge_content(em1, em2));
}

}  // namespace
}  // namespace crdt
