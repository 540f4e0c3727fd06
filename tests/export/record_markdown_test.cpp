/*
 * Checks how one JSON record is appended to a Markdown text, with its "type" selecting the layout.
 * Most tests hand a table to check, which parses each record and compares what render reports as
 * newly appended. A context may supply the copied media names and the plain bodies of text notes;
 * without it, links use bare ids and notes use their stripped content. The last two tests call the
 * helpers for markup and for prefixed keys directly.
 */
#include "src/export/record_markdown.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace pavlet {
namespace {

// One table row. The first text is printed when the row fails, since the JSON alone would not say
// what it was meant to show.
struct Case {
  const char* what;
  const char* record;  // JSON
  const char* markdown;
};

// Starts from a text that is not empty to show that rendering appends. "before\n" is 7 characters
// long, so substr(7) returns the new part; if rendering had emptied the output, substr would
// throw.
std::string render(const ExportJson& record, const RecordMarkdownContext& context = {}) {
  std::string out = "before\n";
  render_record_markdown(record, out, context);
  return out.substr(7);
}

// A record that is not valid JSON throws in parse and ends the test, whereas a wrong rendering is
// reported and the next row still runs.
void check(const std::vector<Case>& cases, const RecordMarkdownContext& context = {}) {
  for (const Case& c : cases)
    EXPECT_EQ(render(ExportJson::parse(c.record), context), c.markdown) << c.what;
}

// The last two rows are not objects, so "type" must not be looked up before the record's own kind
// is checked.
TEST(RecordMarkdown, ValuesWithoutAKnownKindAppendNothing) {
  check({
      {"no type", R"({"id":"r1","content":"x"})", ""},
      {"board link", R"({"type":"folderLink","name":"Other","folderId":"f2"})", ""},
      {"unknown kind", R"({"type":"sticky","content":"x"})", ""},
      {"type not a text", R"({"type":7})", ""},
      {"not an object", R"(["text","x"])", ""},
      {"null", "null", ""},
  });
}

// Headings and labels are trimmed, bodies are not. Removing tags leaves no break behind, so two
// paragraphs join as "Annmet". A blank heading or an empty body is left out of a note, but a blank
// label still writes its "## " line.
TEST(RecordMarkdown, NotesAndLabels) {
  check({
      {"heading and markup",
       R"({"type":"text","heading":"  Pier  ","content":"<p>Tom &amp; Ann</p><p>met</p>"})",
       "### Pier\n\nTom & Annmet\n\n"},
      {"blank heading, no content", R"({"type":"text","heading":"  "})", ""},
      {"content of tags only", R"({"type":"text","content":"<p></p>"})", ""},
      {"body kept untrimmed", R"({"type":"text","content":" two  words "})", " two  words \n\n"},
      {"heading only", R"({"type":"text","heading":"Seen"})", "### Seen\n\n"},
      {"label", R"({"type":"label","content":"  Harbour  "})", "## Harbour\n\n"},
      {"blank label", R"({"type":"label","content":" "})", "## \n\n"},
      {"label without content", R"({"type":"label"})", "## \n\n"},
  });
}

TEST(RecordMarkdown, ATextNoteWithABodyShowsItsTextRunsInsteadOfItsMarkup) {
  // The transparent std::less<> allows lookup by other string types without building a std::string
  // key.
  const std::map<std::string, std::string, std::less<>> notes = {
      {"n1", "a < b & c <i>typed</i>"},
      {"n2", "   "},
  };
  // The first member is the copied media, the second the note bodies. The context holds a pointer,
  // so the map has to outlive it.
  const RecordMarkdownContext context{nullptr, &notes};
  // Three outcomes: n1 has a body, which is used as typed, tags included; n2 has a blank body,
  // which does not fall back to the content; n3 has no entry, so its content is stripped of
  // markup.
  check(
      {
          {"typed text as it was typed",
           R"({"type":"text","id":"n1","content":"<paragraph>a < b & c <i>typed</i></paragraph>"})",
           "a < b & c <i>typed</i>\n\n"},
          {"a blank body appends nothing", R"({"type":"text","id":"n2","content":"<p>x</p>"})", ""},
          {"no body: the content's markup is stripped",
           R"({"type":"text","id":"n3","content":"<b>bold</b>"})", "bold\n\n"},
      },
      context);
}

// A caption serves as link text and is repeated in italics unless empty. In a pin map a missing
// heading becomes "Map" while an empty one stays empty. A null pin is not counted, so the first
// map has one pin and uses the singular.
TEST(RecordMarkdown, MediaRecordsLinkTheirCopies) {
  check({
      {"image with caption",
       R"({"type":"image","filePath":"/media/folders/f1/images/ab12","caption":"Dock"})",
       "![Dock](media/ab12)\n\n_Dock_\n\n"},
      {"image without filePath", R"({"type":"image","caption":""})",
       "![](media/(missing media))\n\n"},
      {"video", R"({"type":"video","filePath":"/media/folders/f1/videos/v9"})",
       "[Video: ](media/v9)\n\n"},
      {"video with caption", R"({"type":"video","filePath":"v9","caption":" walk "})",
       "[Video:  walk ](media/v9)\n\n_ walk _\n\n"},
      {"pin map, one pin",
       R"({"type":"pinMap","heading":" Town ","filePath":"/m/p1","pin:a":{"x":0.1},"pin:b":null})",
       "###  Town \n\n![ Town ](media/p1)\n\n_1 pin_\n\n"},
      {"pin map, two pins", R"({"type":"pinMap","filePath":"p1","pin:a":{},"pin:b":{}})",
       "### Map\n\n![Map](media/p1)\n\n_2 pins_\n\n"},
      {"pin map, no pin", R"({"type":"pinMap","heading":""})",
       "### \n\n![](media/(missing media))\n\n"},
  });

  // With the copied originals known, links name them; an id with nothing copied stays bare.
  const std::vector<MediaCopyItem> plan = {{"images/ab12.board.jpg", "ab12.board.jpg"},
                                           {"images/ab12.JPG", "ab12.jpg"},
                                           {"videos/v9.MP4", "v9.mp4"}};
  // For ab12 the board copy is listed first, yet the link must name ab12.jpg. Nothing was copied
  // for p1.
  const CopiedMedia media(plan);
  check(
      {
          {"image", R"({"type":"image","filePath":"/media/folders/f1/images/ab12"})",
           "![](media/ab12.jpg)\n\n"},
          {"video", R"({"type":"video","filePath":"/media/folders/f1/videos/v9"})",
           "[Video: ](media/v9.mp4)\n\n"},
          {"pin map without a copy", R"({"type":"pinMap","filePath":"/m/p1"})",
           "### Map\n\n![Map](media/p1)\n\n"},
      },
      RecordMarkdownContext{&media, nullptr});
}

// A document's link joins the last part of filePath with the lower-cased extension of fileName:
// "report" and "Q3.PDF" give report.pdf. The title is the heading, or failing that the file name,
// or else "Document". A negative or fractional size is written as 0. With no path the link is a
// bare "media/", unlike the marker used for images.
TEST(RecordMarkdown, DocumentsCardsAndContacts) {
  check({
      {"document",
       R"({"type":"document","heading":" Q3 ","fileName":"Q3.PDF","filePath":"/media/folders/f/files/report","size":1200})",
       "### Q3\n\n- File: [Q3.PDF](media/report.pdf), 1200 bytes\n\n"},
      {"blank heading, no file name",
       R"({"type":"document","heading":" ","fileName":"","filePath":"/m/files/x1","size":-4})",
       "### Document\n\n- File: [x1](media/x1), 0 bytes\n\n"},
      {"file name as title, fractional size",
       R"({"type":"document","fileName":"notes.txt","filePath":"/m/n1","size":1.5})",
       "### notes.txt\n\n- File: [notes.txt](media/n1.txt), 0 bytes\n\n"},
      {"no file path", R"({"type":"document","fileName":"a.pdf"})",
       "### a.pdf\n\n- File: [a.pdf](media/), 0 bytes\n\n"},
      {"case-file card", R"({"type":"folder","name":"Harbour"})",
       "- Folder reference: **Harbour**\n\n"},
      {"case-file card without name", R"({"type":"folder"})", "- Folder reference: ****\n\n"},
      {"contact", R"({"type":"contactCard","name":" Ann ","role":" Lead "})",
       "### Ann\n\n- Role: Lead\n\n"},
      {"contact without role", R"({"type":"contactCard","name":"Bo","role":"  "})", "### Bo\n\n\n"},
  });
}

// Event kinds match exactly, and a missing or unknown one becomes Gathering. The time is added
// even when the date is missing, while an unknown repeat adds nothing. Unlike a text note's body,
// the content is trimmed here, and blank content is left out.
TEST(RecordMarkdown, Events) {
  check({
      {"everything",
       R"({"type":"event","heading":"Meet","date":"2025-03-04","time":"18:30","repeat":"monthly","eventType":"work","content":"  bring maps "})",
       "### Meet\n\n- Kind: Workshop\n- When: 2025-03-04 at 18:30, every month\n\nbring maps\n\n"},
      {"no date, weekly", R"({"type":"event","time":"09:00","repeat":"weekly"})",
       "### Event\n\n- Kind: Gathering\n- When: (no date) at 09:00, every week\n\n"},
      {"legacy open, yearly",
       R"({"type":"event","heading":"","date":"2024-02-29","repeat":"yearly","eventType":"open"})",
       "### \n\n- Kind: Deadline\n- When: 2024-02-29, every year\n\n"},
      {"meeting, unknown repeat",
       R"({"type":"event","eventType":"meeting","repeat":"daily","content":" "})",
       "### Event\n\n- Kind: Meeting\n- When: (no date)\n\n"},
      {"other case is no kind", R"({"type":"event","eventType":"Meeting"})",
       "### Event\n\n- Kind: Gathering\n- When: (no date)\n\n"},
  });
}

// Sort times are a 0, b 0, c 30 and d 10. The tie between a and b is settled by key, giving a, b,
// d, c. Only the boolean true ticks a box, so the text "yes" leaves it open. The item text keeps
// its blanks, hence the two spaces before "spaced".
TEST(RecordMarkdown, ToDoItemsByCreationThenKey) {
  check({
      {"order and ticks",
       R"({"type":"todo","heading":"Jobs",
           "item:c":{"text":"third","createdAt":30},
           "item:b":{"text":"frac sorts as 0","createdAt":2.5,"done":true},
           "item:a":{"text":"negative sorts as 0","createdAt":-9,"done":"yes"},
           "item:d":{"text":" spaced ","createdAt":10,"done":true,"checkedBy":"Ann"},
           "item:e":null,
           "items":{"text":"not an item"}})",
       "### Jobs\n\n- [ ] negative sorts as 0\n- [x] frac sorts as 0\n- [x]  spaced \n"
       "- [ ] third\n\n"},
      {"empty list", R"({"type":"todo"})", "### To-Do\n\n\n"},
  });
}

