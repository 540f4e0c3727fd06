// Local editing of every shared type: where new items go and what they name as neighbours,
// concurrent edits at one place, positions in both offset units, formatting, and the XML of a
// text note. What the edits leave is read through the read views, on the editing replica and on
// a replica that received the edits as updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "crdt/array_edit.h"
#include "crdt/internal/doc_store.h"
#include "crdt/internal/sequence_index.h"
#include "crdt/map_edit.h"
#include "crdt/read_view.h"
#include "crdt/text_edit.h"
#include "crdt/utf8.h"
#include "crdt/xml_edit.h"
#include "tests/crdt/support/doc_view.h"
#include "tests/crdt/support/replicas.h"
#include "tests/crdt/support/rng.h"

namespace crdt {
namespace {

using namespace testkit;

// Repeated calls with one name lead to the same root, so later transactions find the text that
// earlier ones wrote.
SharedType& text_root(Transaction& txn, const char* name = "t") {
  return *root_for_name(txn.store(), name, TypeRef::Text);
}

// Opens its own read transaction, so it must not be called while this thread has a write
// transaction open on the document. Inside one, the tests call text_to_string directly. A root
// that does not exist reads as an empty string.
std::string text_of(const Doc& doc, const char* name = "t") {
  ReadTransaction read = begin_read(doc);
  const SharedType* t = get_root(read, name);
  return t == nullptr ? std::string() : text_to_string(read, *t);
}

TEST(LocalEdit, ANewItemNamesTheUnitsAroundItsPlace) {
  Doc doc = replica(7);
  UpdateRecorder recorder(doc);
  {
    Transaction txn = begin_transaction(doc);
    ASSERT_TRUE(text_insert(txn, text_root(txn), 0, "abcd").ok());
  }
  {
    Transaction txn = begin_transaction(doc);
    // Deleted in its own transaction, so that the third update holds nothing but the inserts whose
    // neighbours are checked.
    ASSERT_TRUE(text_delete(txn, text_root(txn), 2, 1).ok());  // "c" goes
  }
  {
    Transaction txn = begin_transaction(doc);
    // Indexes count live text and shift with each insert: "abd" becomes "aXbd", then "aXbYd" with
    // Y at 3, then "aXbYdZ" with Z at 5.
    ASSERT_TRUE(text_insert(txn, text_root(txn), 1, "X").ok());  // between a and b
    ASSERT_TRUE(text_insert(txn, text_root(txn), 3, "Y").ok());  // after b and the deleted c
    ASSERT_TRUE(text_insert(txn, text_root(txn), 5, "Z").ok());  // at the end
  }
  EXPECT_EQ(text_of(doc), "aXbYdZ");
  ASSERT_EQ(recorder.updates.size(), 3u);
  auto update = decode_update_v1(recorder.updates[2]);
  ASSERT_TRUE(update.ok());
  const BlockList& list = update->blocks.at(7);
  // X, Y and Z take the consecutive clocks 4, 5 and 6 but stand apart in the text, so they stay
  // three blocks.
  ASSERT_EQ(list.size(), 3u);
  struct Expect {
    std::optional<ID> origin;
    std::optional<ID> right_origin;
  };
  // The clocks of a, b, c and d are 0, 1, 2 and 3. A deleted character keeps its clock and its
  // place, which is why Y can name c as its left neighbour.
  const Expect expected[] = {
      {ID{7, 0}, ID{7, 1}},      // X: after a, before b
      {ID{7, 2}, ID{7, 3}},      // Y: after the deleted c, before d
      {ID{7, 3}, std::nullopt},  // Z: after d
  };
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].item()->origin.to_optional(), expected[i].origin) << i;
    EXPECT_EQ(list[i].item()->right_origin.to_optional(), expected[i].right_origin) << i;
  }

  // The same updates make the same text elsewhere.
  Doc other = replica(8);
  for (const Bytes& u : recorder.updates)
    apply_bytes(other, u);
  EXPECT_EQ(text_of(other), "aXbYdZ");
}

