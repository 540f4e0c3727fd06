// A note body read as a plain tree and written into another document, as filing a selection into
// a new case file copies it.
#include "crdt/xml_tree.h"

#include <gtest/gtest.h>

#include "crdt/json.h"
#include "crdt/read_view.h"
#include "crdt/text_edit.h"
#include "crdt/xml_edit.h"
#include "tests/crdt/support/doc_view.h"
#include "tests/crdt/support/replicas.h"

namespace crdt {
namespace {

using namespace testkit;

// Meant for literals in this test: the result is taken without looking for a parse error, so the
// text has to be valid JSON.
DocValue json(std::string_view text) {
  return parse_json_text(text).value();
}

// A heading, a paragraph with marks (a link with attributes among them) and an embed, and a
// list of two items.
void write_note(Transaction& txn) {
  // The function returns void because a failing ASSERT_TRUE leaves it with a bare return. Such a
  // failure ends only this function, and the caller carries on with the part of the note already
  // written.
  SharedType& note = *root_for_name(txn.store(), "note:r1", TypeRef::XmlFragment);
  SharedType* heading = *xml_insert_element(txn, note, 0, "heading");
  xml_set_attribute(txn, *heading, "level", num(2));
  ASSERT_TRUE(text_insert(txn, **xml_insert_text(txn, *heading, 0), 0, "Plan").ok());
  SharedType* p = *xml_insert_element(txn, note, 1, "paragraph");
  SharedType* run = *xml_insert_text(txn, *p, 0);
  ASSERT_TRUE(text_insert(txn, *run, 0, "buy ").ok());
  // Each position is the length of the run so far: "buy " ends at 4, "milk" at 8 and " here" at
  // 13, where the embed goes. The text is ASCII, so these hold for any offset kind.
  ASSERT_TRUE(
      text_insert(txn, *run, 4, "milk", TextAttributes{{"bold", DocValue::boolean(true)}}).ok());
  ASSERT_TRUE(text_insert(txn, *run, 8, " here",
                          TextAttributes{{"link", json(R"({"href":"/x","target":"_blank"})")}})
                  .ok());
  ASSERT_TRUE(
      text_insert_embed(txn, *run, 13, json(R"({"image":"p.png"})"), TextAttributes{}).ok());
  SharedType* list = *xml_insert_element(txn, note, 2, "orderedList");
  xml_set_attribute(txn, *list, "start", num(3));
  xml_set_attribute(txn, *list, "type", DocValue::null());
  for (uint32_t i = 0; i < 2; ++i) {
    SharedType* item = *xml_insert_element(txn, *list, i, "listItem");
    SharedType* para = *xml_insert_element(txn, *item, 0, "paragraph");
    // The two strings have different lengths in the two documents: "é" is one UTF-16 unit but two
    // bytes, "😀" two units but four bytes. A copy that carried offsets over unchanged would go
    // wrong here.
    ASSERT_TRUE(text_insert(txn, **xml_insert_text(txn, *para, 0), 0, i == 0 ? "é" : "😀").ok());
  }
}

// The root has to exist in the document already, as the lookup is dereferenced unchecked.
// `complete` is passed straight to xml_tree().
DocValue tree_of(const Doc& doc, std::string_view root, bool* complete = nullptr) {
  ReadTransaction read = begin_read(doc);
  return xml_tree(read, *get_root(read, root), complete);
}

TEST(XmlTree, ANoteCopiedThroughItsTreeReadsTheSameInAnotherDocument) {
  Doc from = replica(1, OffsetKind::Utf16);
  {
    Transaction txn = begin_transaction(from);
    write_note(txn);
  }
  bool complete = false;
  const DocValue tree = tree_of(from, "note:r1", &complete);
  EXPECT_TRUE(complete);
  // One text node becomes one "text" list, split where the attributes change. Only the paragraph
  // is spelled out; the heading and the list are covered by comparing the whole copy further down.
  EXPECT_EQ(tree.as_map().find("children")->as_array()[1],
            json(R"({"tag":"paragraph","children":[{"text":[
              {"insert":"buy "},
              {"insert":"milk","attributes":{"bold":true}},
              {"insert":" here","attributes":{"link":{"href":"/x","target":"_blank"}}},
              {"embed":{"image":"p.png"}}]}]})"));

  // Into a document that counts bytes, after a paragraph it has already.
  Doc to = replica(2, OffsetKind::Bytes);
  {
    Transaction txn = begin_transaction(to);
    SharedType& note = *root_for_name(txn.store(), "note:copy", TypeRef::XmlFragment);
    ASSERT_TRUE(xml_insert_element(txn, note, 0, "paragraph").ok());
    const auto children = tree.as_map().find("children")->as_array();
    ASSERT_TRUE(insert_xml_trees(txn, note, 1, children).ok());
  }
  const DocValue copied = tree_of(to, "note:copy");
  // The paragraph that was there first must stay in front, since the trees go in at index 1. An
  // element with nothing in it still reads back with an empty "children" list, but without
  // "attributes".
  std::vector<DocValue> expected{json(R"({"tag":"paragraph","children":[]})")};
  for (const DocValue& child : tree.as_map().find("children")->as_array())
    expected.push_back(child);
  EXPECT_EQ(copied, DocValue::map({{"children", DocValue::array(std::move(expected))}}));
}

TEST(XmlTree, RefusesATreeNotOfItsFormWithoutWritingAnything) {
  // Each row breaks one rule of the form. In the first, a good element precedes the bad one, and
  // in the last the fault is an extra key one level down, so the input has to be checked to its
  // end and full depth before the first write.
  for (std::string_view bad : {
           R"([{"tag":"p"}, {"nothing":1}])",
           R"([{"tag":5}])",
           R"([{"tag":"p","children":[{"text":"plain"}]}])",
           R"([{"text":[{"insert":1}]}])",
           R"([{"text":[{"insert":"a","embed":1}]}])",
           R"([{"tag":"p","attributes":[1]}])",
           R"([{"tag":"p","children":[{"tag":"q","extra":true}]}])",
       }) {
    SCOPED_TRACE(bad);
    Doc doc = replica(1, OffsetKind::Utf16);
    Transaction txn = begin_transaction(doc);
    SharedType& note = *root_for_name(txn.store(), "n", TypeRef::XmlFragment);
    const DocValue trees = json(bad);
    EXPECT_FALSE(insert_xml_trees(txn, note, 0, trees.as_array()).ok());
    // Looked at inside the same transaction, so elements inserted before the refusal would show
    // here.
    EXPECT_EQ(note.content_len, 0u);
  }
}

}  // namespace
}  // namespace crdt