// Both slots were created at 5, so s1 comes before s2 by key. Claims are ordered by time: Bo and
// Ann fill the two places of s2, and Cy is left in reserve. The blank name is dropped before
// places are given out, or its time of 0 would take the first one. A claim on an unknown slot does
// not appear. Places are rounded and then held between 1 and 24: 0.4 gives 1, 2.5 gives 3 and 30
// gives 24; a text counts as 1.
TEST(RecordMarkdown, SignUpSlotsWithTheirClaims) {
  check({
      {"places, reserves and order",
       R"({"type":"signup","heading":" Rota ",
           "slot:s2":{"label":" Cook ","when":" Sat ","places":2,"createdAt":5},
           "slot:s1":{"label":"Drive","places":0.4,"createdAt":5},
           "claim:c1":{"slotId":"s2","name":" Ann ","at":3},
           "claim:c2":{"slotId":"s2","name":"Bo","at":1.9},
           "claim:c3":{"slotId":"s2","name":"  ","at":0},
           "claim:c4":{"slotId":"s2","name":"Cy","at":7},
           "claim:c5":{"slotId":"s1","name":"Di","at":-2},
           "claim:c6":{"slotId":"gone","name":"Ed"}})",
       "### Rota\n\n"
       "**Drive**, 1 of 1\n\n1. Di\n\n"
       "**Cook** (Sat), 2 of 2\n\n1. Bo\n2. Ann\n- Reserve: Cy\n\n"},
      {"rounding and capping places",
       R"({"type":"signup",
           "slot:a":{"label":"half","places":2.5,"createdAt":1},
           "slot:b":{"label":"many","places":30,"createdAt":2},
           "slot:c":{"label":"text","places":"3","createdAt":3},
           "slot:d":{"label":"negative","places":-7,"createdAt":4}})",
       "### Sign-up sheet\n\n**half**, 0 of 3\n\n\n**many**, 0 of 24\n\n\n"
       "**text**, 0 of 1\n\n\n**negative**, 0 of 1\n\n\n"},
      {"no slot", R"({"type":"signup","heading":"  "})", "### Sign-up sheet\n\n"},
  });
}