TEST(LocalEdit, ConcurrentInsertsAtOnePlaceConvergeInEveryOrder) {
  // The IDs are not in ascending order, so a result that followed the position in the array would
  // differ from one that follows the ID.
  const ClientID writers[] = {30, 10, 20};
  const char* words[] = {"three", "one", "two"};
  // Every writer has "ab" and then inserts its word between a and b, and sets one map key.
  Doc base = replica(1);
  {
    Transaction txn = begin_transaction(base);
    ASSERT_TRUE(text_insert(txn, text_root(txn), 0, "ab").ok());
  }
  std::vector<Bytes> edits;
  for (size_t w = 0; w < 3; ++w) {
    Doc doc = replica(writers[w]);
    // The base is applied before the recorder is attached, so the recorded update holds only this
    // writer's own edits.
    apply_bytes(doc, snapshot_of(base));
    UpdateRecorder recorder(doc);
    {
      Transaction txn = begin_transaction(doc);
      ASSERT_TRUE(text_insert(txn, text_root(txn), 1, words[w]).ok());
      // Set in the same transaction as the insert, so that both travel in the single update taken
      // below.
      map_set(txn, *root_for_name(txn.store(), "m", TypeRef::Map), "k", str(words[w]));
    }
    edits.push_back(recorder.updates.at(0));
  }
  // Starts sorted, because next_permutation stops after the last ordering. From here it visits all
  // six.
  std::vector<size_t> order = {0, 1, 2};
  do {
    // A new replica for each order, so that no state carries over. Writers 10, 20 and 30 wrote
    // "one", "two" and "three", hence "aonetwothreeb" and the map value "three" in every order.
    Doc doc = replica(99);
    apply_bytes(doc, snapshot_of(base));
    for (size_t i : order)
      apply_bytes(doc, edits[i]);
    // Same origins: the lower writer's insert comes first; the higher writer's value stays.
    EXPECT_EQ(
        view_of(doc, {{"t", View::Text}, {"m", View::Map}}),
        DocValue::map({{"t", str("aonetwothreeb")}, {"m", DocValue::map({{"k", str("three")}})}}));
  } while (std::next_permutation(order.begin(), order.end()));
}

// One edit of the sample text in one offset unit. The length matters only to the deletes; the
// inserts leave it at zero.
struct UnitCase {
  OffsetKind unit;
  uint32_t index;
  uint32_t len;
  const char* after;  // null: refused as inside a character
};

// "aé€😀b": a (1 byte, 1 unit), é (2, 1), € (3, 1), 😀 (4, 2), b (1, 1).
TEST(TextEdit, PositionsCountTheDocumentsUnit) {
  // In bytes é spans 1 to 3 and the face 6 to 10, so 2 and 8 fall inside a character. In UTF-16
  // the face spans 3 to 5, so 4 would part its surrogate pair.
  const UnitCase inserts[] = {
      {OffsetKind::Bytes, 0, 0, "|aé€😀b"},  {OffsetKind::Bytes, 1, 0, "a|é€😀b"},
      {OffsetKind::Bytes, 3, 0, "aé|€😀b"},  {OffsetKind::Bytes, 6, 0, "aé€|😀b"},
      {OffsetKind::Bytes, 10, 0, "aé€😀|b"}, {OffsetKind::Bytes, 2, 0, nullptr},
      {OffsetKind::Bytes, 8, 0, nullptr},   {OffsetKind::Utf16, 2, 0, "aé|€😀b"},
      {OffsetKind::Utf16, 3, 0, "aé€|😀b"},  {OffsetKind::Utf16, 5, 0, "aé€😀|b"},
      {OffsetKind::Utf16, 4, 0, nullptr},
  };
  // Both ends of a range are tested. Bytes 1+1 begins on a boundary and ends inside é, while 7+3
  // begins inside the face and ends on its boundary. The UTF-16 pairs 3+1 and 4+2 do the same with
  // the face.
  const UnitCase deletes[] = {
      {OffsetKind::Bytes, 1, 5, "a😀b"},   {OffsetKind::Bytes, 6, 4, "aé€b"},
      {OffsetKind::Bytes, 1, 1, nullptr}, {OffsetKind::Bytes, 7, 3, nullptr},
      {OffsetKind::Utf16, 1, 2, "a😀b"},   {OffsetKind::Utf16, 3, 2, "aé€b"},
      {OffsetKind::Utf16, 3, 1, nullptr}, {OffsetKind::Utf16, 4, 2, nullptr},
  };
  // The transaction ends as the lambda returns, so the caller can open its own on the document it
  // gets.
  auto fresh = [](OffsetKind unit) {
    Doc doc = replica(3, unit);
    Transaction txn = begin_transaction(doc);
    EXPECT_TRUE(text_insert(txn, text_root(txn), 0, "aé€😀b").ok());
    return doc;
  };
  for (const UnitCase& c : inserts) {
    SCOPED_TRACE(std::string(c.unit == OffsetKind::Bytes ? "bytes" : "utf16") + " insert at " +
                 std::to_string(c.index));
    Doc doc = fresh(c.unit);
    Transaction txn = begin_transaction(doc);
    auto result = text_insert(txn, text_root(txn), c.index, "|");
    if (c.after == nullptr) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind, EditError::Kind::InsideCharacter);
      // Read within the same transaction, which shows that the refusal happened before the text
      // was touched.
      EXPECT_EQ(text_to_string(txn, text_root(txn)), "aé€😀b");
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(text_to_string(txn, text_root(txn)), c.after);
    }
  }
  for (const UnitCase& c : deletes) {
    SCOPED_TRACE(std::string(c.unit == OffsetKind::Bytes ? "bytes" : "utf16") + " delete " +
                 std::to_string(c.len) + " at " + std::to_string(c.index));
    Doc doc = fresh(c.unit);
    Transaction txn = begin_transaction(doc);
    auto result = text_delete(txn, text_root(txn), c.index, c.len);
    if (c.after == nullptr) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind, EditError::Kind::InsideCharacter);
      EXPECT_EQ(text_to_string(txn, text_root(txn)), "aé€😀b");
    } else {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(text_to_string(txn, text_root(txn)), c.after);
    }
  }
  // The lengths follow the unit.
  for (OffsetKind unit : {OffsetKind::Bytes, OffsetKind::Utf16}) {
    Doc doc = fresh(unit);
    ReadTransaction read = begin_read(doc);
    // In bytes 1+2+3+4+1 = 11, and in UTF-16 units 1+1+1+2+1 = 6.
    EXPECT_EQ(get_root(read, "t")->content_len, unit == OffsetKind::Bytes ? 11u : 6u);
  }
}

