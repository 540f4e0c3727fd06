// Relative positions in the sequences an editor uses: the XML text of a paragraph (UTF-16 units
// as in the browser, UTF-8 bytes as on the host) and the children of a note's fragment.
#include "crdt/relative_position.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "crdt/text_edit.h"
#include "crdt/undo_manager.h"
#include "crdt/xml_edit.h"
#include "tests/crdt/support/replicas.h"

namespace crdt {
namespace {

using namespace testkit;

// A note: fragment "note" with paragraphs, the first holding an XML text "abcdef" (or the text
// given).
struct Note {
  // Builds the whole note in one transaction. The text goes in as child 0 of the first paragraph,
  // which is where run() looks for it. The checks are EXPECT_ because gtest's ASSERT_ macros
  // return from the function and cannot stand in a constructor.
  explicit Note(OffsetKind unit = OffsetKind::Utf16, std::string_view text = "abcdef")
      : doc(replica(1, unit)) {
    Transaction txn = begin_transaction(doc);
    SharedType* note = root_for_name(txn.store(), "note", TypeRef::XmlFragment);
    for (uint32_t i = 0; i < 3; ++i)
      EXPECT_TRUE(xml_insert_element(txn, *note, i, "paragraph").ok());
    SharedType* run = *xml_insert_text(txn, *first(txn), 0);
    EXPECT_TRUE(text_insert(txn, *run, 0, text).ok());
  }
  static SharedType* fragment(const ReadAccess& txn) { return get_root(txn, "note"); }
  static SharedType* first(const ReadAccess& txn) {
    return xml_children(txn, *fragment(txn)).front().type();
  }
  // Usable only while the first paragraph still holds its text, since front() needs a child to
  // return. The case that deletes this paragraph does not call it after its edit.
  static SharedType* run(const ReadAccess& txn) {
    return xml_children(txn, *first(txn)).front().type();
  }
  Doc doc;
};

using Edit = std::function<void(Transaction&)>;

// One row: a position is made at index, edit is committed, and the position must then resolve to
// expected. No expected value means that it must not resolve at all.
struct PositionCase {
  std::string name;
  bool in_text;  // the paragraph's text, else the fragment's children
  uint32_t index;
  // With 0 the place holds on to what follows it, with -1 to what precedes it; an insert exactly
  // at the place tells the two apart.
  int32_t assoc;
  Edit edit;
  std::optional<uint32_t> expected;
  OffsetKind unit = OffsetKind::Utf16;
  std::string_view text = "abcdef";
};

// The edit keeps a view of s, not a copy, so s must outlive it; the rows pass string literals.
Edit insert_text(uint32_t at, std::string_view s) {
  return [at, s](Transaction& t) { ASSERT_TRUE(text_insert(t, *Note::run(t), at, s).ok()); };
}
Edit delete_text(uint32_t at, uint32_t len) {
  return [at, len](Transaction& t) { ASSERT_TRUE(text_delete(t, *Note::run(t), at, len).ok()); };
}

TEST(RelativePosition, StaysBetweenTheSameContent) {
  // "abcdef" with "XY" put in at 2 becomes "abXYcdef": the place before "c" moves to 4, the one
  // after "b" stays at 2. Deleting "bcd" takes the anchor "c" away and leaves 1, between "a" and
  // "e". Index 0 with -1 and index 6 with 0 have no neighbour on their side and keep to the ends.
  // In bytes "é" takes 2 and "€" 3, so the place before "€" is 2, and 3 once "Z" stands in front.
  const std::vector<PositionCase> cases = {
      {"after: an insert at the place goes before it", true, 2, 0, insert_text(2, "XY"), 4},
      {"before: an insert at the place goes after it", true, 2, -1, insert_text(2, "XY"), 2},
      {"an insert before moves it", true, 2, 0, insert_text(0, "XY"), 4},
      {"an insert after does not", true, 2, -1, insert_text(5, "XY"), 2},
      {"its anchor deleted: where the anchor stood", true, 2, 0, delete_text(1, 3), 1},
      {"start stays at the start", true, 0, -1, insert_text(0, "XY"), 0},
      {"end stays at the end", true, 6, 0, insert_text(6, "XY"), 8},
      {"after the end's last unit", true, 6, -1, insert_text(6, "XY"), 6},
      {"the text gone with its paragraph: none", true, 3, 0,
       [](Transaction& t) { ASSERT_TRUE(xml_delete(t, *Note::fragment(t), 0, 1).ok()); },
       std::nullopt},
      {"children: a paragraph inserted before moves it", false, 1, 0,
       [](Transaction& t) { ASSERT_TRUE(xml_insert_element(t, *Note::fragment(t), 0, "p").ok()); },
       2},
      {"children: its paragraph deleted", false, 2, 0,
       [](Transaction& t) { ASSERT_TRUE(xml_delete(t, *Note::fragment(t), 1, 2).ok()); }, 1},
      {"bytes: after a two-byte character", true, 2, -1, insert_text(2, "XY"), 2, OffsetKind::Bytes,
       "\xC3\xA9"
       "abc"},
      {"bytes: before a three-byte character", true, 2, 0, insert_text(0, "Z"), 3,
       OffsetKind::Bytes,
       "\xC3\xA9\xE2\x82\xAC"
       "a"},
      {"UTF-16: after a pair", true, 2, -1, insert_text(2, "Z"), 2, OffsetKind::Utf16,
       "\xF0\x9F\x98\x80"
       "ab"},
  };
  for (const PositionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Note note(c.unit, c.text);
    std::optional<RelativePosition> position;
    {
      // Resolved once before any edit, so a wrong index further down can only come from the edit
      // or the JSON round trip. The block closes this read before the write transaction begins.
      ReadTransaction read = begin_read(note.doc);
      const SharedType& type = c.in_text ? *Note::run(read) : *Note::fragment(read);
      position = relative_position(read, type, c.index, c.assoc);
      ASSERT_TRUE(position.has_value());
      std::optional<AbsolutePosition> now = resolve_position(read, *position);
      ASSERT_TRUE(now.has_value());
      EXPECT_EQ(now->index, c.index);
    }
    {
      Transaction txn = begin_transaction(note.doc);
      c.edit(txn);
    }
    // Resolved from its JSON form, as another program would keep it.
    std::optional<RelativePosition> kept =
        parse_relative_position(relative_position_json(*position));
    // Compares two optionals, so a failed parse stops the case here and *kept below has a value.
    ASSERT_EQ(kept, position);
    ReadTransaction read = begin_read(note.doc);
    std::optional<AbsolutePosition> now = resolve_position(read, *kept);
    ASSERT_EQ(now.has_value(), c.expected.has_value());
    if (now) {
      EXPECT_EQ(now->index, *c.expected);
    }
  }
}

// The place after "d" is index 4 with -1, so "d" is its anchor. Deleting "d" gives "abcef" and
// index 3; the undo must bring the place back to 4, not leave it where the deleted anchor stood.
TEST(RelativePosition, FollowsAnAnchorAnUndoBroughtBack) {
  Note note;
  UndoOptions options;
  options.origin = {'u'};
  std::unique_ptr<UndoManager> undo;
  std::optional<RelativePosition> after_d;
  {
    Transaction txn = begin_transaction(note.doc);
    // Set up before the delete, so that the manager can record it. Its scope is the fragment,
    // while the delete happens in a text two levels below.
    undo = std::make_unique<UndoManager>(txn, std::vector<const SharedType*>{Note::fragment(txn)},
                                         std::move(options));
    after_d = relative_position(txn, *Note::run(txn), 4, -1);
  }
  {
    Transaction txn = begin_transaction(note.doc);
    ASSERT_TRUE(text_delete(txn, *Note::run(txn), 3, 1).ok());
  }
  // Each call opens and closes its own read, so none is open while undo() changes the document.
  const auto index_now = [&] {
    ReadTransaction read = begin_read(note.doc);
    return resolve_position(read, *after_d)->index;
  };
  EXPECT_EQ(index_now(), 3u);  // where "d" stood
  ASSERT_TRUE(undo->undo());
  EXPECT_EQ(index_now(), 4u);  // right after the "d" that came back
}

TEST(RelativePosition, RefusesPlacesThatAreNotOnesAndTextsThatAreNotItsForm) {
  // The emoji takes two UTF-16 units, so the text is 4 units long: 5 lies past the end and 1 falls
  // between the halves of the pair.
  Note note(OffsetKind::Utf16,
            "\xF0\x9F\x98\x80"
            "ab");
  {
    ReadTransaction read = begin_read(note.doc);
    EXPECT_FALSE(relative_position(read, *Note::run(read), 5, 0).has_value());  // beyond
    EXPECT_FALSE(relative_position(read, *Note::run(read), 1, 0).has_value());  // inside a pair
    RelativePosition unknown;
    unknown.root = "note";
    unknown.anchor = ID{99, 0};
    EXPECT_FALSE(resolve_position(read, unknown).has_value());
    // With the anchor gone only the root name is left to resolve, so this second refusal comes
    // from the name alone.
    unknown.anchor.reset();
    unknown.root = "nothing";
    EXPECT_FALSE(resolve_position(read, unknown).has_value());
  }
  // Each string breaks the form in its own way: no assoc, a fraction, a root that is not a string,
  // a client without a clock, a negative client, an extra key, an array, and JSON that stops
  // short.
  for (std::string_view json : {
           R"({"type":{"root":"note"},"anchor":null})",
           R"({"type":{"root":"note"},"anchor":null,"assoc":0.5})",
           R"({"type":{"root":7},"anchor":null,"assoc":0})",
           R"({"type":{"client":1},"anchor":null,"assoc":0})",
           R"({"type":{"root":"note"},"anchor":{"client":-1,"clock":0},"assoc":0})",
           R"({"type":{"root":"note"},"anchor":null,"assoc":0,"more":1})",
           R"([1,2])",
           R"({"type":)",
       }) {
    EXPECT_FALSE(parse_relative_position(json).has_value()) << json;
  }
  // The counterpart to the refusals: a type named by client and clock, with an anchor and a
  // negative assoc, is accepted.
  EXPECT_TRUE(parse_relative_position(
                  R"({"type":{"client":3,"clock":9},"anchor":{"client":1,"clock":2},"assoc":-1})")
                  .has_value());
}

}  // namespace
}  // namespace crdt
