#include "crdt/internal/block_store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "crdt/internal/doc_store.h"
#include "crdt/transaction.h"
#include "tests/crdt/support/block_shape.h"
#include "tests/crdt/support/rng.h"
#include "tests/crdt/support/store_builder.h"

namespace crdt {
namespace {

using namespace testkit;

constexpr ClientID kA = 7;

DocOptions options_with(OffsetKind unit) {
  DocOptions options = default_doc_options();
  options.offset_kind = unit;
  return options;
}

// An item of writer A under `parent` that the test places itself.
ItemBlock* loose_text(DocStore& store, SharedType* parent, Clock clock, std::string_view text) {
  return store.blocks.arena().create(ID{kA, clock}, static_cast<uint32_t>(utf16_length(text)),
                                     OptionalId(), OptionalId(), ItemParent::type(parent),
                                     SharedText(), BlockContent::string(ShortText(text)));
}

// split_item, with the right part put into the writer's list as every caller does.
ItemBlock* split_in_store(DocStore& store, ItemBlock* item, uint32_t offset, OffsetKind unit) {
  ItemBlock* right = split_item(store.blocks.arena(), item, offset, unit);
  if (right != nullptr) {
    BlockList& list = *store.blocks.list(item->id.client);
    list.insert(*find_block_index(list, item->id.clock) + 1, BlockRef::item(right));
  }
  return right;
}

struct Piece {
  BlockKind kind;
  Clock clock;
  uint32_t len;
  uint32_t first;  // item offsets, 0 for ranges
  uint32_t last;
  friend bool operator==(const Piece&, const Piece&) = default;
};

TEST(BlockStore, HolesStateVectorAndFilling) {
  Doc doc = new_doc();
  Transaction txn = begin_transaction(doc);
  DocStore& store = txn.store();
  SharedType* root = root_for_name(store, "t", TypeRef::Text);
  append_text(txn, root, kA, "0123456789");
  put_hole(store.blocks, kA, 10, 5);
  put_block(store.blocks, kA, BlockRef::item(loose_text(store, root, 15, "fghij")));
  EXPECT_EQ(current_state_vector(store.blocks).get(kA), 10u);
  EXPECT_EQ(store.blocks.holes.at(kA), (ClockRanges{{10, 15}}));

  // is_missing: inside the hole, just before it, at the list's end, an unknown writer.
  EXPECT_TRUE(is_missing(store.blocks, ID{kA, 12}));
  EXPECT_FALSE(is_missing(store.blocks, ID{kA, 9}));
  EXPECT_FALSE(is_missing(store.blocks, ID{kA, 19}));
  EXPECT_TRUE(is_missing(store.blocks, ID{kA, 20}));
  EXPECT_TRUE(is_missing(store.blocks, ID{kA + 1, 0}));

  // An item in the middle of the Skip leaves a Skip on each side, and two holes.
  put_block(store.blocks, kA, BlockRef::item(loose_text(store, root, 12, "c")));
  EXPECT_EQ(block_shapes(*store.blocks.list(kA)), (std::vector<Shape>{{BlockKind::Item, 0, 10},
                                                                      {BlockKind::Skip, 10, 2},
                                                                      {BlockKind::Item, 12, 1},
                                                                      {BlockKind::Skip, 13, 2},
                                                                      {BlockKind::Item, 15, 5}}));
  EXPECT_EQ(store.blocks.holes.at(kA), (ClockRanges{{10, 12}, {13, 15}}));

  // Filling both leaves no hole and the state vector at the list's end.
  put_block(store.blocks, kA, BlockRef::item(loose_text(store, root, 10, "ab")));
  put_block(store.blocks, kA, BlockRef::item(loose_text(store, root, 13, "de")));
  EXPECT_EQ(store.blocks.holes.count(kA), 0u);
  EXPECT_EQ(current_state_vector(store.blocks).get(kA), 20u);
  EXPECT_EQ(store.blocks.list(kA)->size(), 5u);
}

// A writer's list is found by whichever lookup the store uses for its number of writers (a scan,
// a sorted array, the table past a thousand), across the switches between them, in any order of
// arrival; a list stays where it was made.
TEST(BlockStore, FindsEveryWritersListAcrossLookupSwitches) {
  struct Order {
    const char* name;
    std::vector<ClientID> clients;
  };
  std::vector<ClientID> ascending(3000);
  for (size_t i = 0; i < ascending.size(); ++i)
    ascending[i] = 1000 + 3 * i;  // gaps: absent writers lie between present ones
  std::vector<ClientID> descending(ascending.rbegin(), ascending.rend());
  std::vector<ClientID> shuffled = ascending;
  Rng rng(29);
  rng.shuffle(shuffled);
  for (const Order& order : {Order{"ascending", ascending}, Order{"descending", descending},
                             Order{"shuffled", shuffled}}) {
    SCOPED_TRACE(order.name);
    BlockStore store;
    std::vector<std::pair<ClientID, BlockList*>> made;
    for (ClientID client : order.clients) {
      ASSERT_EQ(store.list(client), nullptr);
      BlockList* list = &store.client_blocks_mut(client);
      list->push_back(BlockRef::gc(0, static_cast<uint32_t>(client)));
      made.emplace_back(client, list);
      // Every count up to the largest sorted array, then now and then beyond it.
      if (made.size() > 1100 && made.size() % 97 != 0) continue;
      for (const auto& [c, l] : made) {
        ASSERT_EQ(store.list(c), l) << "writer " << c << " of " << made.size();
        ASSERT_EQ(store.client_blocks_mut(c).back().len(), c);
        ASSERT_EQ(store.list(c + 1), nullptr);
      }
    }
    EXPECT_EQ(store.lists().size(), order.clients.size());
  }
}

TEST(BlockStore, FindBlockIndex) {
  BlockList list;
  list.push_back(BlockRef::gc(0, 3));
  list.push_back(BlockRef::skip(3, 2));
  list.push_back(BlockRef::gc(5, 1));
  list.push_back(BlockRef::gc(6, 4));
  struct Case {
    Clock clock;
    std::optional<size_t> index;
  };
  const Case cases[] = {{0, 0}, {2, 0}, {3, 1},   {4, 1},          {5, 2},
                        {6, 3}, {9, 3}, {10, {}}, {UINT32_MAX, {}}};
  for (const auto& c : cases)
    EXPECT_EQ(find_block_index(list, c.clock), c.index) << c.clock;
  EXPECT_EQ(find_block_index(BlockList(), 0), std::nullopt);

  // An update's list may start above clock 0.
  BlockList later;
  later.push_back(BlockRef::gc(4, 2));
  EXPECT_EQ(find_block_index(later, 2), std::nullopt);
  EXPECT_EQ(find_block_index(later, 5), 0u);

  // Erasing the tail after a cut in the middle leaves the free slots last, still holding the
  // erased blocks: a lookup past the newest block must not read them.
  list.erase(1, 2);
  list.erase(1, 3);
  ASSERT_EQ(list.size(), 1u);
  const Case after_erase[] = {{0, 0}, {2, 0}, {3, {}}, {4, {}}, {7, {}}};
  for (const auto& c : after_erase)
    EXPECT_EQ(find_block_index(list, c.clock), c.index) << c.clock;
  EXPECT_EQ(list.upper_bound_clock(4), 1u);
  list.push_back(BlockRef::gc(3, 2));
  EXPECT_EQ(find_block_index(list, 4), 1u);
  EXPECT_EQ(list.upper_bound_clock(3), 2u);
  EXPECT_EQ(list.upper_bound_clock(2), 1u);
}

// A list edited anywhere, the way cutting and merging blocks edit it, keeps its blocks in order
// and finds each of them, whatever the free slots it keeps between them.
TEST(BlockStore, AListEditedAnywhereKeepsItsOrder) {
  uint64_t state = 7;
  auto below = [&state](uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>((state >> 33) % n);
  };
  BlockList list;
  std::vector<Clock> model;  // the start of each block; block i covers [model[i], model[i] + 1)
  Clock next = 0;
  for (int step = 0; step < 4000; ++step) {
    const size_t what = below(10);
    if (what < 4 || model.empty()) {
      // Blocks are one unit long and placed by clock, so the list stays sorted: a new clock is
      // appended, an old one taken out and put back where it belongs.
      list.push_back(BlockRef::gc(next, 1));
      model.push_back(next++);
    } else if (what < 7) {
      const size_t i = below(model.size());
      const size_t n = 1 + below(std::min<size_t>(3, model.size() - i));
      list.erase(i, i + n);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(i),
                  model.begin() + static_cast<std::ptrdiff_t>(i + n));
    } else {
      // A clock taken out earlier comes back at its place.
      const Clock clock = static_cast<Clock>(below(next));
      auto at = std::lower_bound(model.begin(), model.end(), clock);
      if (at != model.end() && *at == clock) continue;
      const size_t i = static_cast<size_t>(at - model.begin());
      list.insert(i, BlockRef::gc(clock, 1));
      model.insert(at, clock);
    }
    ASSERT_EQ(list.size(), model.size());
    if (step % 97 == 0 || step > 3900) {
      for (size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(list[i].clock(), model[i]) << "step " << step << " index " << i;
        ASSERT_EQ(find_block_index(list, model[i]), i);
      }
      const Clock absent = static_cast<Clock>(below(next + 1));
      if (!std::binary_search(model.begin(), model.end(), absent)) {
        ASSERT_EQ(find_block_index(list, absent), std::nullopt) << absent;
      }
    }
  }
  size_t i = 0;
  for (const BlockRef& ref : list)
    EXPECT_EQ(ref.clock(), model[i++]);
  EXPECT_EQ(i, model.size());
}

TEST(SplitText, AtUnit) {
  struct Case {
    std::string text;
    uint64_t units;
    std::string left, right;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two units
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"h\xC3\xA9llo", 2, "h\xC3\xA9", "llo"},
      {"abc", 0, "", "abc"},
      {"abc", 3, "abc", ""},
      {"abc", 9, "abc", ""},
      {"a" + emoji + "b", 3, "a" + emoji, "b"},
      {"a" + emoji + "b", 1, "a", emoji + "b"},
      // Inside the pair: each side keeps its unit as U+FFFD.
      {"a" + emoji + "b", 2, "a" + fffd, fffd + "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " at " + std::to_string(c.units));
    auto [left, right] = split_text_at_unit(c.text, c.units);
    EXPECT_EQ(left.view(), c.left);
    EXPECT_EQ(right.view(), c.right);
    // The units are shared out exactly, also when the cut falls inside a pair.
    const size_t total = utf16_length(c.text);
    EXPECT_EQ(utf16_length(left.view()), std::min<size_t>(c.units, total));
    EXPECT_EQ(utf16_length(left.view()) + utf16_length(right.view()), total);
  }
}

TEST(SplitItem, TextCutsByUnits) {
  Doc doc = doc_with_options(options_with(OffsetKind::Bytes));
  Transaction txn = begin_transaction(doc);
  DocStore& store = txn.store();
  SharedType* root = root_for_name(store, "t", TypeRef::Text);
  ItemBlock* first = append_text(txn, root, kA, "x");
  ItemBlock* item = append_text(txn, root, kA, "h\xC3\xA9llo");
  item->right_origin = ID{9, 9};
  item->redone = ID{3, 30};
  item->set_flag(kItemKeep, true);
  ItemBlock* after = append_text(txn, root, kA, "z");
  EXPECT_EQ(split_in_store(store, item, 0, store.offset_kind), nullptr);

  ItemBlock* right = split_in_store(store, item, 2, store.offset_kind);
  ASSERT_NE(right, nullptr);
  EXPECT_EQ(item->content.text().view(), "h\xC3\xA9");
  EXPECT_EQ(item->len, 2u);
  EXPECT_EQ(right->content.text().view(), "llo");
  EXPECT_EQ(right->id, (ID{kA, 3}));
  EXPECT_EQ(right->len, 3u);
  EXPECT_EQ(right->origin.value(), (ID{kA, 2}));
  EXPECT_EQ(item->origin.value(), first->last_id());  // the left part keeps its own
  EXPECT_EQ(right->right_origin.value(), (ID{9, 9}));
  EXPECT_EQ(right->redone.value(), (ID{3, 32}));
  EXPECT_EQ(right->parent.as_type(), root);
  EXPECT_EQ(right->flags, item->flags);
  EXPECT_EQ(item->right, right);
  EXPECT_EQ(right->left, item);
  EXPECT_EQ(right->right, after);
  EXPECT_EQ(after->left, right);
  EXPECT_EQ(live_text(root), "xh\xC3\xA9lloz");
  EXPECT_EQ(root->content_len, 8u);  // splitting changes no length
}

TEST(SplitItem, InsideASurrogatePairKeepsTextAndLengthsInStep) {
  for (OffsetKind unit : {OffsetKind::Bytes, OffsetKind::Utf16}) {
    SCOPED_TRACE(unit == OffsetKind::Bytes ? "bytes" : "utf-16");
    Doc doc = doc_with_options(options_with(unit));
    Transaction txn = begin_transaction(doc);
    DocStore& store = txn.store();
    SharedType* root = root_for_name(store, "t", TypeRef::Text);
    ItemBlock* item = append_text(txn, root, kA,
                                  "a\xF0\x9F\x98\x80"
                                  "b");  // 4 units, 6 bytes
    ItemBlock* right = split_in_store(store, item, 2, unit);
    EXPECT_EQ(item->content.text().view(), "a\xEF\xBF\xBD");
    EXPECT_EQ(right->content.text().view(),
              "\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(item->len, 2u);
    EXPECT_EQ(right->len, 2u);
    EXPECT_EQ(utf16_length(item->content.text().view()), item->len);
    EXPECT_EQ(utf16_length(right->content.text().view()), right->len);
    EXPECT_EQ(root->clock_len, 4u);
    // The parent's length follows the text's new byte count.
    EXPECT_EQ(root->content_len, unit == OffsetKind::Bytes ? 8u : 4u);
  }
}

TEST(SplitItem, ListContentAndMapEntries) {
  Doc doc = new_doc();
  Transaction txn = begin_transaction(doc);
  DocStore& store = txn.store();
  SharedType* map = root_for_name(store, "m", TypeRef::Map);
  ItemBlock* value = append_values(
      txn, map, kA, {DocValue::number(1), DocValue::number(2), DocValue::number(3)}, "k");
  ItemBlock* right = split_in_store(store, value, 1, store.offset_kind);
  EXPECT_EQ(value->content.any(), (std::vector<DocValue>{DocValue::number(1)}));
  EXPECT_EQ(right->content.any(),
            (std::vector<DocValue>{DocValue::number(2), DocValue::number(3)}));
  EXPECT_EQ(right->parent_sub.view(), "k");
  // The key's entry always names the rightmost block of its chain.
  EXPECT_EQ(map->entry("k"), right);

  // Deleted and JSON content.
  ItemBlock* gone =
      store.blocks.arena().create(ID{kA, 10}, 5, OptionalId(), OptionalId(), ItemParent(),
                                  SharedText(), BlockContent::deleted(5));
  ItemBlock* gone_right = split_item(store.blocks.arena(), gone, 3, store.offset_kind);
  EXPECT_EQ(gone->content.deleted_len(), 3u);
  EXPECT_EQ(gone_right->content.deleted_len(), 2u);
  EXPECT_FALSE(gone_right->is_countable());
  ItemBlock* js =
      store.blocks.arena().create(ID{kA, 20}, 3, OptionalId(), OptionalId(), ItemParent(),
                                  SharedText(), BlockContent::json({"1", "2", "3"}));
  ItemBlock* js_right = split_item(store.blocks.arena(), js, 2, store.offset_kind);
  EXPECT_EQ(js->content.json(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(js_right->content.json(), (std::vector<std::string>{"3"}));
  for (ItemBlock* loose : {gone, gone_right, js, js_right})
    store.blocks.arena().destroy(loose);
}

TEST(IsolateSlice, CutsBothEndsIntoTheList) {
  Doc doc = new_doc();
  Transaction txn = begin_transaction(doc);
  DocStore& store = txn.store();
  SharedType* root = root_for_name(store, "t", TypeRef::Text);
  SharedType* linker = root_for_name(store, "l", TypeRef::Array);
  ItemBlock* item = append_text(txn, root, kA, "abcdef");
  item->set_flag(kItemLinked, true);
  store.linked_by[item] = {linker};

  ItemBlock* slice = isolate_slice(store, item, 2, 3);
  EXPECT_EQ(slice->content.text().view(), "cd");
  EXPECT_EQ(slice->id, (ID{kA, 2}));
  EXPECT_EQ(block_shapes(*store.blocks.list(kA)),
            (std::vector<Shape>{
                {BlockKind::Item, 0, 2}, {BlockKind::Item, 2, 2}, {BlockKind::Item, 4, 2}}));
  EXPECT_EQ(live_text(root), "abcdef");
  // Every part is still linked by the same types.
  for (const BlockRef& ref : *store.blocks.list(kA)) {
    ASSERT_TRUE(store.linked_by.count(ref.item()));
    EXPECT_EQ(store.linked_by.at(ref.item()), std::vector<SharedType*>{linker});
  }

  // A slice that is the whole block cuts nothing; one at the start cuts once.
  EXPECT_EQ(isolate_slice(store, slice, 0, 1), slice);
  ItemBlock* head = store.blocks.list(kA)->front().item();
  EXPECT_EQ(isolate_slice(store, head, 0, 0), head);
  EXPECT_EQ(store.blocks.list(kA)->size(), 4u);
}

TEST(CoveredBlocks, PiecesOfRangesWithoutCutting) {
  Doc doc = new_doc();
  Transaction txn = begin_transaction(doc);
  DocStore& store = txn.store();
  SharedType* root = root_for_name(store, "t", TypeRef::Text);
  append_text(txn, root, kA, "abcde");              // [0, 5)
  put_block(store.blocks, kA, BlockRef::gc(5, 3));  // [5, 8)
  append_text(txn, root, kA, "fg");                 // [8, 10)
  ClientRanges ranges;
  ranges[kA] = ClockRanges{{2, 4}, {4, 9}, {12, 15}};
  ranges[kA + 1] = ClockRanges{{0, 5}};  // no list: skipped
  ranges[kA - 1] = ClockRanges{{0, 5}};

  std::vector<Piece> pieces;
  CoveredBlocks walk(ranges, store.blocks);
  BlockPiece p;
  while (walk.next(&p)) {
    EXPECT_EQ(p.client, kA);
    bool item = p.kind == BlockKind::Item;
    pieces.push_back(Piece{p.kind, p.clock, p.len, item ? p.first() : 0, item ? p.last() : 0});
  }
  EXPECT_EQ(pieces, (std::vector<Piece>{{BlockKind::Item, 2, 2, 2, 3},
                                        {BlockKind::Item, 4, 1, 4, 4},
                                        {BlockKind::Gc, 5, 3, 0, 0},
                                        {BlockKind::Item, 8, 1, 0, 0}}));
  EXPECT_EQ(store.blocks.list(kA)->size(), 3u);  // nothing was cut
}

TEST(CoveredBlocks, CallerMayCutWhatItWasGiven) {
  Doc doc = new_doc();
  Transaction txn = begin_transaction(doc);
  DocStore& store = txn.store();
  SharedType* root = root_for_name(store, "t", TypeRef::Text);
  append_text(txn, root, kA, "abcdef");
  append_text(txn, root, kA, "ghij");
  ClientRanges ranges;
  ranges[kA] = ClockRanges{{1, 3}, {4, 8}};
  CoveredBlocks walk(ranges, store.blocks);
  BlockPiece p;
  std::vector<std::string> cut;
  while (walk.next(&p)) {
    ItemBlock* exact = isolate_slice(store, p.item, p.first(), p.last());
    cut.emplace_back(exact->content.text().view());
  }
  EXPECT_EQ(cut, (std::vector<std::string>{"bc", "ef", "gh"}));
  EXPECT_EQ(live_text(root), "abcdefghij");
  EXPECT_EQ(store.blocks.list(kA)->size(), 6u);  // a|bc|d|ef|gh|ij
}

TEST(DeleteItem, LowersLengthsAndRecordsTheRange) {
  Doc doc = doc_with_options(options_with(OffsetKind::Bytes));
  Transaction txn = begin_transaction(doc);
  DocStore& store = txn.store();
  SharedType* array = root_for_name(store, "a", TypeRef::Array);
  SharedType* text = root_for_name(store, "t", TypeRef::Text);
  ItemBlock* values = append_values(
      txn, array, kA, {DocValue::number(1), DocValue::number(2), DocValue::number(3)});
  ItemBlock* accented = append_text(txn, text, kA, "h\xC3\xA9");
  EXPECT_EQ(array->clock_len, 3u);

  EXPECT_TRUE(delete_item(txn, values));
  EXPECT_EQ(array->clock_len, 0u);
  EXPECT_EQ(array->content_len, 0u);
  EXPECT_TRUE(delete_item(txn, accented));
  EXPECT_EQ(text->clock_len, 0u);
  EXPECT_EQ(text->content_len, 0u);  // 3 bytes for 2 units went
  EXPECT_EQ(txn.delete_set.at(kA), (ClockRanges{{0, 5}}));

  EXPECT_FALSE(delete_item(txn, values));
  EXPECT_EQ(array->clock_len, 0u);
  EXPECT_EQ(txn.delete_set.at(kA), (ClockRanges{{0, 5}}));
}

TEST(DeleteItem, NestedMapTakesItsContentAlong) {
  Doc doc = new_doc();
  {
    Transaction setup = begin_transaction(doc);
    SharedType* array = root_for_name(setup.store(), "a", TypeRef::Array);
    SharedType* map = append_type(setup, array, kA, TypeRef::Map);             // clock 0
    append_values(setup, map, kA, {DocValue::number(1)}, "x");                 // 1
    append_values(setup, map, kA, {DocValue::number(2)}, "x");                 // 2, deletes 1
    append_values(setup, map, kA, {DocValue::number(3)}, "y");                 // 3
    ItemBlock* z = append_values(setup, map, kA, {DocValue::number(4)}, "z");  // 4
    delete_item(setup, z);
    append_values(setup, map, kA, {DocValue::string("s")});  // 5: its sequence
  }
  Transaction txn = begin_transaction(doc);
  DocStore& store = txn.store();
  SharedType* array = get_root(store, "a");
  ItemBlock* owner = array->first_child;
  SharedType* map = owner->content.type();
  record_changed_type(txn, map, SharedText("y"));
  ASSERT_EQ(txn.changed_types.count(map), 1u);

  EXPECT_TRUE(delete_item(txn, owner));
  for (const char* key : {"x", "y", "z"})
    EXPECT_TRUE(map->entry(key)->is_deleted()) << key;
  EXPECT_TRUE(map->first_child->is_deleted());
  EXPECT_EQ(map->clock_len, 0u);
  // Deleted now: the owner, the values of x and y, the sequence item. z was deleted before and
  // becomes a merge candidate; the overwritten value of x is no entry and is not visited.
  EXPECT_EQ(txn.delete_set.at(kA), (ClockRanges{{0, 1}, {2, 4}, {5, 6}}));
  EXPECT_EQ(txn.merge_candidates, (std::vector<ID>{ID{kA, 4}}));
  // The deleted type's own changes are forgotten; its parent's are recorded.
  EXPECT_EQ(txn.changed_types.count(map), 0u);
  ASSERT_EQ(txn.changed_types.count(array), 1u);
  EXPECT_TRUE(txn.changed_types.at(array).sequence);
}

TEST(DeleteItem, DeepNestingUsesNoRecursion) {
  // Deep enough that a recursive delete would run out of stack.
  constexpr int kDepth = 200000;
  Doc doc = new_doc();
  Transaction txn = begin_transaction(doc);
  SharedType* type = root_for_name(txn.store(), "a", TypeRef::Array);
  ItemBlock* top = nullptr;
  for (int i = 0; i < kDepth; ++i) {
    type = append_type(txn, type, kA, i % 2 ? TypeRef::Map : TypeRef::Array,
                       i % 2 ? std::optional<std::string_view>("k") : std::nullopt);
    if (top == nullptr) top = type->owner;
  }
  append_text(txn, type, kA, "leaf");
  EXPECT_TRUE(delete_item(txn, top));
  EXPECT_EQ(txn.delete_set.at(kA), (ClockRanges{{0, kDepth + 4}}));
  EXPECT_TRUE(type->first_child->is_deleted());
}

TEST(RecordChangedType, OnlyForTypesThatExistedAndLive) {
  Doc doc = new_doc();
  SharedType* old_map = nullptr;
  {
    Transaction setup = begin_transaction(doc);
    SharedType* array = root_for_name(setup.store(), "a", TypeRef::Array);
    old_map = append_type(setup, array, kA, TypeRef::Map);
  }
  Transaction txn = begin_transaction(doc);
  SharedType* array = get_root(txn.store(), "a");
  SharedType* fresh = append_type(txn, array, kA, TypeRef::Map);
  txn.changed_types.clear();

  record_changed_type(txn, fresh, SharedText("k"));  // made by this transaction: nothing
  EXPECT_EQ(txn.changed_types.count(fresh), 0u);
  record_changed_type(txn, old_map, SharedText("k"));
  record_changed_type(txn, old_map, SharedText("k"));
  record_changed_type(txn, old_map, SharedText());
  ASSERT_EQ(txn.changed_types.count(old_map), 1u);
  EXPECT_EQ(txn.changed_types.at(old_map).keys.size(), 1u);
  EXPECT_TRUE(txn.changed_types.at(old_map).sequence);
  record_changed_type(txn, array, SharedText());  // a root always
  EXPECT_EQ(txn.changed_types.count(array), 1u);

  txn.changed_types.clear();
  delete_item(txn, old_map->owner);
  txn.changed_types.clear();
  record_changed_type(txn, old_map, SharedText("k"));  // inside a deleted type: nothing
  EXPECT_EQ(txn.changed_types.count(old_map), 0u);
}

TEST(Roots, GetRootNeverCreatesAndRootForNameSettlesTheKind) {
  Doc doc = new_doc();
  Transaction txn = begin_transaction(doc);
  DocStore& store = txn.store();
  EXPECT_EQ(get_root(store, "objects"), nullptr);
  EXPECT_TRUE(store.roots.empty());
  SharedType* undefined = root_for_name(store, "objects", TypeRef::Undefined);
  EXPECT_EQ(get_root(store, "objects"), undefined);
  EXPECT_EQ(get_root(store, "Objects"), nullptr);
  EXPECT_EQ(root_for_name(store, "objects", TypeRef::Map), undefined);
  EXPECT_EQ(undefined->kind, TypeRef::Map);
  EXPECT_EQ(root_for_name(store, "objects", TypeRef::Array)->kind, TypeRef::Map);
  EXPECT_EQ(undefined->root_name.view(), "objects");
  EXPECT_EQ(undefined->owner, nullptr);
}

TEST(SlabPool, AbsorbedObjectsBelongToTheAbsorbingPool) {
  struct Counted {
    explicit Counted(int* live) : live(live) { ++*live; }
    ~Counted() { --*live; }
    int* live;
  };
  int live = 0;
  SlabPool<Counted> doc_pool;
  std::vector<Counted*> kept;
  {
    SlabPool<Counted> update_pool;
    for (int i = 0; i < 10; ++i)
      kept.push_back(update_pool.create(&live));
    update_pool.destroy(kept.back());
    kept.pop_back();
    doc_pool.absorb(std::move(update_pool));
    EXPECT_EQ(update_pool.chunk_count(), 0u);
  }  // the update's pool is gone; its objects live on in doc_pool's chunks
  EXPECT_EQ(live, 9);
  EXPECT_EQ(doc_pool.live(), 9u);
  for (Counted* c : kept)
    EXPECT_EQ(c->live, &live);
  const size_t chunks = doc_pool.chunk_count();
  // Free and never used slots of the absorbed chunks are reused before any new chunk.
  Counted* again = doc_pool.create(&live);
  EXPECT_EQ(doc_pool.chunk_count(), chunks);
  doc_pool.destroy(again);
  for (Counted* c : kept)
    doc_pool.destroy(c);
  EXPECT_EQ(live, 0);
}

}  // namespace
}  // namespace crdt