TEST(TextEdit, ARangeBeyondTheTextIsRefusedAndNothingChanges) {
  Doc doc = replica(3);
  Transaction txn = begin_transaction(doc);
  SharedType& t = text_root(txn);
  ASSERT_TRUE(text_insert(txn, t, 0, "abc").ok());
  struct Case {
    const char* what;
    Status<EditError> result;
  };
  // The edits run in order on one text while the table is being filled. Each is refused, so the
  // next still meets the length 3: the ends reached are 4, 2+2 = 4 and 1+5 = 6, and the array
  // insert at 9 meets the same limit.
  Case cases[] = {
      {"insert past the end", text_insert(txn, t, 4, "x")},
      {"delete past the end", text_delete(txn, t, 2, 2)},
      {"format past the end", text_format(txn, t, 1, 5, {{"bold", DocValue::boolean(true)}})},
      {"array insert past the end", array_insert(txn, t, 9, {num(1)})},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.ok()) << c.what;
    EXPECT_EQ(c.result.error().kind, EditError::Kind::OutOfRange) << c.what;
  }
  EXPECT_EQ(cases[1].result.error().message, "the range of 2 from 2 reaches beyond the length 3");
  EXPECT_EQ(text_to_string(txn, t), "abc");
  // An empty range at the very end is allowed, since 3+0 does not pass the length.
  EXPECT_TRUE(text_delete(txn, t, 3, 0).ok());
}

// Reads the root as a list of runs. The result is returned by value, so it is copied out while the
// temporary view is still alive. It takes a read lock, so no write transaction may be open on the
// document in this thread.
DocValue delta_of(const Doc& doc) {
  return view_of(doc, {{"t", View::RichText}}).as_map().find("t")[0];
}

// Builds the expected form of one run. The attributes key is left out when there are none, since a
// plain run has only its insert and an empty map would not compare equal.
DocValue run(std::string_view text, std::vector<std::pair<std::string, DocValue>> attrs = {}) {
  std::vector<std::pair<std::string, DocValue>> op = {{"insert", str(text)}};
  if (!attrs.empty()) op.emplace_back("attributes", DocValue::map(std::move(attrs)));
  return DocValue::map(std::move(op));
}