// A voter has either a current "vote:" entry or earlier ones in "votes", and the current one wins
// even when none of its indices is usable. In the second poll u2's 9, -1 and 0.5 are all invalid,
// so the earlier vote for A no longer counts, while u1's repeated 1 adds a single vote to B. An
// empty earlier entry, by contrast, leaves that voter's previous choice standing. The voter is
// taken from the key after "vote:", not from a clientId inside the entry, and votes without an id
// are ignored.
TEST(RecordMarkdown, PollsCountVotesAsTheClientDoes) {
  check({
      {"current votes",
       R"({"type":"poll","heading":"Where?","options":["Pier","Hall"],
           "vote:u1":{"selectedOptions":[0]},"vote:u2":{"selectedOptions":[0]},
           "vote:u3":{"selectedOptions":[0,1]}})",
       "### Where?\n\n| Option | Votes |\n|---|---|\n| Pier | 3 |\n| Hall | 1 |\n\n"},
      {"a withdrawal hides the earlier vote; bad indices ignored",
       R"({"type":"poll","options":["A","B",7,"C"],
           "votes":[{"clientId":"u1","selectedOptions":[1,1,5]},
                    {"clientId":"u2","selectedOptions":[0]},
                    {"clientId":"","selectedOptions":[0]},
                    {"selectedOptions":[0]}],
           "vote:u2":{"selectedOptions":[9,-1,0.5]},
           "vote:":{"selectedOptions":[0]}})",
       "### Poll\n\n| Option | Votes |\n|---|---|\n| A | 0 |\n| B | 1 |\n| C | 0 |\n\n"},
      {"earlier votes as an object, a later empty entry does not undo one",
       R"({"type":"poll","options":["A","B"],
           "votes":{"x":{"clientId":"u1","selectedOptions":[1]},
                    "y":{"clientId":"u1","selectedOptions":[]},
                    "z":{"clientId":"u2","selectedOptions":[0,1,0]}},
           "vote:u3":null})",
       "### Poll\n\n| Option | Votes |\n|---|---|\n| A | 1 |\n| B | 2 |\n\n"},
      {"a current vote replaces the earlier one",
       R"({"type":"poll","options":["A","B"],
           "votes":[{"clientId":"u1","selectedOptions":[0]}],
           "vote:u1":{"clientId":"someone else","selectedOptions":[1]}})",
       "### Poll\n\n| Option | Votes |\n|---|---|\n| A | 0 |\n| B | 1 |\n\n"},
      {"no options", R"({"type":"poll","heading":"","options":"A,B"})",
       "### \n\n| Option | Votes |\n|---|---|\n\n"},
  });
}

