/*
 * Follows an index card from its stored record to the exported page: its fields are picked and
 * normalised, its "line:" entries gathered and sorted, the cards ordered by name, and the result
 * written as Markdown. The order of steps matters for blanks, since make_export_card keeps the
 * spaces around a text and rendering trims them. The inputs are mostly malformed on purpose, to
 * show which values are replaced by a default and which are dropped.
 */
#include "src/export/index_export.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pavlet {
namespace {

// Reduces cards or lines to their ids, so a test can compare order alone. A value without a text
// under "id" makes at() or get() throw, which fails the test.
std::vector<std::string> ids_of(const std::vector<ExportJson>& values) {
  std::vector<std::string> ids;
  for (const ExportJson& value : values)
    ids.push_back(value.at("id").get<std::string>());
  return ids;
}

// One code point can become two, and the first and last letters of "ΣΑΣ" get different results.
// Lower-casing therefore has to see the whole text and cannot go character by character in place.
TEST(FullLowerCase, UsesTheFullUnicodeMapping) {
  struct Case {
    const char* text;
    const char* lower;
  };
  const Case cases[] = {
      {"Bob", "bob"},
      {" Carol", " carol"},
      {"ÀÉÎ", "àéî"},
      {"\u0130stanbul", "i\u0307stanbul"},  // İ lengthens to i and a combining dot
      {"\u1E9E", "\u00DF"},                 // capital sharp s
      {"ΣΑΣ", "σας"},                       // a final sigma, by its context
      {"𐐀", "𐐨"},                           // outside the basic plane
      {"a\xff", "a\uFFFD"},                 // not UTF-8: read as U+FFFD
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(full_lower_case(c.text), c.lower) << c.text;
}

// A null created_at leaves the key out altogether, so the card stands for one with no creation
// time rather than one holding null.
ExportJson card(std::string id, ExportJson name, ExportJson created_at) {
  ExportJson c = {{"id", std::move(id)}, {"name", std::move(name)}};
  if (!created_at.is_null()) c["createdAt"] = std::move(created_at);
  return c;
}

// Names compare by their lower-cased bytes, untrimmed: " carol" comes before "alice" because a
// blank sorts before letters. Among the three "ann" cards the times count as 0, 0 and 200. The two
// zeros tie and keep their input order, ann-none before ann-frac, although their ids would sort
// the other way.
TEST(IndexOrder, CardsByLowerCasedNameThenCreation) {
  std::vector<ExportJson> cards = {
      card("bob", "Bob", 1),        card("carol", " carol", 1),       card("alice", "alice", 1),
      card("ann-late", "Ann", 200), card("ann-none", "Ann", nullptr),  // no createdAt sorts as 0
      card("ann-frac", "ann", 1.5),  // a fraction sorts as 0, after ann-none by map order
      card("nameless", 42, 5),       // not a text: the empty name, first
      card("zed", "Zed", -3),       card("ist", "\u0130", 0),  // "i̇": between "bob" and "zed"
  };
  sort_export_cards(cards);
  EXPECT_EQ(ids_of(cards), (std::vector<std::string>{"nameless", "carol", "alice", "ann-none",
                                                     "ann-frac", "ann-late", "bob", "ist", "zed"}));
  EXPECT_TRUE(by_name_then_created_at(card("a", "Ann", 1), card("b", "bob", 0)));
  // Equal keys must compare false in either direction, as a sort's comparison requires. The names
  // differ in case alone, so they are equal once lower-cased.
  EXPECT_FALSE(by_name_then_created_at(card("a", "Ann", 1), card("b", "ann", 1)));
}

TEST(IndexOrder, ContactLinesByCreationThenId) {
  const ExportJson source = ExportJson::parse(R"({
      "name":"Ann",
      "line:b":{"kind":"phone","value":"1","createdAt":5},
      "line:a":{"kind":"email","value":"2","createdAt":5},
      "line:c":{"kind":"other","value":"3"},
      "line:":{"kind":"other","value":"4","createdAt":-1},
      "line:d":{"value":"5","createdAt":2.5,"id":"overwritten"},
      "line:e":"not an object",
      "lines":{"value":"not a line"}})");
  // Collecting gives key order, not creation order. The id is the key's part after "line:", which
  // may be empty, and it replaces an "id" stored in the entry, as "line:d" shows. An entry that is
  // not an object is dropped, and "lines" lacks the prefix.
  const std::vector<ExportJson> lines = collect_card_lines(source);
  EXPECT_EQ(ids_of(lines), (std::vector<std::string>{"", "a", "b", "c", "d"}));
  EXPECT_EQ(lines[1], ExportJson::parse(R"({"id":"a","kind":"email","value":"2","createdAt":5})"));

  // Building the card sorts the lines. The times -1, missing and 2.5 all count as 0, so "", "c"
  // and "d" come first by id; "a" and "b" follow with 5 each.
  const ExportJson exported = make_export_card("k1", source);
  EXPECT_EQ(ids_of(exported.at("lines").get<std::vector<ExportJson>>()),
            (std::vector<std::string>{"", "c", "d", "a", "b"}));
}

// A wrong type or range falls back to a default: the number in "org" becomes "" and the negative
// "updatedAt" becomes 0. "lines" is written even when there are none.
TEST(IndexCards, OnlyTheCardFieldsAreExported) {
  const ExportJson source = ExportJson::parse(R"({
      "name":" Ann ","role":"Lead","org":7,"note":"n","photoPath":"/media/index/images/p1",
      "dept":"Boats","createdAt":12,"updatedAt":-4,"extra":true})");
  EXPECT_EQ(make_export_card("k1", source).dump(),
            R"({"createdAt":12,"id":"k1","lines":[],"name":" Ann ","note":"n","org":"",)"
            R"("photoPath":"/media/index/images/p1","role":"Lead","updatedAt":0})");
}