TEST(TextEdit, FormattingSetsExactlyWhatItNames) {
  const DocValue yes = DocValue::boolean(true);
  Doc doc = replica(4);
  UpdateRecorder recorder(doc);
  // Each call is one transaction. It has ended when the call returns, so the runs can then be read
  // and the recorder has its update.
  auto edit = [&](auto&& fn) {
    Transaction txn = begin_transaction(doc);
    fn(txn, text_root(txn));
  };
  edit([](Transaction& txn, SharedType& t) {
    ASSERT_TRUE(text_insert(txn, t, 0, "hello world").ok());
  });
  edit([&](Transaction& txn, SharedType& t) {
    ASSERT_TRUE(text_format(txn, t, 0, 5, {{"bold", yes}}).ok());
  });
  EXPECT_EQ(delta_of(doc), DocValue::array({run("hello", {{"bold", yes}}), run(" world")}));

  // Typed inside a bold run without attributes it is bold; with attributes exactly those.
  edit([&](Transaction& txn, SharedType& t) {
    // "hello" becomes "he+llo", so index 4 in the next insert lies between the two l's. The bold
    // run has to be interrupted for the "i" and taken up again after it.
    ASSERT_TRUE(text_insert(txn, t, 2, "+").ok());
    ASSERT_TRUE(text_insert(txn, t, 4, "i", TextAttributes{{"italic", yes}}).ok());
  });
  EXPECT_EQ(delta_of(doc),
            DocValue::array({run("he+l", {{"bold", yes}}), run("i", {{"italic", yes}}),
                             run("lo", {{"bold", yes}}), run(" world")}));

  // Formatting across runs: italic over "lo wo", bold removed from all of it.
  edit([&](Transaction& txn, SharedType& t) {
    // In "he+lilo world" the range from 5 to 10 is "lo wo". The "i" before it is already italic
    // and not bold, so the two join into one run. A null value removes the attribute.
    ASSERT_TRUE(text_format(txn, t, 5, 5, {{"italic", yes}, {"bold", DocValue::null()}}).ok());
  });
  EXPECT_EQ(delta_of(doc), DocValue::array({run("he+l", {{"bold", yes}}),
                                            run("ilo wo", {{"italic", yes}}), run("rld")}));

  // An embed with attributes; a link whose value is a map.
  const DocValue link = DocValue::map({{"href", str("https://x.test")}});
  edit([&](Transaction& txn, SharedType& t) {
    // The embed takes one unit at the front and moves the text along by one. The "ld" that was at
    // 11 is therefore at 12 when the link is set.
    ASSERT_TRUE(text_insert_embed(txn, t, 0, DocValue::map({{"image", str("a.png")}})).ok());
    ASSERT_TRUE(text_format(txn, t, 12, 2, {{"link", link}}).ok());
  });
  EXPECT_EQ(delta_of(doc),
            DocValue::array({DocValue::map({{"insert", DocValue::map({{"image", str("a.png")}})}}),
                             run("he+l", {{"bold", yes}}), run("ilo wo", {{"italic", yes}}),
                             run("r"), run("ld", {{"link", link}})}));

  // Another replica that only saw the updates reads the same.
  Doc other = replica(5);
  for (const Bytes& u : recorder.updates)
    apply_bytes(other, u);
  EXPECT_EQ(delta_of(other), delta_of(doc));
}

// One list of steps is applied from left to right. Retained and erased lengths count through the
// old text, while inserted content uses up none of it.
TEST(TextEdit, ADeltaAppliesStepByStep) {
  const DocValue yes = DocValue::boolean(true);
  Doc doc = replica(4, OffsetKind::Utf16);
  Transaction txn = begin_transaction(doc);
  SharedType& t = text_root(txn);
  ASSERT_TRUE(text_insert(txn, t, 0, "Grüße, 😀!").ok());
  const std::vector<Delta> delta = {
      Delta::retain(5, {{"bold", yes}}),  // "Grüße" bold
      Delta::erase(1),                    // ","
      Delta::insert_text(" and", {{"italic", yes}}),
      Delta::retain(3),  // " 😀" (the face counts 2)
      Delta::insert_embed(str("pic")),
  };
  // The first retain covers 0 to 5, the erase takes the comma at 5, " and" goes in there, and the
  // next retain passes the space and the face. That leaves the embed just before "!".
  ASSERT_TRUE(text_apply_delta(txn, t, delta).ok());
  EXPECT_EQ(delta_value(txn, text_to_delta(txn, t)),
            DocValue::array({run("Grüße", {{"bold", yes}}), run(" and", {{"italic", yes}}),
                             run(" 😀"), DocValue::map({{"insert", str("pic")}}), run("!")}));
  // A delta with a step that cannot be applied is refused whole, the steps before it included.
  const std::string before = text_to_string(txn, t);
  struct Refused {
    const char* what;
    std::vector<Delta> delta;
    EditError::Kind kind;
  };
  // The text is now 14 units long: 5 for the word, 4 for " and", 3 for the space and the face,
  // then the embed and "!". The face spans 10 to 12, so retaining 11 ends inside it, and 1+9
  // reaches its start, from where erasing 1 would halve it.
  const Refused refused[] = {
      {"delete beyond the end",
       {Delta::insert_text("x", {{"bold", yes}}), Delta::retain(3), Delta::erase(100)},
       EditError::Kind::OutOfRange},
      {"format beyond the end",
       {Delta::erase(2), Delta::retain(100, {{"bold", yes}})},
       EditError::Kind::OutOfRange},
      {"retain into the face",
       {Delta::insert_text("y"), Delta::retain(11), Delta::erase(1)},
       EditError::Kind::InsideCharacter},
      {"delete half of the face",
       {Delta::retain(1, {{"italic", yes}}), Delta::retain(9), Delta::erase(1)},
       EditError::Kind::InsideCharacter},
  };
  for (const Refused& c : refused) {
    auto result = text_apply_delta(txn, t, c.delta);
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error().kind, c.kind) << c.what;
    // Plain text shows whether an insert or an erase before the bad step was kept, such as the "x"
    // or the "y".
    EXPECT_EQ(text_to_string(txn, t), before) << c.what;
  }
  // Formatting does not show in the plain text, so the runs are compared as well. An italic left
  // on the first letter by the last case would appear only here.
  EXPECT_EQ(delta_value(txn, text_to_delta(txn, t)),
            DocValue::array({run("Grüße", {{"bold", yes}}), run(" and", {{"italic", yes}}),
                             run(" 😀"), DocValue::map({{"insert", str("pic")}}), run("!")}));
}