// A tag runs from a "<" to the next ">", whatever lies between: in "1 < 2 <b>bold</b>" the stretch
// "< 2 <b>" goes as one tag, leaving "1 bold". With no ">" ahead the "<" is text. A decoded
// "&lt;b&gt;" stays as "<b>", so decoded characters must not be read again as markup. In "&&amp;"
// the name starts at the first "&", so nothing is decoded.
TEST(StripMarkup, DropsTagsDecodesEntitiesAndKeepsEverythingElseAsTyped) {
  struct Strip {
    const char* text;
    const char* plain;
  };
  const Strip cases[] = {
      {"<p>Tom &amp; Ann</p><p>met</p>", "Tom & Annmet"},
      {"&lt;b&gt; &quot;q&quot; &apos;a&apos; x&nbsp;y", "<b> \"q\" 'a' x y"},
      {"a > b", "a > b"},
      {"<a href=\"x\">link</a>", "link"},
      {"AT&T", "AT&T"},                            // no ";": as typed
      {"fish & chips; tea", "fish & chips; tea"},  // a name with a blank, closed: as typed
      {"&AMP; &Amp;", "&AMP; &Amp;"},              // names match exactly
      {"&#38; &#x26;", "&#38; &#x26;"},            // numeric references stay
      {"&abcdefgh; &abcdefghi;", "&abcdefgh; &abcdefghi;"},
      {"ends with &amp", "ends with &amp"},
      {"&", "&"},
      {"a < b", "a < b"},               // no ">" after the "<": text
      {"1 < 2 <b>bold</b>", "1 bold"},  // a "<" with a ">" after it opens a tag
      {"x <br> y < z &amp; w", "x  y < z & w"},
      {"&&amp;", "&&amp;"},  // the name "&amp" is unknown
      {"é<i>ü</i>", "éü"},
  };
  for (const Strip& c : cases)
    EXPECT_EQ(strip_markup(c.text), c.plain) << c.text;
}