// Line kinds match exactly, so "Phone", "fax" and a missing kind all become Other. A line with a
// blank value is skipped, as are blank fields, and a blank name is shown as "(no name)".
TEST(IndexMarkdown, CardBlocks) {
  std::vector<ExportJson> cards = {
      make_export_card("k1", ExportJson::parse(R"({
          "name":"  Ann  ","role":" Lead ","org":" Port ","note":" Knows boats ",
          "photoPath":" /media/index/images/ab12cd34ef ",
          "line:1":{"kind":"phone","value":" 555 ","createdAt":1},
          "line:2":{"kind":"Phone","value":"666","createdAt":2},
          "line:3":{"kind":"fax","value":"777","createdAt":3},
          "line:4":{"value":"888","createdAt":4},
          "line:5":{"kind":"email","value":"  ","createdAt":5},
          "line:6":{"kind":"signal","value":"s","createdAt":6},
          "line:7":{"kind":"handle","value":"@h","createdAt":7},
          "line:8":{"kind":"address","value":"Quay 1","createdAt":8},
          "line:9":{"kind":"email","value":"a@b","createdAt":9}})")),
      make_export_card("k2", ExportJson::parse(R"({"name":"   ","photoPath":"  "})")),
      make_export_card("k3", ExportJson::parse(R"({"photoPath":"/media/index/images/zz"})")),
  };
  // The pairs are source path and copied name. The photograph's id ab12cd34ef matches both, but
  // the board copy is passed over even though it comes first. The id "zz" has no copy, so its link
  // keeps the bare id.
  const std::vector<MediaCopyItem> plan = {{"images/ab12cd34ef.board.jpg", "ab12cd34ef.board.jpg"},
                                           {"images/ab12cd34ef.JPG", "ab12cd34ef.jpg"}};
  const CopiedMedia media(plan);
  EXPECT_EQ(render_index_markdown("Harbour", cards, "2025-01-02T03:04:05.006Z", &media),
            "# The index\n\n"
            "_Exported 2025-01-02T03:04:05.006Z from the Harbour office._\n\n"
            "## Ann\n- Role: Lead\n- Organization: Port\n- Phone: 555\n- Other: 666\n"
            "- Other: 777\n- Other: 888\n- Signal: s\n- Handle: @h\n- Address: Quay 1\n"
            "- Email: a@b\n- Note: Knows boats\n- Photograph: index-media/ab12cd34ef.jpg\n\n"
            "## (no name)\n\n"
            "## (no name)\n- Photograph: index-media/zz\n\n");
  // Without cards or a media list the title and export line remain, and the time text goes in as
  // given.
  EXPECT_EQ(render_index_markdown("Harbour", {}, "T"),
            "# The index\n\n_Exported T from the Harbour office._\n\n");
}

}  // namespace
}  // namespace pavlet