TEST(ArrayEdit, InsertsDeletesAndNestedTypes) {
  Doc doc = replica(6);
  UpdateRecorder recorder(doc);
  {
    Transaction txn = begin_transaction(doc);
    SharedType& a = *root_for_name(txn.store(), "a", TypeRef::Array);
    ASSERT_TRUE(array_push(txn, a, {num(1), num(2), num(3)}).ok());
    ASSERT_TRUE(array_insert(txn, a, 1, {str("x"), str("y")}).ok());  // 1 x y 2 3
    // Index 5 equals the length, so this appends. The call returns a pointer to the new map, which
    // can be filled at once in the same transaction.
    auto nested = array_insert_type(txn, a, 5, TypeRef::Map);
    ASSERT_TRUE(nested.ok());
    map_set(txn, **nested, "k", DocValue::boolean(true));
    ASSERT_TRUE(array_delete(txn, a, 2, 2).ok());  // 1 x 3 {k}
    EXPECT_EQ(array_get(txn, a, 1)->value(), str("x"));
    EXPECT_EQ(array_get(txn, a, 3)->kind(), SharedValue::Kind::Map);
    // The array has four elements, so index 4 is just past the end and yields an empty optional,
    // not an error.
    EXPECT_FALSE(array_get(txn, a, 4).has_value());
    // The range would reach 3+2 = 5, beyond the length 4, so it is refused and the last element
    // stays, as the expected value shows.
    EXPECT_FALSE(array_delete(txn, a, 3, 2).ok());
  }
  const DocValue expected =
      DocValue::map({{"a", DocValue::array({num(1), str("x"), num(3),
                                            DocValue::map({{"k", DocValue::boolean(true)}})})}});
  EXPECT_EQ(view_of(doc, {{"a", View::Array}}), expected);
  Doc other = replica(7);
  for (const Bytes& u : recorder.updates)
    apply_bytes(other, u);
  EXPECT_EQ(view_of(other, {{"a", View::Array}}), expected);
}

TEST(MapEdit, SettingAKeyReplacesItsValue) {
  Doc doc = replica(6);
  Transaction txn = begin_transaction(doc);
  SharedType& m = *root_for_name(txn.store(), "m", TypeRef::Map);
  map_set(txn, m, "a", num(1));
  // The pointer is kept to see what becomes of the old item: replacing the value marks it as
  // deleted, and it can still be inspected in this transaction.
  ItemBlock* first = m.entry("a");
  map_set(txn, m, "a", num(2));
  EXPECT_TRUE(first->is_deleted());
  SharedType* inner = map_set_type(txn, m, "b", TypeRef::Text);
  ASSERT_TRUE(text_insert(txn, *inner, 0, "deep").ok());
  map_set(txn, m, "c", DocValue::null());
  EXPECT_TRUE(map_contains(txn, m, "c"));  // a Null value is a value
  EXPECT_TRUE(map_delete(txn, m, "c"));
  // The result tells whether there was a live value to delete, so the second call returns false.
  EXPECT_FALSE(map_delete(txn, m, "c"));
  EXPECT_FALSE(map_contains(txn, m, "c"));
  EXPECT_EQ(map_get(txn, m, "a")->value(), num(2));
  EXPECT_EQ(map_get(txn, m, "b")->kind(), SharedValue::Kind::Text);
  EXPECT_FALSE(map_get(txn, m, "zz").has_value());
  std::vector<std::string> keys = map_keys(txn, m);
  // Sorted first, so that the comparison does not depend on the order in which the map lists its
  // keys.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(map_size(txn, m), 2u);
  // The nested text appears as its plain string, and the deleted key leaves no trace.
  EXPECT_EQ(map_to_json(txn, m), DocValue::map({{"a", num(2)}, {"b", str("deep")}}));
}

