/*
 * Builds small documents block by block through test helpers, then reads them back and compares
 * the results with literal values. Reading goes through map and array cursors, through plain JSON
 * values, and through text forms such as tags and formatted runs. Builders run inside one
 * transaction, and a read transaction is opened on the finished document. Where a defect sink is
 * attached, the tests also check what was reported, which is nothing for sound documents. The last
 * tests nest types very deeply to show that reading does not depend on the native stack.
 */
#include "crdt/read_view.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crdt/json.h"
#include "crdt/transaction.h"
#include "tests/crdt/support/store_builder.h"

namespace crdt {
namespace {

using namespace testkit;

// The blocks in these documents share one writing client, so no concurrent edits come into play.
constexpr ClientID kA = 7;
// Offsets count either bytes or UTF-16 units. Tests that loop over both demand the same elements
// and text, although the stored lengths differ.
constexpr OffsetKind kBothKinds[] = {OffsetKind::Bytes, OffsetKind::Utf16};

const char* kind_name(OffsetKind kind) {
  return kind == OffsetKind::Bytes ? "Bytes" : "Utf16";
}

// A document of that offset kind, filled by `fill` in one committed transaction.
Doc build(OffsetKind kind, const std::function<void(Transaction&)>& fill) {
  DocOptions options = default_doc_options();
  options.offset_kind = kind;
  Doc doc = doc_with_options(options);
  // The transaction is a local of this function, so it has ended by the time a caller opens a read
  // on the returned document.
  Transaction txn = begin_transaction(doc);
  fill(txn);
  return doc;
}

// Malformed text records a failure and gives a default value, so a typo in a test literal shows up
// as its own message.
DocValue json(std::string_view text) {
  auto value = parse_json_text(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : DocValue();
}

DocValue str(std::string_view text) {
  return DocValue::string(std::string(text));
}

std::string json_text(const DocValue& value) {
  Bytes out;
  write_json_text(out, value);
  return std::string(out.begin(), out.end());
}

std::vector<std::string> texts_of(const std::vector<SharedValue>& values) {
  std::vector<std::string> out;
  for (const SharedValue& v : values)
    out.push_back(shared_value_text(v));
  return out;
}

// Used while filling a document, when the root's kind must be given; the tests later fetch it by
// name with get_root.
SharedType* root(Transaction& txn, std::string_view name, TypeRef kind) {
  return root_for_name(txn.store(), name, kind);
}

// ---- SharedValue and content

TEST(SharedValue, KindAndTextOfEveryReference) {
  // References to an XML hook, a subdocument type or an undefined type share the kind Undefined.
  // They still count as types and still give back their pointer, so is_type must be asked rather
  // than inferred from the kind.
  struct Case {
    TypeRef type;
    SharedValue::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {TypeRef::Array, SharedValue::Kind::Array, "ArrayRef"},
      {TypeRef::Map, SharedValue::Kind::Map, "MapRef"},
      {TypeRef::Text, SharedValue::Kind::Text, "TextRef"},
      {TypeRef::XmlElement, SharedValue::Kind::XmlElement, "XmlElementRef"},
      {TypeRef::XmlFragment, SharedValue::Kind::XmlFragment, "XmlFragmentRef"},
      {TypeRef::XmlHook, SharedValue::Kind::Undefined, "UndefinedRef"},
      {TypeRef::XmlText, SharedValue::Kind::XmlText, "XmlTextRef"},
      {TypeRef::Subdocument, SharedValue::Kind::Undefined, "UndefinedRef"},
      {TypeRef::Undefined, SharedValue::Kind::Undefined, "UndefinedRef"},
  };
  for (const Case& c : cases) {
    SharedType type(c.type);
    SharedValue v = SharedValue::of_type(&type);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_TRUE(v.is_type());
    EXPECT_EQ(v.type(), &type);
    EXPECT_EQ(shared_value_text(v), c.text);
  }

  // A default value reads as null, and strings appear without quotes, unlike in JSON.
  EXPECT_EQ(shared_value_text(SharedValue()), "null");
  EXPECT_EQ(shared_value_text(DocValue::number(1.5)), "1.5");
  EXPECT_EQ(shared_value_text(str("plain")), "plain");
  DocOptions options = default_doc_options();
  options.guid = "guid-1";
  SharedValue doc = SharedValue::of_doc(doc_with_options(options));
  EXPECT_EQ(doc.kind(), SharedValue::Kind::Doc);
  EXPECT_EQ(shared_value_text(doc), "Doc(guid:guid-1)");
}

// The offset counts elements, not bytes, and affects just the elements read. The last value
// belongs to the whole content: reading three values from offset 2 gives one element, and the last
// value is the same as from offset 0.
TEST(ContentRead, ElementsAndLastValueOfEveryKind) {
  DocOptions sub_options = default_doc_options();
  sub_options.guid = "sub";
  struct Case {
    const char* name;
    // Content is made anew when its case runs, since a case such as "type" owns a nested type
    // through a unique pointer.
    std::function<BlockContent()> make;
    uint32_t offset;
    std::vector<std::string> read;  // shared_value_text of each element
    std::optional<std::string> last;
  };
  const Case cases[] = {
      {"any",
       [] {
         return BlockContent::any({DocValue::number(1), str("a"), DocValue::boolean(true)});
       },
       0,
       {"1", "a", "true"},
       "true"},
      {"any from 2",
       [] {
         return BlockContent::any({DocValue::number(1), str("a"), DocValue::boolean(true)});
       },
       2,
       {"true"},
       "true"},
      {"empty any", [] { return BlockContent::any({}); }, 0, {}, std::nullopt},
      {"json texts stay unparsed",
       [] {
         return BlockContent::json({"{\"a\":1}", "[2]"});
       },
       1,
       {"[2]"},
       "[2]"},
      {"string, one element per character",
       [] {
         // The characters take one, two, four and one bytes but count as four elements. The
         // literal is split before "b" because a hex escape would otherwise take that letter as
         // another digit. The last value is the whole string, not its last character.
         return BlockContent::string(
             ShortText("a\xC3\xA9\xF0\x9F\x98\x80"
                       "b"));
       },
       0,
       {"a", "\xC3\xA9", "\xF0\x9F\x98\x80", "b"},
       "a\xC3\xA9\xF0\x9F\x98\x80"
       "b"},
      {"string from a character offset",
       [] {
         return BlockContent::string(
             ShortText("a\xC3\xA9\xF0\x9F\x98\x80"
                       "b"));
       },
       2,
       {"\xF0\x9F\x98\x80", "b"},
       "a\xC3\xA9\xF0\x9F\x98\x80"
       "b"},
      {"ill-formed bytes kept as stored",
       [] {
         // A byte that begins no valid character becomes an element of its own and is not
         // replaced, so joining the elements gives back the stored bytes.
         return BlockContent::string(
             ShortText("a\xFF"
                       "b"));
       },
       0,
       {"a", "\xFF", "b"},
       "a\xFF"
       "b"},
      {"binary",
       [] {
         return BlockContent::binary(Bytes{1, 0xAB});
       },
       0,
       {"0x01ab"},
       "0x01ab"},
      {"embed",
       [] { return BlockContent::embed(json("{\"image\":\"x.png\"}")); },
       0,
       {"{image: x.png}"},
       "{image: x.png}"},
      {"deleted", [] { return BlockContent::deleted(3); }, 0, {}, std::nullopt},
      {"format",
       [] { return BlockContent::format(SharedText("bold"), DocValue::boolean(true)); },
       0,
       {},
       std::nullopt},
      {"type",
       [] { return BlockContent::type(std::make_unique<SharedType>(TypeRef::Map)); },
       0,
       {"MapRef"},
       "MapRef"},
      {"doc",
       [&] { return BlockContent::doc(doc_with_options(sub_options)); },
       0,
       {"Doc(guid:sub)"},
       "Doc(guid:sub)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockContent content = c.make();
    std::vector<SharedValue> read;
    content_read(content, c.offset, read);
    EXPECT_EQ(texts_of(read), c.read);
    std::vector<SharedValue> whole = content_values(content);
    // The full read must agree with the separate element count, and skipping the offset must
    // account for the rest: 2 skipped plus 1 read makes 3. Deleted content and formatting marks
    // have no elements.
    EXPECT_EQ(whole.size(), content_element_count(content));
    EXPECT_EQ(whole.size(), c.offset + c.read.size());
    auto last = content_last_value(content);
    EXPECT_EQ(last.has_value(), c.last.has_value());
    if (last && c.last) {
      EXPECT_EQ(shared_value_text(*last), *c.last);
    }
  }
}

// ---- maps

TEST(MapEntries, LiveKeysWithTheirLastValue) {
  Doc doc = build(OffsetKind::Bytes, [](Transaction& txn) {
    SharedType* m = root(txn, "m", TypeRef::Map);
    // Three items under one key: the last one written is the value the map shows.
    for (int i = 1; i <= 3; ++i)
      append_values(txn, m, kA, {DocValue::number(i)}, "thrice");
    delete_item(txn, append_values(txn, m, kA, {str("x")}, "gone"));
    append_json(txn, m, kA, {"{\"x\":1}"}, "json");
    // This item is live but its content has no value, so the cursor passes over it while the plain
    // view below keeps the key as null.
    append_item(txn, m, kA, BlockContent::format(SharedText("b"), DocValue::boolean(true)), 1,
                "format");
    // The length given is 3, one per character, yet the map entry gives the whole string "run" as
    // a single value.
    append_item(txn, m, kA, BlockContent::string(ShortText("run")), 3, "string");
    SharedType* nested = append_type(txn, m, kA, TypeRef::Map, "nested");
    append_values(txn, nested, kA, {str("v")}, "k");
    append_text(txn, append_type(txn, m, kA, TypeRef::Text, "text"), kA, "hello");
  });
  ReadTransaction txn = begin_read(doc);
  SharedType* m = get_root(txn, "m");
  ASSERT_NE(m, nullptr);

  std::map<std::string, std::string> seen;
  MapCursor cursor(*m);
  // The count covers the stored entries, including the deleted "gone" and the valueless "format".
  // Five of the seven are then yielded, so left() is an upper bound on the entries to come, not
  // their exact number.
  EXPECT_EQ(cursor.left(), 7u);
  while (auto entry = map_entries_next(cursor, txn)) {
    EXPECT_FALSE(entry->block->is_deleted());
    // A failed emplace would mean the cursor yielded the same key twice. The ordered map also
    // frees the comparison from the order of the entries.
    EXPECT_TRUE(seen.emplace(std::string(entry->key), shared_value_text(entry->value)).second);
  }
  EXPECT_EQ(cursor.left(), 0u);
  EXPECT_FALSE(map_entries_next(cursor, txn));
  EXPECT_EQ(seen, (std::map<std::string, std::string>{{"thrice", "3"},
                                                      {"json", "{\"x\":1}"},
                                                      {"string", "run"},
                                                      {"nested", "MapRef"},
                                                      {"text", "TextRef"}}));

  // The plain view keeps a key whose content holds no value, as null.
  EXPECT_EQ(map_to_json(txn, *m), json(R"({"thrice":3,"json":"{\"x\":1}","format":null,
      "string":"run","nested":{"k":"v"},"text":"hello"})"));
}

// ---- arrays

// A sequence of five blocks: three values, two deleted values, a formatting mark, a text of two
// characters (three UTF-16 units, six bytes), one more value.
void fill_mixed_sequence(Transaction& txn) {
  // Deleted values and the formatting mark lie between the third value and the text, so a reader
  // that goes on from 3 to the next element has to cross two blocks that give nothing.
  SharedType* a = root(txn, "a", TypeRef::Array);
  append_values(txn, a, kA, {DocValue::number(1), DocValue::number(2), DocValue::number(3)});
  delete_item(txn, append_values(txn, a, kA, {str("x"), str("y")}));
  append_format(txn, a, kA, "bold", DocValue::boolean(true));
  append_text(txn, a, kA, "\xC3\xA9\xF0\x9F\x98\x80");
  append_values(txn, a, kA, {DocValue::number(4)});
}

const std::vector<std::string> kMixedElements = {"1", "2", "3", "\xC3\xA9", "\xF0\x9F\x98\x80",
                                                 "4"};

TEST(ArrayCursor, ReadsTheSameElementsInEitherOffsetKind) {
  for (OffsetKind kind : kBothKinds) {
    SCOPED_TRACE(kind_name(kind));
    Doc doc = build(kind, fill_mixed_sequence);
    ReadTransaction txn = begin_read(doc);
    const SharedType& a = *get_root(txn, "a");
    // Three lengths for one sequence. clock_len counts live UTF-16 units: 3 values, 3 for the text
    // and 1 value make 7. content_len follows the offset kind, so the text's six bytes give 10 in
    // Bytes. Elements number 6, because the character of two units is one element.
    EXPECT_EQ(a.clock_len, 7u);
    EXPECT_EQ(a.content_len, kind == OffsetKind::Bytes ? 10u : 7u);
    EXPECT_EQ(array_length(txn, a), 6u);

    // One at a time from a fresh cursor: every element, and the index ends at the length.
    ArrayCursor one(a);
    EXPECT_FALSE(one.finished());
    std::vector<SharedValue> read;
    while (auto element = array_next(one, txn))
      read.push_back(*element);
    EXPECT_EQ(texts_of(read), kMixedElements);
    EXPECT_EQ(one.index(), 6u);
    EXPECT_TRUE(one.finished());

    // Two at a time: the cursor keeps its place inside a block.
    ArrayCursor pairs(a);
    std::vector<std::string> seen;
    SharedValue slots[2];
    // The second pair is 3 and the accented character, so one call finishes a block, skips the
    // deleted and formatting blocks and stops inside the text. Six elements divide evenly, so the
    // loop ends with a read of 0 and no odd element is lost.
    while (array_read_range(pairs, txn, slots) == 2) {
      seen.push_back(shared_value_text(slots[0]));
      seen.push_back(shared_value_text(slots[1]));
    }
    EXPECT_EQ(seen, kMixedElements);

    // More than remain: nothing read, the cursor unchanged. From index 4, three more fit in
    // clock_len (7) but only two elements are left: the astral character counts two units.
    ArrayCursor cursor(a);
    SharedValue seven[7];
    // Seven slots equal clock_len, so the length alone does not rule the request out; the walk
    // finds six elements, and the cursor must then be back at its start.
    EXPECT_EQ(array_read_range(cursor, txn, seven), 0u);
    EXPECT_EQ(cursor.index(), 0u);
    SharedValue four[4];
    EXPECT_EQ(array_read_range(cursor, txn, four), 4u);
    EXPECT_EQ(shared_value_text(four[3]), "\xC3\xA9");
    SharedValue three[3];
    // After the refused read, the same cursor still delivers the two remaining elements below,
    // which shows that its place inside the text block was restored along with its index.
    EXPECT_EQ(array_read_range(cursor, txn, three), 0u);
    EXPECT_EQ(cursor.index(), 4u);
    EXPECT_EQ(array_read_range(cursor, txn, std::span<SharedValue>(three, 2)), 2u);
    EXPECT_EQ(texts_of({three[0], three[1]}), (std::vector<std::string>{"\xF0\x9F\x98\x80", "4"}));
    EXPECT_TRUE(cursor.finished());
    EXPECT_EQ(array_read_range(cursor, txn, std::span<SharedValue>(three, 1)), 0u);

    EXPECT_EQ(array_to_json(txn, a), json("[1,2,3,\"\xC3\xA9\",\"\xF0\x9F\x98\x80\",4]"));
  }
}

// A sequence whose content was deleted must look like one that never had content: no element,
// index still 0, length 0 and an empty JSON array instead of null.
TEST(ArrayCursor, EmptyAndDeletedOnlySequences) {
  Doc doc = build(OffsetKind::Bytes, [](Transaction& txn) {
    root(txn, "empty", TypeRef::Array);
    SharedType* gone = root(txn, "gone", TypeRef::Array);
    delete_item(txn, append_values(txn, gone, kA, {DocValue::number(1)}));
  });
  ReadTransaction txn = begin_read(doc);
  for (const char* name : {"empty", "gone"}) {
    SCOPED_TRACE(name);
    const SharedType& a = *get_root(txn, name);
    ArrayCursor cursor(a);
    EXPECT_FALSE(array_next(cursor, txn));
    EXPECT_EQ(cursor.index(), 0u);
    EXPECT_EQ(array_length(txn, a), 0u);
    EXPECT_EQ(array_to_json(txn, a), DocValue::array({}));
  }
}

TEST(TextAsArray, CharactersAgreeWithTheTextInEitherOffsetKind) {
  for (OffsetKind kind : kBothKinds) {
    SCOPED_TRACE(kind_name(kind));
    Doc doc = build(kind, [](Transaction& txn) {
      SharedType* t = root(txn, "t", TypeRef::Text);
      append_text(txn, t, kA, "h\xC3\xA9llo ");
      // The deleted run and the two formatting marks split the text into separate blocks, yet they
      // must not appear among the characters.
      delete_item(txn, append_text(txn, t, kA, "cut"));
      append_format(txn, t, kA, "bold", DocValue::boolean(true));
      append_text(txn, t, kA, "\xF0\x9F\x98\x80 w\xC3\xB6rld");
      append_format(txn, t, kA, "bold", DocValue::null());
    });
    ReadDefects defects;
    ReadTransaction read = begin_read(doc);
    // Couples the read transaction with a sink for defects. Reading works the same without one,
    // but then inconsistencies go unreported.
    ReadAccess txn(read, &defects);
    const SharedType& t = *get_root(txn, "t");
    const std::string text = text_to_string(txn, t);
    EXPECT_EQ(text, "h\xC3\xA9llo \xF0\x9F\x98\x80 w\xC3\xB6rld");

    DocValue chars = array_to_json(txn, t);
    ASSERT_TRUE(chars.is(DocValue::Kind::Array));
    // Six characters in the first run, counting its trailing space, one emoji, and six in the last
    // run with its leading space make 13, whichever unit the offsets use.
    EXPECT_EQ(chars.as_array().size(), 13u);
    EXPECT_EQ(array_length(txn, t), 13u);
    std::string joined;
    for (const DocValue& c : chars.as_array())
      joined += c.as_string();
    EXPECT_EQ(joined, text);
    // The message after the check is evaluated just when the check fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(defects.empty()) << defects.messages.front();
  }
}

// ---- plain views

TEST(ValueToJson, BoardRecordWithNestedTypes) {
  DocOptions sub_options = default_doc_options();
  sub_options.guid = "sub-guid";
  Doc doc = build(OffsetKind::Utf16, [&](Transaction& txn) {
    SharedType* objects = root(txn, "objects", TypeRef::Map);
    SharedType* record = append_type(txn, objects, kA, TypeRef::Map, "r1");
    append_values(txn, record, kA, {str("poll")}, "type");
    append_values(txn, record, kA, {DocValue::number(1700000000000)}, "updatedAt");
    append_values(txn, record, kA, {json(R"({"clientId":"c","selectedOptions":[0,2]})")}, "vote:c");
    // The nested array is filled over several calls: two strings in one block, then a map as a
    // third element with its own entry.
    SharedType* options = append_type(txn, record, kA, TypeRef::Array, "options");
    append_values(txn, options, kA, {str("yes"), str("no")});
    SharedType* inner = append_type(txn, options, kA, TypeRef::Map);
    append_values(txn, inner, kA, {DocValue::big_int(-3)}, "n");
    append_text(txn, append_type(txn, record, kA, TypeRef::Text, "heading"), kA, "Plan");
    SharedType* xml = append_type(txn, record, kA, TypeRef::XmlFragment, "body");
    append_text(txn, append_xml_element(txn, xml, kA, "p"), kA, "hi");
    append_subdoc(txn, record, kA, sub_options, "sub");
    append_type(txn, record, kA, TypeRef::XmlHook, "hook");
    append_binary(txn, record, kA, Bytes{1, 2}, "bytes");
  });
  ReadTransaction txn = begin_read(doc);
  MapCursor cursor(*get_root(txn, "objects"));
  auto entry = map_entries_next(cursor, txn);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->key, "r1");
  EXPECT_FALSE(map_entries_next(cursor, txn));

  DocValue record = value_to_json(txn, entry->value);
  // "options" is left out here and checked on its own further down, which is why the size
  // comparison adds 1. XML content appears as its text form, a subdocument as an object with its
  // guid, and a hook as undefined.
  DocValue expected = DocValue::map({
      {"type", str("poll")},
      {"updatedAt", DocValue::number(1700000000000)},
      {"vote:c", json(R"({"clientId":"c","selectedOptions":[0,2]})")},
      {"heading", str("Plan")},
      {"body", str("<p>hi</p>")},
      {"sub", json(R"({"guid":"sub-guid"})")},
      {"hook", DocValue::undefined()},
      {"bytes", DocValue::buffer(Bytes{1, 2})},
  });
  EXPECT_EQ(record.as_map().size(), expected.as_map().size() + 1);
  // Looks up by key, so the order of entries in the produced map does not matter.
  for (const auto& e : expected.as_map()) {
    const DocValue* got = record.as_map().find(e.key);
    ASSERT_NE(got, nullptr) << e.key;
    EXPECT_EQ(*got, e.value) << e.key << ": " << json_text(*got);
  }
  // A nested array holding a nested map; the BigInt stays a BigInt.
  const DocValue* options = record.as_map().find("options");
  ASSERT_NE(options, nullptr);
  // In JSON text a BigInt looks like an ordinary number, so the next check asks the value itself
  // for its BigInt.
  EXPECT_EQ(json_text(*options), R"(["yes","no",{"n":-3}])");
  EXPECT_EQ(options->as_array()[2].as_map().find("n")->as_big_int(), -3);

  // Plain values are handed out shared, not copied.
  SharedType* rec = entry->value.type();
  // Comparing the addresses of the characters shows that both values use one buffer, which equal
  // text alone would not prove.
  const DocValue& stored = rec->entry("type")->content.any().back();
  EXPECT_EQ(record.as_map().find("type")->as_string().data(), stored.as_string().data());

  EXPECT_EQ(value_to_json(txn, SharedValue()), DocValue::null());
}

// The skipped blocks leave no placeholder: "ab" and "cd" end up side by side although an embed, a
// mark, a nested type and a deleted run lie between them.
TEST(TextToString, LeavesEmbedsTypesAndFormattingOut) {
  Doc doc = build(OffsetKind::Bytes, [](Transaction& txn) {
    SharedType* t = root(txn, "t", TypeRef::Text);
    append_text(txn, t, kA, "ab");
    append_embed(txn, t, kA, json(R"({"image":"x.png"})"));
    append_format(txn, t, kA, "italic", DocValue::boolean(true));
    append_type(txn, t, kA, TypeRef::Map);
    delete_item(txn, append_text(txn, t, kA, "gone"));
    append_text(txn, t, kA, "cd");
  });
  ReadTransaction txn = begin_read(doc);
  EXPECT_EQ(text_to_string(txn, *get_root(txn, "t")), "abcd");
}

// ---- text forms

struct XmlCase {
  const char* name;
  // Fills the fragment "f".
  std::function<void(Transaction&, SharedType*)> fill;
  // Null marks a case whose attributes may come in a different order; the test then derives the
  // expected text from the element's own entries.
  const char* expected;
};

TEST(XmlToString, FragmentsElementsAndFormattedText) {
  auto bold = [] { return DocValue::boolean(true); };
  const XmlCase cases[] = {
      {"element with an attribute and a text child",
       [](Transaction& txn, SharedType* f) {
         // Items added under a key become attributes of the element, while items without a key
         // become its children, in order.
         SharedType* p = append_xml_element(txn, f, kA, "p");
         append_values(txn, p, kA, {str("x")}, "class");
         append_text(txn, append_type(txn, p, kA, TypeRef::XmlText), kA, "hi");
       },
       "<p class=\"x\">hi</p>"},
      {"empty element, never self-closing",
       [](Transaction& txn, SharedType* f) { append_xml_element(txn, f, kA, "hr"); }, "<hr></hr>"},
      {"siblings and nesting",
       [](Transaction& txn, SharedType* f) {
         append_text(txn,
                     append_type(txn, append_xml_element(txn, f, kA, "p"), kA, TypeRef::XmlText),
                     kA, "a");
         SharedType* ul = append_xml_element(txn, f, kA, "ul");
         SharedType* li = append_xml_element(txn, ul, kA, "li");
         append_text(txn, append_type(txn, li, kA, TypeRef::XmlText), kA, "b");
       },
       "<p>a</p><ul><li>b</li></ul>"},
      {"deleted children and a deleted attribute are left out",
       [](Transaction& txn, SharedType* f) {
         // Deletion takes the item, not the type, so the element's owner is passed. The attribute
         // and the text run further down are deleted by the item that their append call returns.
         delete_item(txn, append_xml_element(txn, f, kA, "gone")->owner);
         SharedType* p = append_xml_element(txn, f, kA, "p");
         delete_item(txn, append_values(txn, p, kA, {str("1")}, "old"));
         SharedType* t = append_type(txn, p, kA, TypeRef::XmlText);
         delete_item(txn, append_text(txn, t, kA, "x"));
         append_text(txn, t, kA, "y");
       },
       "<p>y</p>"},
      {"attribute values of other kinds",
       [](Transaction& txn, SharedType* f) {
         SharedType* h = append_xml_element(txn, f, kA, "h");
         append_values(txn, h, kA, {DocValue::number(2)}, "level");
         // A shared type used as an attribute value is written as its short name, here ArrayRef,
         // and its content is not expanded.
         append_type(txn, h, kA, TypeRef::Array, "list");
       },
       nullptr},  // order of two attributes: checked below
      {"a run with one formatting attribute",
       [&](Transaction& txn, SharedType* f) {
         // A mark with the value true starts formatting for the runs after it, and a null for the
         // same name ends it, so just "b" gets the tag.
         SharedType* t = append_type(txn, f, kA, TypeRef::XmlText);
         append_text(txn, t, kA, "a");
         append_format(txn, t, kA, "bold", bold());
         append_text(txn, t, kA, "b");
         append_format(txn, t, kA, "bold", DocValue::null());
         append_text(txn, t, kA, "c");
       },
       "a<bold>b</bold>c"},
      {"a Map attribute value gives the tag attributes; a Bool a bare tag",
       [&](Transaction& txn, SharedType* f) {
         SharedType* t = append_type(txn, f, kA, TypeRef::XmlText);
         // The object's entries become attributes inside the link tag, whereas true gives a tag
         // without any. Although link is set first, code is the outer tag, because nesting goes by
         // name.
         append_format(txn, t, kA, "link", json(R"({"href":"https://x.test/a?b=1"})"));
         append_format(txn, t, kA, "code", bold());
         append_text(txn, t, kA, "go");
       },
       "<code><link href=\"https://x.test/a?b=1\">go</link></code>"},
      {"attributes open in ascending and close in descending name order",
       [&](Transaction& txn, SharedType* f) {
         // Set as italic, bold, b, but opened as b, bold, italic. Ordering by name makes the
         // result independent of the order in which the marks were written.
         SharedType* t = append_type(txn, f, kA, TypeRef::XmlText);
         append_format(txn, t, kA, "italic", bold());
         append_format(txn, t, kA, "bold", bold());
         append_format(txn, t, kA, "b", bold());
         append_text(txn, t, kA, "x");
       },
       "<b><bold><italic>x</italic></bold></b>"},
      {"every chunk opens and closes its own tags",
       [&](Transaction& txn, SharedType* f) {
         // The mark stays in force across the embed, but the embed is a chunk of its own. The
         // result is three tag pairs, not one pair around everything.
         SharedType* t = append_type(txn, f, kA, TypeRef::XmlText);
         append_format(txn, t, kA, "bold", bold());
         append_text(txn, t, kA, "a");
         append_embed(txn, t, kA, DocValue::number(1));
         append_text(txn, t, kA, "b");
       },
       "<bold>a</bold><bold>1</bold><bold>b</bold>"},
      {"an embedded type writes only its tags",
       [&](Transaction& txn, SharedType* f) {
         SharedType* t = append_type(txn, f, kA, TypeRef::XmlText);
         append_text(txn, t, kA, "a");
         append_format(txn, t, kA, "bold", bold());
         // The nested text's content does not reach the output; what remains of the type is the
         // empty pair of tags from the formatting around it.
         append_text(txn, append_type(txn, t, kA, TypeRef::Text), kA, "hidden");
         append_format(txn, t, kA, "bold", DocValue::null());
         append_text(txn, t, kA, "b");
       },
       "a<bold></bold>b"},
      {"nothing is escaped",
       [](Transaction& txn, SharedType* f) {
         SharedType* p = append_xml_element(txn, f, kA, "p");
         append_values(txn, p, kA, {str("a\"b")}, "title");
         append_text(txn, append_type(txn, p, kA, TypeRef::XmlText), kA, "1 < 2 & \"3\"");
       },
       "<p title=\"a\"b\">1 < 2 & \"3\"</p>"},
      {"other children of an element: text, plain values, arrays, maps, subdocuments",
       [](Transaction& txn, SharedType* f) {
         // Children are written one after another without separators. Strings come bare, an array
         // as [2, w], a map as {k: z}, a nested text as its characters and a subdocument with its
         // id and guid, while the hook adds nothing.
         SharedType* p = append_xml_element(txn, f, kA, "p");
         append_text(txn, p, kA, "s\xF0\x9F\x98\x80");
         append_values(txn, p, kA, {DocValue::number(1), str("v")});
         SharedType* a = append_type(txn, p, kA, TypeRef::Array);
         append_values(txn, a, kA, {DocValue::number(2), str("w")});
         append_values(txn, append_type(txn, p, kA, TypeRef::Map), kA, {str("z")}, "k");
         append_text(txn, append_type(txn, p, kA, TypeRef::Text), kA, "plain");
         append_type(txn, p, kA, TypeRef::XmlHook);
         DocOptions sub = default_doc_options();
         sub.guid = "g";
         sub.client_id = 42;
         append_subdoc(txn, p, kA, sub);
       },
       "<p>s\xF0\x9F\x98\x80"
       "1v[2, w]{k: z}plainDoc(id: 42, guid: g)</p>"},
      {"formatting marks and deleted content inside an element add nothing",
       [](Transaction& txn, SharedType* f) {
         SharedType* p = append_xml_element(txn, f, kA, "p");
         append_format(txn, p, kA, "bold", DocValue::boolean(true));
         // Deleted content that is not marked deleted: what a bad peer could leave.
         append_item(txn, p, kA, BlockContent::deleted(3), 3);
         append_text(txn, p, kA, "x");
       },
       "<p>x</p>"},
      {"fragments nested in a fragment have no tags",
       [](Transaction& txn, SharedType* f) {
         // The inner fragment disappears as a level: its child and the outer fragment's second
         // child come out as siblings.
         SharedType* inner = append_type(txn, f, kA, TypeRef::XmlFragment);
         append_xml_element(txn, inner, kA, "a");
         append_xml_element(txn, f, kA, "b");
       },
       "<a></a><b></b>"},
  };
  // Each case runs in both offset kinds against the same expected text, since the unit used for
  // offsets must not show in the output.
  for (OffsetKind kind : kBothKinds) {
    for (const XmlCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", " + kind_name(kind));
      Doc doc =
          build(kind, [&](Transaction& txn) { c.fill(txn, root(txn, "f", TypeRef::XmlFragment)); });
      ReadDefects defects;
      ReadTransaction read = begin_read(doc);
      ReadAccess txn(read, &defects);
      const SharedType& f = *get_root(txn, "f");
      std::string text = xml_fragment_to_string(txn, f);
      if (c.expected != nullptr) {
        EXPECT_EQ(text, c.expected);
      } else {
        // Two attributes come in the order of the element's entries.
        const SharedType& h = *f.first_child->content.type();
        std::string attributes;
        MapCursor cursor(h);
        while (auto entry = map_entries_next(cursor, txn))
          attributes +=
              " " + std::string(entry->key) + "=\"" + shared_value_text(entry->value) + "\"";
        EXPECT_EQ(text, "<h" + attributes + "></h>");
        // The comparison above would also hold if cursor and writer both lost an attribute, so
        // these checks demand each one by name.
        EXPECT_NE(attributes.find(" level=\"2\""), std::string::npos);
        EXPECT_NE(attributes.find(" list=\"ArrayRef\""), std::string::npos);
      }
      // A fragment's form is its children's forms one after the other.
      std::string children;
      // Walks the blocks directly as a second route to the same text. Deleted blocks are skipped
      // before their content is touched, and the live children in these cases are types, which
      // content.type() relies on.
      for (const ItemBlock* b = f.first_child; b != nullptr; b = b->right) {
        if (!b->is_deleted())
          children += value_to_string(txn, SharedValue::of_type(b->content.type()));
      }
      EXPECT_EQ(children, text);
      EXPECT_TRUE(defects.empty()) << defects.messages.front();
    }
  }
}

// A chunk ends when the attributes change or something other than text comes. Marks do not form
// chunks themselves; they change the attributes that the next chunk receives. Adjacent text with
// equal attributes is joined.
TEST(TextToDelta, RunsWithTheAttributesInForce) {
  Doc doc = build(OffsetKind::Utf16, [](Transaction& txn) {
    SharedType* t = root(txn, "t", TypeRef::XmlText);
    append_text(txn, t, kA, "a");
    append_text(txn, t, kA, "b");  // one run with the block before
    append_format(txn, t, kA, "bold", DocValue::boolean(true));
    append_format(txn, t, kA, "color", str("red"));
    append_text(txn, t, kA, "c");
    append_embed(txn, t, kA, json(R"({"image":"i.png"})"));
    append_format(txn, t, kA, "bold", DocValue::null());
    // A deleted mark has no effect, so color is still red for the map that follows. The live null
    // mark after the map is the one that ends it.
    delete_item(txn, append_format(txn, t, kA, "color", DocValue::null()));
    append_type(txn, t, kA, TypeRef::Map);
    append_format(txn, t, kA, "color", DocValue::null());
    // A plain value in a text is neither text, embed nor type, so it gives no chunk.
    append_values(txn, t, kA, {str("passed over")});
    append_text(txn, t, kA, "d");
    // Ending an attribute that was never set, with no text after it, must not leave an empty chunk
    // at the end.
    append_format(txn, t, kA, "unknown", DocValue::null());
  });
  ReadTransaction txn = begin_read(doc);
  std::vector<TextChunk> chunks = text_to_delta(txn, *get_root(txn, "t"));
  struct Expected {
    TextChunk::Kind kind;
    std::string insert;
    TextAttributes attributes;
  };
  const TextAttributes bold_red = {{"bold", DocValue::boolean(true)}, {"color", str("red")}};
  const std::vector<Expected> expected = {
      {TextChunk::Kind::Text, "ab", {}},
      {TextChunk::Kind::Text, "c", bold_red},
      {TextChunk::Kind::Embed, "{image: i.png}", bold_red},
      {TextChunk::Kind::Type, "MapRef", {{"color", str("red")}}},
      {TextChunk::Kind::Text, "d", {}},
  };
  // Stops the test on a wrong count, because the loop indexes the expected list with positions
  // from the chunks.
  ASSERT_EQ(chunks.size(), expected.size());
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(chunks[i].kind, expected[i].kind);
    EXPECT_EQ(shared_value_text(chunks[i].insert), expected[i].insert);
    EXPECT_EQ(chunks[i].attributes, expected[i].attributes);
  }
  // The tagged form follows the same chunks: the joined "ab" without tags, two chunks with both
  // attributes, an empty color pair for the map, then "d".
  EXPECT_EQ(xml_text_to_string(txn, *get_root(txn, "t")),
            "ab<bold><color>c</color></bold><bold><color>{image: i.png}</color></bold>"
            "<color></color>d");
}

TEST(ValueToString, EveryKindOfValue) {
  DocOptions sub = default_doc_options();
  sub.guid = "g";
  // The identifier must be printed with all its digits, and a rounded or exponent form would fail
  // the comparison.
  sub.client_id = 9007199254740991;  // 2^53 - 1
  Doc doc = build(OffsetKind::Bytes, [&](Transaction& txn) {
    SharedType* m = root(txn, "m", TypeRef::Map);
    append_text(txn, append_type(txn, m, kA, TypeRef::Text, "text"), kA, "t");
    SharedType* a = append_type(txn, m, kA, TypeRef::Array, "array");
    append_values(txn, a, kA, {DocValue::number(1), str("a")});
    append_values(txn, append_type(txn, m, kA, TypeRef::Map, "map"), kA, {DocValue::boolean(false)},
                  "k");
    append_xml_element(txn, m, kA, "br", "element");
    append_xml_element(txn, append_type(txn, m, kA, TypeRef::XmlFragment, "fragment"), kA, "i");
    SharedType* x = append_type(txn, m, kA, TypeRef::XmlText, "xmltext");
    append_format(txn, x, kA, "em", DocValue::boolean(true));
    append_text(txn, x, kA, "e");
    append_subdoc(txn, m, kA, sub, "doc");
    // An undefined shared type gives an empty string, while the plain undefined value on the next
    // line gives the word "undefined". Both become undefined in the JSON view, so the text form
    // alone tells them apart.
    append_type(txn, m, kA, TypeRef::Undefined, "undefined");
    append_values(txn, m, kA, {DocValue::undefined()}, "plain");
  });
  ReadTransaction txn = begin_read(doc);
  const SharedType& m = *get_root(txn, "m");
  // For each key the string form comes first, then the JSON value. Arrays and maps differ between
  // the two, as in [1, a] against a real array; XML types and texts have the same characters in
  // both.
  const std::map<std::string, std::pair<std::string, DocValue>> expected = {
      {"text", {"t", str("t")}},
      {"array", {"[1, a]", json(R"([1,"a"])")}},
      {"map", {"{k: false}", json(R"({"k":false})")}},
      {"element", {"<br></br>", str("<br></br>")}},
      {"fragment", {"<i></i>", str("<i></i>")}},
      {"xmltext", {"<em>e</em>", str("<em>e</em>")}},
      {"doc", {"Doc(id: 9007199254740991, guid: g)", json(R"({"guid":"g"})")}},
      {"undefined", {"", DocValue::undefined()}},
      {"plain", {"undefined", DocValue::undefined()}},
  };
  size_t seen = 0;
  MapCursor cursor(m);
  while (auto entry = map_entries_next(cursor, txn)) {
    SCOPED_TRACE(std::string(entry->key));
    auto it = expected.find(std::string(entry->key));
    ASSERT_NE(it, expected.end());
    EXPECT_EQ(value_to_string(txn, entry->value), it->second.first);
    EXPECT_EQ(value_to_json(txn, entry->value), it->second.second);
    ++seen;
  }
  // The loop checks just the entries it meets, so the count catches a key that was never yielded.
  EXPECT_EQ(seen, expected.size());
}

// ---- defects and depth

TEST(ReadDefects, GiveWhatCouldBeReadAndReportTheDefect) {
  Doc doc = build(OffsetKind::Bytes, [](Transaction& txn) {
    SharedType* f = root(txn, "f", TypeRef::XmlFragment);
    SharedType* p = append_xml_element(txn, f, kA, "p");
    // The missing tag takes the attribute "attr" with it, but the text inside still appears as
    // content of the surrounding p.
    SharedType* untagged = append_xml_element(txn, p, kA, std::nullopt);
    append_values(txn, untagged, kA, {str("ignored")}, "attr");
    append_text(txn, append_type(txn, untagged, kA, TypeRef::XmlText), kA, "kept");

    SharedType* a = root(txn, "a", TypeRef::Array);
    append_values(txn, a, kA, {DocValue::number(1), DocValue::number(2), DocValue::number(3)});
    // The blocks hold three elements while the length now claims five, which is where the 3/5 in
    // the expected message comes from.
    a->clock_len += 2;  // lengths that disagree with the blocks
  });
  ReadTransaction read = begin_read(doc);
  struct Case {
    const char* name;
    // Takes the access object, so the same view can be run with a sink and, from the bare read
    // transaction, without one.
    std::function<std::string(const ReadAccess&)> view;
    std::string result;
    std::string defect;
  };
  const Case cases[] = {
      {"an element without a tag gives its children",
       [](const ReadAccess& txn) { return xml_fragment_to_string(txn, *get_root(txn, "f")); },
       "<p>kept</p>", "XmlElement tag was not defined"},
      {"an array whose clock_len is wrong gives the elements read",
       [](const ReadAccess& txn) { return json_text(array_to_json(txn, *get_root(txn, "a"))); },
       "[1,2,3]", "Defect: Array::to_json didn't read all elements (3/5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadDefects defects;
    EXPECT_EQ(c.view(ReadAccess(read, &defects)), c.result);
    // The whole list is compared, so a defect must be reported once and with nothing beside it.
    EXPECT_EQ(defects.messages, std::vector<std::string>{c.defect});
    EXPECT_EQ(c.view(read), c.result);  // unreported without a sink, same result
  }
}

// Nested depth of a plain value, walked without recursion.
int value_depth(const DocValue& root) {
  // Follows the first entry of each container and counts the steps until a scalar or an empty
  // container. For {"k":[{}]} it gives 2: into the array, then into the empty map, which adds no
  // level of its own. Branches beside the first are not measured, which suffices for a single
  // chain.
  int depth = 0;
  const DocValue* at = &root;
  for (;;) {
    if (at->is(DocValue::Kind::Map) && !at->as_map().empty()) {
      at = &at->as_map().begin()->value;
    } else if (at->is(DocValue::Kind::Array) && !at->as_array().empty()) {
      at = &at->as_array()[0];
    } else {
      return depth;
    }
    ++depth;
  }
}

// Deep enough that any reading by native recursion would have run out of stack long before.
constexpr int kDeep = 300000;

// XML nested purely in XML has no depth limit: the entire chain must appear in the output.
TEST(DeepNesting, XmlFollowsAChainOfAnyDepth) {
  Doc doc = build(OffsetKind::Bytes, [](Transaction& txn) {
    SharedType* at = root(txn, "note:deep", TypeRef::XmlFragment);
    for (int i = 0; i < kDeep; ++i)
      at = append_xml_element(txn, at, kA, "d");
    append_text(txn, append_type(txn, at, kA, TypeRef::XmlText), kA, "x");
  });
  ReadTransaction txn = begin_read(doc);
  std::string text = xml_fragment_to_string(txn, *get_root(txn, "note:deep"));
  // Each level adds three characters for its opening tag and four for its closing tag, and the
  // innermost text adds one.
  ASSERT_EQ(text.size(), size_t{kDeep} * 7 + 1);
  EXPECT_EQ(text.substr(0, 6), "<d><d>");
  // The last opening tag starts three characters before the end of the opening tags. The eight
  // characters from there cover that tag, the text and the first closing tag, the point where the
  // walk turns back.
  EXPECT_EQ(text.substr(size_t{kDeep} * 3 - 3, 8), "<d>x</d>");
  EXPECT_EQ(text.substr(text.size() - 8), "</d></d>");
}

TEST(DeepNesting, PlainViewStopsAtTheNestingLimit) {
  Doc doc = build(OffsetKind::Bytes, [](Transaction& txn) {
    SharedType* at = root(txn, "objects", TypeRef::Map);
    // Starts from a map, so even steps put an array under the key "k" and odd steps put a map into
    // that array without a key. The count is even, so the first chain ends in a map.
    for (int i = 0; i < kDeep; ++i)
      at = append_type(txn, at, kA, i % 2 == 0 ? TypeRef::Array : TypeRef::Map,
                       i % 2 == 0 ? std::optional<std::string_view>("k") : std::nullopt);
    // Alternating between the plain view and the text forms: an XML element in an array in ...
    for (int i = 0; i < kDeep; ++i)
      at = append_type(txn, at, kA, i % 2 == 0 ? TypeRef::XmlFragment : TypeRef::Array);
  });
  ReadDefects defects;
  ReadTransaction read = begin_read(doc);
  ReadAccess txn(read, &defects);
  const SharedType& objects = *get_root(txn, "objects");

  DocValue value = map_to_json(txn, objects);
  // The depth reached must be exactly the limit: a smaller value would mean content dropped too
  // early. The cut is reported with a single message, however many levels lie below it.
  EXPECT_EQ(value_depth(value), kMaxViewNesting);
  EXPECT_EQ(defects.messages,
            std::vector<std::string>{"Values nested deeper than 127 levels were left out"});

  // Every view gives a bounded result instead of running out of stack.
  defects.messages.clear();
  MapCursor cursor(objects);
  auto entry = map_entries_next(cursor, txn);
  ASSERT_TRUE(entry);
  // The string view also has to return something when it meets the limit, and again report it
  // once. The sink was cleared before, so the count belongs to this view alone.
  EXPECT_FALSE(value_to_string(txn, entry->value).empty());
  EXPECT_EQ(defects.messages.size(), 1u);

  // A chain that alternates between the views is bounded too.
  const SharedType* mid = &objects;
  // Goes down the first chain by loop. Arrays lead on through their first child, maps through the
  // entry "k". After kDeep steps this is the map at the end of the chain, whose unkeyed child
  // starts the part that alternates fragments and arrays.
  for (int i = 0; i < kDeep; ++i)
    mid = mid->first_child != nullptr ? mid->first_child->content.type()
                                      : mid->entry("k")->content.type();
  defects.messages.clear();
  std::string text = xml_fragment_to_string(txn, *mid);
  // Written out in full, hundreds of thousands of levels would need far more than 1000 characters,
  // so a short result shows that the limit holds even when the nesting switches between views.
  EXPECT_LT(text.size(), 1000u);
  EXPECT_EQ(defects.messages.size(), 1u);
}

}  // namespace
}  // namespace crdt