// An entry must have the prefix, colon included, and be an object: "slots", the null "slot:c" and
// the number in "item:y" are all left out. The key "slot:" itself counts and yields an empty id.
TEST(RecordEntries, PrefixedEntriesAreObjectsInKeyOrder) {
  const ExportJson record = ExportJson::parse(R"({
      "slot:b":{"n":2},"slot:a":{"n":1},"slot:":{"n":0},"slot:c":null,"slots":{"n":9},
      "claim:x":{"n":3},"item:z":{"n":4},"item:y":5})");
  // Writes an entry as id=number, so one comparison covers both the order and the value each
  // pointer leads to. The pairs hold pointers, not values, so what they point to must still exist
  // when this runs.
  auto ids = [](const std::vector<std::pair<std::string, const ExportJson*>>& entries) {
    std::vector<std::string> out;
    for (const auto& [id, value] : entries)
      out.push_back(id + "=" + value->at("n").dump());
    return out;
  };
  EXPECT_EQ(ids(collect_prefixed_entries(record, "slot:")),
            (std::vector<std::string>{"=0", "a=1", "b=2"}));
  EXPECT_EQ(ids(collect_prefixed_entries(record, "claim:")), (std::vector<std::string>{"x=3"}));
  // To-do entries keep the full key, "item:z", where the general collector cuts the prefix off.
  // Code that uses both must not mix up the two forms.
  EXPECT_EQ(ids(collect_todo_items(record)), (std::vector<std::string>{"item:z=4"}));
  EXPECT_TRUE(collect_prefixed_entries(ExportJson::array(), "slot:").empty());
  // Elements that are not texts are dropped without leaving a gap, so "b" moves from index 3 to 1.
  // The nested array is not flattened.
  EXPECT_EQ(collect_string_array(ExportJson::parse(R"(["a",1,null,"b",["c"]])")),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(collect_string_array(ExportJson::parse(R"({"a":"b"})")).empty());
}

}  // namespace
}  // namespace pavlet