// A text note's body as the rich-text editor stores it: a paragraph with marked runs, a heading
// with its level, a bullet list, a code block with a null language.
TEST(XmlEdit, ANoteBodyIsWrittenAndReadBack) {
  const DocValue yes = DocValue::boolean(true);
  Doc doc = replica(9);
  UpdateRecorder recorder(doc);
  {
    Transaction txn = begin_transaction(doc);
    SharedType& note = *root_for_name(txn.store(), "note:abc", TypeRef::XmlFragment);
    auto heading = xml_insert_element(txn, note, 0, "heading");
    ASSERT_TRUE(heading.ok());
    xml_set_attribute(txn, **heading, "level", num(2));
    auto title = xml_insert_text(txn, **heading, 0);
    ASSERT_TRUE(title.ok());
    ASSERT_TRUE(text_insert(txn, **title, 0, "Plan").ok());

    auto para = xml_insert_element(txn, note, 1, "paragraph");
    auto run = xml_insert_text(txn, **para, 0);
    ASSERT_TRUE(text_insert(txn, **run, 0, "Go ").ok());
    ASSERT_TRUE(text_insert(txn, **run, 3, "now", TextAttributes{{"bold", yes}}).ok());
    // "Go " fills 0 to 3 and "now" 3 to 6. An insert at 6 without attributes takes over the bold
    // to its left, so the bold run becomes "now here".
    ASSERT_TRUE(text_insert(txn, **run, 6, " here").ok());  // continues the bold run
    // The range from 7 to 11 is "here". It gains the link and loses the bold, while the space at 6
    // stays bold. That is why the expected body has a space inside the bold tag.
    ASSERT_TRUE(text_format(txn, **run, 7, 4,
                            {{"link", DocValue::map({{"href", str("/b")}})}, {"bold", DocValue()}})
                    .ok());
    // The text node counts as one child whatever its length, so index 1 is right behind it.
    auto hard_break = xml_insert_element(txn, **para, 1, "hardBreak");
    ASSERT_TRUE(hard_break.ok());

    auto list = xml_insert_element(txn, note, 2, "bulletList");
    for (uint32_t i = 0; i < 2; ++i) {
      auto item = xml_insert_element(txn, **list, i, "listItem");
      auto p = xml_insert_element(txn, **item, 0, "paragraph");
      auto t = xml_insert_text(txn, **p, 0);
      ASSERT_TRUE(text_insert(txn, **t, 0, i == 0 ? "one" : "two").ok());
    }
    auto code = xml_insert_element(txn, note, 3, "codeBlock");
    // A null attribute is stored and later written out as "null". It is not the same as removing
    // the attribute, which is done to "tmp" below.
    xml_set_attribute(txn, **code, "language", DocValue::null());
    xml_set_attribute(txn, **code, "tmp", num(1));
    EXPECT_TRUE(xml_remove_attribute(txn, **code, "tmp"));

    // Children and attributes read back.
    const std::vector<SharedValue> children = xml_children(txn, note);
    ASSERT_EQ(children.size(), 4u);
    EXPECT_EQ(children[2].type()->tag_name.view(), "bulletList");
    auto attributes = xml_attributes(txn, **heading);
    ASSERT_EQ(attributes.size(), 1u);
    EXPECT_EQ(attributes[0].first, "level");
    EXPECT_EQ(xml_get_attribute(txn, **code, "language")->value(), DocValue::null());
    EXPECT_FALSE(xml_get_attribute(txn, **code, "tmp").has_value());
  }
  // The marks on a text become tags around their run, with the fields of a map value as the tag's
  // attributes. The number 2 is written as a quoted string.
  const std::string body =
      "<heading level=\"2\">Plan</heading>"
      "<paragraph>Go <bold>now </bold><link href=\"/b\">here</link><hardBreak>"
      "</hardBreak></paragraph>"
      "<bulletList><listItem><paragraph>one</paragraph></listItem>"
      "<listItem><paragraph>two</paragraph></listItem></bulletList>"
      "<codeBlock language=\"null\"></codeBlock>";
  EXPECT_EQ(view_of(doc, {{"note:abc", View::Xml}}).as_map().find("note:abc")[0], str(body));

  Doc other = replica(10);
  // The updates alone have to carry the elements, attributes and marks, since this replica starts
  // out empty.
  for (const Bytes& u : recorder.updates)
    apply_bytes(other, u);
  EXPECT_EQ(view_of(other, {{"note:abc", View::Xml}}).as_map().find("note:abc")[0], str(body));

  // Deleting a child takes everything inside it.
  {
    Transaction txn = begin_transaction(other);
    SharedType& note = *root_for_name(txn.store(), "note:abc", TypeRef::XmlFragment);
    // Children 1 and 2 are the paragraph and the list, which leaves the heading and the code
    // block.
    ASSERT_TRUE(xml_delete(txn, note, 1, 2).ok());
    EXPECT_EQ(xml_fragment_to_string(txn, note),
              "<heading level=\"2\">Plan</heading><codeBlock language=\"null\"></codeBlock>");
  }
}

}  // namespace
}  // namespace crdt

namespace crdt {
namespace {

// A text as its characters, with the units each takes.
struct ModelText {
  // One whole character in each string, so erasing or inserting elements can never cut a character
  // in two.
  std::vector<std::string> chars;
  OffsetKind unit;

  // Cuts the text at the lengths the decoder reports. Each length must be above zero for the loop
  // to advance.
  static std::vector<std::string> split(std::string_view s) {
    std::vector<std::string> out;
    for (size_t i = 0; i < s.size();) {
      size_t n = decode_utf8_at(s, i).length;
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  // A character of four UTF-8 bytes lies beyond U+FFFF and takes a surrogate pair in UTF-16, hence
  // 2. The shorter ones take 1.
  uint32_t width(const std::string& c) const {
    if (unit == OffsetKind::Bytes) return static_cast<uint32_t>(c.size());
    return c.size() == 4 ? 2 : 1;
  }
  // Turns a character position into an offset for the edit calls. With "a", "é" and "😀", two
  // characters before the place give 3 in bytes and 2 in UTF-16. Offsets made this way fall on
  // character boundaries.
  uint32_t units_before(size_t chars_before) const {
    uint32_t n = 0;
    for (size_t i = 0; i < chars_before; ++i)
      n += width(chars[i]);
    return n;
  }
  std::string str() const {
    std::string s;
    for (const std::string& c : chars)
      s += c;
    return s;
  }
};

// Joins one to four pieces. They mix characters of one to four bytes, so the two offset units
// drift apart and a mistake between them shows up.
std::string some_text(Rng& rng) {
  static const char* pieces[] = {"a", "b", "xyz", "é", "€", "😀", "hello", " "};
  std::string s;
  for (uint32_t n = 1 + rng.below(4); n > 0; --n)
    s += pieces[rng.below(8)];
  return s;
}

// The index of content lengths a sequence may keep agrees with the sequence itself: the same
// items in the same order, each counting its live content, every sum right.
void expect_index_agrees(const Doc& doc) {
  // A read lock is taken here, so the caller's write transaction must have ended. That also means
  // the check sees the sequence after the commit has merged its items.
  ReadTransaction read = begin_read(doc);
  const SharedType* t = get_root(read, "t");
  // Without an index there is nothing to compare, so the runs that set none pass through here
  // quietly.
  if (t == nullptr || t->sequence_index() == nullptr) return;
  EXPECT_TRUE(t->sequence_index()->consistent_with(t->first_child));
  EXPECT_EQ(t->sequence_index()->total(), t->content_len);
}

// Runs of typing, deleting and formatting by index, in transactions of a few edits, now and then
// with a peer's edits anywhere in the text arriving in between (which makes the position markers
// start over, and cuts and merges items the index holds) and commits merging what was typed (which
// moves the markers and merges items): the text always equals a plain model of it, whether edits
// find their places by walking from a marker or through an index of the sequence.
TEST(TextEdit, EditsByIndexMatchAPlainModelWhateverTheMarkersDo) {
  for (const bool indexed : {false, true}) {
    for (OffsetKind unit : {OffsetKind::Bytes, OffsetKind::Utf16}) {
      for (uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(std::string(indexed ? "indexed " : "") +
                     (unit == OffsetKind::Bytes ? "bytes" : "utf16") + " seed " +
                     std::to_string(seed));
        // The seed fixes the whole run, and the trace names it, so a failure can be repeated.
        Rng rng(seed);
        Doc doc = replica(2, unit);
        Doc peer = replica(3, unit);
        if (indexed) {
          Transaction txn = begin_transaction(doc);
          SharedType& t = text_root(txn);
          // Set while the text is still empty, so the index has to follow every later change and
          // is never built from finished content.
          t.set_sequence_index(std::make_unique<SequenceIndex>(t.first_child, unit));
        }
        ModelText model{{}, unit};
        size_t cursor = 0;  // in characters: edits cluster around it, as typing does
        for (int round = 0; round < 400; ++round) {
          if (rng.below(20) == 0) {
            // The peer gets the current text first, so its edit can land anywhere in it. The
            // second sync brings the edit back.
            sync(doc, peer);
            {
              Transaction txn = begin_transaction(peer);
              SharedType& t = text_root(txn);
              const std::vector<std::string> chars = ModelText::split(text_to_string(txn, t));
              ModelText peer_text{chars, unit};
              const size_t at = rng.below(chars.size() + 1);
              if (at < chars.size() && rng.below(2) == 0) {
                const size_t n = std::min<size_t>(chars.size() - at, 1 + rng.below(6));
                const uint32_t from = peer_text.units_before(at);
                // The length is the difference of two offsets, so both ends of the range lie on
                // character boundaries in either unit.
                ASSERT_TRUE(text_delete(txn, t, from, peer_text.units_before(at + n) - from).ok());
              }
              // The offset is still right after the delete, because only characters behind this
              // place were removed.
              ASSERT_TRUE(text_insert(txn, t, peer_text.units_before(at), "<peer>").ok());
            }
            sync(doc, peer);
            expect_index_agrees(doc);
            // The peer's edit is not replayed on the model, which is read anew from the document.
            // The text may have become shorter, so the cursor is pulled back to its end where
            // needed.
            model.chars = ModelText::split(text_of(doc));
            cursor = std::min(cursor, model.chars.size());
          }
          {
            Transaction txn = begin_transaction(doc);
            SharedType& t = text_root(txn);
            for (uint32_t k = 1 + rng.below(4); k > 0; --k) {
              // About one edit in eight jumps elsewhere, and the end of the text is a possible
              // target. The others stay close to the previous edit.
              if (rng.below(8) == 0) cursor = rng.below(model.chars.size() + 1);
              if (rng.below(10) == 0 && cursor > 0) {
                // Marks in the text, and items cut where they begin and end.
                const size_t n = std::min<size_t>(cursor, 1 + rng.below(5));
                const uint32_t from = model.units_before(cursor - n);
                const uint32_t len = model.units_before(cursor) - from;
                // Formatting changes no characters, so the model is left alone. The checks below
                // then show that the marks add nothing to the length or the text.
                ASSERT_TRUE(text_format(txn, t, from, len,
                                        TextAttributes{{"bold", DocValue::boolean(true)}})
                                .ok());
              } else if (rng.below(3) == 0 && cursor > 0) {
                // Deletes backwards from the cursor, as a backspace does, and takes at most what
                // lies before it. Both offsets are worked out before the model loses the
                // characters.
                const size_t n = std::min<size_t>(cursor, 1 + rng.below(3));
                const uint32_t from = model.units_before(cursor - n);
                const uint32_t len = model.units_before(cursor) - from;
                ASSERT_TRUE(text_delete(txn, t, from, len).ok());
                model.chars.erase(model.chars.begin() + static_cast<std::ptrdiff_t>(cursor - n),
                                  model.chars.begin() + static_cast<std::ptrdiff_t>(cursor));
                cursor -= n;
              } else {
                const std::string s = some_text(rng);
                ASSERT_TRUE(text_insert(txn, t, model.units_before(cursor), s).ok());
                const std::vector<std::string> added = ModelText::split(s);
                model.chars.insert(model.chars.begin() + static_cast<std::ptrdiff_t>(cursor),
                                   added.begin(), added.end());
                cursor += added.size();
              }
              // The length is compared after each edit, which pins a wrong count to the edit that
              // caused it. The whole text is compared once for each transaction.
              ASSERT_EQ(t.content_len, model.units_before(model.chars.size()));
            }
            ASSERT_EQ(text_to_string(txn, t), model.str()) << "round " << round;
          }
          // Runs after the block has closed, when the commit has merged what was typed and the
          // lock is free.
          expect_index_agrees(doc);
        }
        // The last exchange carries over the edits made since the previous one. Both replicas must
        // then read the same, and the index must still hold.
        sync(doc, peer);
        EXPECT_EQ(text_of(peer), text_of(doc));
        expect_index_agrees(doc);
      }
    }
  }
}

}  // namespace
}  // namespace crdt
