// Several replicas edit one board-like document at once (records in a map with nested maps and
// arrays, a stacking order, a formatted text, and a note body of nested XML as the rich-text
// editor writes it), and exchange their updates in random orders, late, twice, or merged. Each
// replica also keeps a shadow of every root that only its type events change: after every commit
// the shadow must equal what the document shows, so every event, applied to what the replica
// showed before, gives what it shows after. In the end every replica shows the same and holds
// the same state vector. Now and then a replica undoes or redoes its own steps instead of editing
// (its undo manager covers every root), and that converges as any edit.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "crdt/array_edit.h"
#include "crdt/events.h"
#include "crdt/map_edit.h"
#include "crdt/merge_updates.h"
#include "crdt/read_view.h"
#include "crdt/text_edit.h"
#include "crdt/undo_manager.h"
#include "crdt/utf8.h"
#include "crdt/xml_edit.h"
#include "tests/crdt/support/doc_view.h"
#include "tests/crdt/support/replicas.h"
#include "tests/crdt/support/rng.h"

namespace crdt {
namespace {

using namespace testkit;

// ---- plain models of what a replica shows

// A JSON-like tree that can be changed in place (the read views' DocValues cannot).
struct Json {
  // At most one of the two flags is set, and leaf counts only when neither is.
  bool is_map = false;
  bool is_array = false;
  DocValue leaf;
  std::map<std::string, Json> map;
  std::vector<Json> array;

  // Copies the whole tree, so the result no longer depends on the document and events can change
  // it piece by piece.
  static Json of(const DocValue& v) {
    Json j;
    if (v.is(DocValue::Kind::Map)) {
      j.is_map = true;
      for (const auto& e : v.as_map())
        j.map.emplace(e.key, of(e.value));
    } else if (v.is(DocValue::Kind::Array)) {
      j.is_array = true;
      for (const DocValue& x : v.as_array())
        j.array.push_back(of(x));
    } else {
      j.leaf = v;
    }
    return j;
  }
  DocValue value() const {
    if (is_map) {
      std::vector<std::pair<std::string, DocValue>> out;
      // Keys come out in the sorted order of std::map. Both sides that check() compares are built
      // here, so the order in which keys were set cannot make them differ.
      for (const auto& [k, x] : map)
        out.emplace_back(k, x.value());
      return DocValue::map(std::move(out));
    }
    if (is_array) {
      std::vector<DocValue> out;
      for (const Json& x : array)
        out.push_back(x.value());
      return DocValue::array(std::move(out));
    }
    return leaf;
  }
};

// A text as characters (or embeds), each with its attributes and the units it takes.
struct Char {
  // The UTF-8 bytes of one code point; empty for an embed.
  std::string text;
  bool embed = false;
  DocValue value;
  TextAttributes attributes;
  // Counted in the replica's offset unit. An embed keeps the default of 1 in both units.
  uint32_t width = 1;

  // Replicas that count differently are compared with each other at the end: "é" is 2 wide in one
  // and 1 in another, yet it is the same character.
  friend bool operator==(const Char& a, const Char& b) {  // the width follows the unit
    return a.text == b.text && a.embed == b.embed && a.value == b.value &&
           a.attributes == b.attributes;
  }
};
using RichText = std::vector<Char>;

// A code point of four UTF-8 bytes lies above U+FFFF and needs a surrogate pair in UTF-16; shorter
// ones take one unit. So "€" is 3 wide in bytes and 1 in UTF-16, "😀" is 4 and 2.
uint32_t width_of(std::string_view c, OffsetKind unit) {
  if (unit == OffsetKind::Bytes) return static_cast<uint32_t>(c.size());
  return c.size() == 4 ? 2 : 1;
}

// Gives each character its own copy of the attributes, so that a later retain can format part of
// what was inserted as one run.
void append_chars(RichText& out, std::string_view s, const TextAttributes& attributes,
                  OffsetKind unit) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = decode_utf8_at(s, i).length;
    Char c;
    c.text = std::string(s.substr(i, n));
    c.attributes = attributes;
    c.width = width_of(c.text, unit);
    out.push_back(std::move(c));
    i += n;
  }
}

// Flattening drops the borders between chunks, so the same text cut into different chunks still
// compares equal.
RichText rich_text_of(const ReadAccess& txn, const SharedType& type) {
  RichText out;
  for (const TextChunk& chunk : text_to_delta(txn, type)) {
    if (chunk.kind == TextChunk::Kind::Text) {
      append_chars(out, chunk.insert.value().as_string(), chunk.attributes, txn.offset_kind());
    } else {
      Char c;
      c.embed = true;
      // An embed that holds no plain value is shown as undefined; apply_text_delta does the same,
      // so both sides agree on it.
      c.value = chunk.insert.is_value() ? chunk.insert.value() : DocValue::undefined();
      c.attributes = chunk.attributes;
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Op lengths are in offset units while at counts characters, so each step takes off the width of
// the character it passes. In bytes, a retain of 3 over "éb" passes 2 units, then 1, and leaves at
// on 2. What lies after the last op stays as it is.
void apply_text_delta(RichText& text, const std::vector<Delta>& delta, OffsetKind unit) {
  size_t at = 0;
  for (const Delta& op : delta) {
    switch (op.kind) {
      case Delta::Kind::Retain:
        // left is unsigned: a length that ended inside a character would wrap to a huge number and
        // run on until the bounds check fails, so a delta that splits a character is caught.
        for (uint32_t left = op.len; left > 0; ++at) {
          ASSERT_LT(at, text.size());
          for (const auto& [k, v] : op.attributes) {
            // A null takes the mark off. Marks that the op does not name stay on the character.
            if (v.is(DocValue::Kind::Null)) {
              text[at].attributes.erase(k);
            } else {
              text[at].attributes[k] = v;
            }
          }
          left -= text[at].width;
        }
        break;
      case Delta::Kind::Delete:
        // at does not move here, because erasing brings the next character to the same place.
        for (uint32_t left = op.len; left > 0;) {
          ASSERT_LT(at, text.size());
          left -= text[at].width;
          text.erase(text.begin() + static_cast<std::ptrdiff_t>(at));
        }
        break;
      case Delta::Kind::Insert: {
        RichText added;
        // An insert without values carries text; otherwise it is one embed, and only the first
        // value is read.
        if (op.values.empty()) {
          append_chars(added, op.text, op.attributes, unit);
        } else {
          Char c;
          c.embed = true;
          c.value =
              op.values.front().is_value() ? op.values.front().value() : DocValue::undefined();
          c.attributes = op.attributes;
          added.push_back(std::move(c));
        }
        text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
        // Steps over the new characters, so the next op starts on the old content behind them.
        at += added.size();
        break;
      }
    }
  }
}

// A readable form for messages: each character (or embed) with its attributes when they change.
std::string show(const RichText& text) {
  std::string out;
  // Points into text, which outlives the loop. Starting from null makes the first character print
  // its attributes even when it has none.
  const TextAttributes* last = nullptr;
  for (const Char& c : text) {
    if (last == nullptr || !(*last == c.attributes)) {
      out += "{" +
             json_of(DocValue::map(std::vector<std::pair<std::string, DocValue>>(
                 c.attributes.begin(), c.attributes.end()))) +
             "}";
      last = &c.attributes;
    }
    out += c.embed ? "[" + json_of(c.value) + "]" : c.text;
  }
  return out;
}

// An XML node: an element (or the fragment) with its attributes and children, or a text.
struct XmlNode {
  // xml_of fills either text alone, or tag, attributes and children; this flag tells which.
  bool is_text = false;
  std::string tag;
  std::map<std::string, DocValue> attributes;
  std::vector<XmlNode> children;
  RichText text;

  // Compares member by member, and the text through Char's own comparison, so widths do not count
  // here either.
  friend bool operator==(const XmlNode&, const XmlNode&) = default;
};

std::string show(const XmlNode& node) {
  if (node.is_text) return "\"" + show(node.text) + "\"";
  std::string out = "<" + node.tag;
  for (const auto& [k, v] : node.attributes)
    out += " " + k + "=" + json_of(v);
  out += ">";
  for (const XmlNode& child : node.children)
    out += show(child);
  return out + "</" + node.tag + ">";
}

XmlNode xml_of(const ReadAccess& txn, const SharedType& type) {
  XmlNode node;
  if (type.kind == TypeRef::XmlText) {
    node.is_text = true;
    node.text = rich_text_of(txn, type);
    return node;
  }
  node.tag = std::string(type.tag_name.view());
  for (const auto& [name, value] : xml_attributes(txn, type))
    node.attributes[name] = value_to_json(txn, value);
  for (const SharedValue& child : xml_children(txn, type))
    node.children.push_back(xml_of(txn, *child.type()));
  return node;
}

// ---- a replica with its shadows

constexpr const char* kRecords = "objects";
constexpr const char* kOrder = "zOrder";
constexpr const char* kText = "text";
constexpr const char* kNote = "note:n1";

// Serves both as the shadow that events change and as a fresh reading of the document, so check()
// can compare them field by field.
struct Shadows {
  Json records;
  Json order;
  RichText text;
  XmlNode note;
};

Shadows shadows_of(const ReadAccess& txn) {
  Shadows s;
  const SharedType* records = get_root(txn, kRecords);
  // A root that does not exist yet reads as an empty map or array and not as a bare leaf, the same
  // form an emptied root has.
  s.records = Json::of(records ? map_to_json(txn, *records) : DocValue::map({}));
  const SharedType* order = get_root(txn, kOrder);
  s.order = Json::of(order ? array_to_json(txn, *order) : DocValue::array({}));
  if (const SharedType* text = get_root(txn, kText)) s.text = rich_text_of(txn, *text);
  if (const SharedType* note = get_root(txn, kNote)) s.note = xml_of(txn, *note);
  return s;
}

struct Replica {
  size_t index;
  Doc doc;
  OffsetKind unit;
  Shadows shadow;
  // Members are destroyed in reverse order, so these go before shadow and doc, which their
  // callbacks use.
  std::vector<Subscription> subs;
  // Indices into World::updates_ of what this replica wrote itself or was handed at least once.
  std::set<size_t> received;
  // Declared after the subscriptions and the document: it goes first.
  std::unique_ptr<UndoManager> undo;
  // The time its undo manager is given; only local_edit moves it on.
  uint64_t now = 1;

  Replica(size_t index, ClientID client, OffsetKind unit)
      : index(index), doc(replica(client, unit)), unit(unit) {}

  // Applies one commit's events to the shadows.
  void follow(const Transaction& txn, const std::vector<const TypeEvent*>& events) {
    // Each path is walked through the shadow as the events before it left it, so the events must
    // be applied in the order given.
    for (const TypeEvent* e : events) {
      const std::vector<PathSegment> path = event_path(*e);
      // The observers sit on the four roots, so the name of the root that was observed picks the
      // shadow. Whatever is neither note, text nor records is the order.
      const SharedType* root = e->current_target;
      if (root->root_name.view() == kNote) {
        follow_xml(txn, *e, path);
      } else if (root->root_name.view() == kText) {
        apply_text_delta(shadow.text, event_delta(*e), unit);
      } else {
        follow_json(txn, *e, path,
                    root->root_name.view() == kRecords ? shadow.records : shadow.order);
      }
    }
  }

  void follow_json(const Transaction& txn, const TypeEvent& e, const std::vector<PathSegment>& path,
                   Json& root) {
    Json* node = &root;
    for (const PathSegment& s : path) {
      // at() throws when the path leads to an entry the shadow lacks, so a wrong path ends the
      // test instead of quietly adding a node.
      node = s.by_key ? &node->map.at(s.key) : &node->array.at(s.index);
    }
    for (const KeyChange& k : event_key_changes(e)) {
      if (k.action == KeyAction::Delete) {
        // A delete must hit a key the shadow holds; below, an update needs the key to be there and
        // an add needs it to be missing. This checks the kind of change too, which comparing the
        // final content could not.
        ASSERT_EQ(node->map.erase(k.key), 1u) << k.key;
      } else {
        ASSERT_EQ(node->map.count(k.key), k.action == KeyAction::Update ? 1u : 0u) << k.key;
        // Reads the value with everything nested in it, so a type that is new in this commit
        // arrives complete. An event of its own for the same content would apply it a second time.
        node->map[k.key] = Json::of(value_to_json(txn, *map_get(txn, *e.target, k.key)));
      }
    }
    // Here each element counts as 1. On [a, b, c], retain 1, delete 1 and insert [p, q] give [a,
    // p, q, c]: the delete leaves at on 1 and the two inserts move it to 3.
    size_t at = 0;
    for (const Delta& op : event_delta(e)) {
      if (op.kind == Delta::Kind::Retain) {
        at += op.len;
      } else if (op.kind == Delta::Kind::Delete) {
        ASSERT_LE(at + op.len, node->array.size());
        node->array.erase(node->array.begin() + static_cast<std::ptrdiff_t>(at),
                          node->array.begin() + static_cast<std::ptrdiff_t>(at + op.len));
      } else {
        for (const SharedValue& v : op.values) {
          node->array.insert(node->array.begin() + static_cast<std::ptrdiff_t>(at++),
                             Json::of(value_to_json(txn, v)));
        }
      }
    }
  }

  void follow_xml(const Transaction& txn, const TypeEvent& e,
                  const std::vector<PathSegment>& path) {
    XmlNode* node = &shadow.note;
    for (const PathSegment& s : path) {
      // XML nodes are reached by child index alone, so a step by key means a wrong path.
      ASSERT_FALSE(s.by_key);
      ASSERT_LT(s.index, node->children.size());
      node = &node->children[s.index];
    }
    for (const KeyChange& k : event_key_changes(e)) {
      if (k.action == KeyAction::Delete) {
        node->attributes.erase(k.key);
      } else {
        node->attributes[k.key] = value_to_json(txn, *xml_get_attribute(txn, *e.target, k.key));
      }
    }
    // A text's delta counts offset units, an element's counts child nodes, so the text has to
    // branch off before the loop below.
    if (node->is_text) {
      apply_text_delta(node->text, event_delta(e), unit);
      return;
    }
    size_t at = 0;
    for (const Delta& op : event_delta(e)) {
      if (op.kind == Delta::Kind::Retain) {
        at += op.len;
      } else if (op.kind == Delta::Kind::Delete) {
        ASSERT_LE(at + op.len, node->children.size());
        node->children.erase(node->children.begin() + static_cast<std::ptrdiff_t>(at),
                             node->children.begin() + static_cast<std::ptrdiff_t>(at + op.len));
      } else {
        for (const SharedValue& v : op.values) {
          // Copies the inserted node with its whole subtree, for the same reason as in
          // follow_json: its content comes with the insert.
          node->children.insert(node->children.begin() + static_cast<std::ptrdiff_t>(at++),
                                xml_of(txn, *v.type()));
        }
      }
    }
  }

  // The shadows equal what the document shows.
  void check(const std::string& when) {
    // Opens a read of its own, so callers end their transaction on this document first. That is
    // why local_edit and receive keep their edits in an inner block.
    ReadTransaction read = begin_read(doc);
    const Shadows actual = shadows_of(read);
    // All four are EXPECT_, so one mismatch does not hide the others.
    EXPECT_EQ(shadow.records.value(), actual.records.value()) << when;
    EXPECT_EQ(shadow.order.value(), actual.order.value()) << when;
    EXPECT_TRUE(shadow.text == actual.text)
        << when << "\n  shadow " << show(shadow.text) << "\n  shown  " << show(actual.text);
    EXPECT_TRUE(shadow.note == actual.note)
        << when << "\n  shadow " << show(shadow.note) << "\n  shown  " << show(actual.note);
  }
};

// ---- random edits

const std::vector<std::string> kPieces = {"a", "bc", "xyz", "é", "€", "😀", " "};
// With so few ids, replicas often change the same record at the same time, which is where merging
// has to decide.
const std::vector<std::string> kRecordIds = {"r0", "r1", "r2", "r3"};

std::string some_text(Rng& rng) {
  std::string s;
  // One to three pieces, so the text is never empty. The pieces have 1 to 4 bytes per character,
  // which makes byte and UTF-16 offsets drift apart.
  for (uint32_t n = 1 + rng.below(3); n > 0; --n)
    s += rng.pick(kPieces);
  return s;
}

DocValue some_value(Rng& rng) {
  switch (rng.below(4)) {
    case 0:
      return DocValue::number(rng.below(1000));
    case 1:
      return str(some_text(rng));
    case 2:
      return DocValue::boolean(rng.chance(50));
    default:
      // A plain map, stored as one value. Edits never reach inside it, unlike the maps made with
      // map_set_type.
      return DocValue::map({{"id", str("e" + std::to_string(rng.below(9)))},
                            {"done", DocValue::boolean(rng.chance(50))}});
  }
}

// No attributes at all and an empty set are separate cases, since text_insert takes an optional
// and can tell them apart.
std::optional<TextAttributes> some_marks(Rng& rng) {
  const DocValue yes = DocValue::boolean(true);
  switch (rng.below(5)) {
    case 0:
      return std::nullopt;
    case 1:
      return TextAttributes{};
    case 2:
      return TextAttributes{{"bold", yes}};
    case 3:
      return TextAttributes{{"italic", yes}, {"bold", yes}};
    default:
      return TextAttributes{{"link", DocValue::map({{"href", str("/x")}})}};
  }
}

// A null value takes the mark off, so formatting both adds and removes marks.
TextAttributes some_format(Rng& rng) {
  const DocValue yes = DocValue::boolean(true);
  switch (rng.below(4)) {
    case 0:
      return {{"bold", yes}};
    case 1:
      return {{"bold", DocValue::null()}};
    case 2:
      return {{"italic", rng.chance(50) ? yes : DocValue::null()}};
    default:
      return {{"link", rng.chance(50) ? DocValue::map({{"href", str("/y")}}) : DocValue::null()}};
  }
}

// The unit offsets of a text's character boundaries, from the start to the end.
std::vector<uint32_t> boundaries(const RichText& text) {
  // One entry more than there are characters: "aé" gives 0, 1, 3 in bytes and 0, 1, 2 in UTF-16.
  // Edits at these offsets never cut a character in two.
  std::vector<uint32_t> out = {0};
  for (const Char& c : text)
    out.push_back(out.back() + c.width);
  return out;
}

// One edit of a formatted text: insert (maybe with marks), embed, delete, or format.
void edit_text(Transaction& txn, SharedType& text, Rng& rng) {
  // Worked out anew for each edit, because an earlier edit in the same transaction may have moved
  // every offset.
  const std::vector<uint32_t> at = boundaries(rich_text_of(txn, text));
  const uint32_t i = rng.below(at.size());
  const uint32_t what = rng.below(10);
  // An empty text has the single boundary 0 and nothing to delete or format, so it gets an insert
  // whatever was drawn.
  if (what < 5 || at.size() == 1) {
    ASSERT_TRUE(text_insert(txn, text, at[i], some_text(rng), some_marks(rng)).ok());
  } else if (what == 5) {
    ASSERT_TRUE(text_insert_embed(txn, text, at[i], DocValue::map({{"image", str("p.png")}}),
                                  some_marks(rng))
                    .ok());
  } else {
    // The end is held to the last boundary. With 4 characters, i = 3 and a draw of 2 give 6, cut
    // to 4, so one character is covered. With i = 4 the range is empty, and the delete or format
    // must accept a length of 0.
    const uint32_t j = std::min<uint32_t>(i + 1 + rng.below(3), at.size() - 1);
    const uint32_t from = std::min(at[i], at[j]);
    const uint32_t len = at[j] > at[i] ? at[j] - at[i] : 0;
    if (what < 8) {
      ASSERT_TRUE(text_delete(txn, text, from, len).ok());
    } else {
      ASSERT_TRUE(text_format(txn, text, from, len, some_format(rng)).ok());
    }
  }
}

void edit_records(Transaction& txn, Rng& rng) {
  SharedType& records = *root_for_name(txn.store(), kRecords, TypeRef::Map);
  const std::string& id = rng.pick(kRecordIds);
  std::optional<SharedValue> record = map_get(txn, records, id);
  const bool is_map = record && record->kind() == SharedValue::Kind::Map;
  const uint32_t what = rng.below(10);
  // Without a record there is nothing to edit, so one is made. On a draw of 0 an existing record
  // is replaced by a new shared map, while other replicas may still be editing the old one.
  if (!is_map || what == 0) {
    SharedType* r = map_set_type(txn, records, id, TypeRef::Map);
    map_set(txn, *r, "type", str("text"));
    map_set(txn, *r, "x", DocValue::number(rng.below(500)));
    return;
  }
  SharedType& r = *record->type();
  if (what == 1) {
    map_delete(txn, records, id);
  } else if (what < 5) {
    map_set(txn, r, rng.chance(50) ? "x" : "content", some_value(rng));
  } else if (what < 7) {
    map_set(txn, r, "item:" + std::to_string(rng.below(3)),
            rng.chance(20) ? DocValue::null() : some_value(rng));
  } else {
    // A nested list of the record.
    std::optional<SharedValue> list = map_get(txn, r, "list");
    // The first visit only creates the list; later visits fill it. Two replicas may both do so at
    // once, each with its own list under the same key.
    if (!list || list->kind() != SharedValue::Kind::Array) {
      map_set_type(txn, r, "list", TypeRef::Array);
      return;
    }
    SharedType& a = *list->type();
    // Deleting needs an index below the length, so an empty list always gets an insert. The
    // inserts draw from one more than the length, which allows appending.
    if (a.content_len > 0 && rng.chance(40)) {
      ASSERT_TRUE(array_delete(txn, a, rng.below(a.content_len), 1).ok());
    } else if (rng.chance(25)) {
      auto inner = array_insert_type(txn, a, rng.below(a.content_len + 1), TypeRef::Map);
      ASSERT_TRUE(inner.ok());
      map_set(txn, **inner, "k", some_value(rng));
    } else {
      ASSERT_TRUE(array_insert(txn, a, rng.below(a.content_len + 1), {some_value(rng)}).ok());
    }
  }
}

void edit_order(Transaction& txn, Rng& rng) {
  SharedType& order = *root_for_name(txn.store(), kOrder, TypeRef::Array);
  if (order.content_len > 0 && rng.chance(35)) {
    const uint32_t at = rng.below(order.content_len);
    // The count is cut to what is left after at: with 3 entries and at = 2, a wish for 2 deletes
    // 1.
    ASSERT_TRUE(
        array_delete(txn, order, at, std::min<uint32_t>(1 + rng.below(2), order.content_len - at))
            .ok());
  } else {
    ASSERT_TRUE(
        array_insert(txn, order, rng.below(order.content_len + 1), {str(rng.pick(kRecordIds))})
            .ok());
  }
}

// Every element (with the fragment) and every XML text of a note.
void collect_xml(const ReadAccess& txn, SharedType* node, std::vector<SharedType*>& containers,
                 std::vector<SharedType*>& texts) {
  if (node->kind == TypeRef::XmlText) {
    texts.push_back(node);
    return;
  }
  // The node passed in is added before its children, so for a fragment the list of containers is
  // never empty and edit_note can always pick a parent.
  containers.push_back(node);
  for (const SharedValue& child : xml_children(txn, *node))
    collect_xml(txn, child.type(), containers, texts);
}

void edit_note(Transaction& txn, Rng& rng) {
  static const std::vector<std::string> kTags = {
      "paragraph", "heading", "bulletList", "orderedList", "listItem", "codeBlock", "hardBreak"};
  SharedType* note = root_for_name(txn.store(), kNote, TypeRef::XmlFragment);
  std::vector<SharedType*> containers;
  std::vector<SharedType*> texts;
  collect_xml(txn, note, containers, texts);
  const uint32_t what = rng.below(10);
  // Without any text, draws below 4 fall through to the element insert, so an empty note starts to
  // grow.
  if (what < 4 && !texts.empty()) {
    edit_text(txn, *rng.pick(texts), rng);
    return;
  }
  SharedType* parent = rng.pick(containers);
  const uint32_t children = parent->content_len;
  if (what < 6) {
    // Any container may become the parent, even a "hardBreak": nothing here holds the tree to an
    // editor's schema.
    auto element = xml_insert_element(txn, *parent, rng.below(children + 1), rng.pick(kTags));
    ASSERT_TRUE(element.ok());
    const std::string tag((*element)->tag_name.view());
    if (tag == "heading") xml_set_attribute(txn, **element, "level", DocValue::number(2));
    if (tag == "codeBlock") xml_set_attribute(txn, **element, "language", DocValue::null());
    if (rng.chance(60)) {
      auto text = xml_insert_text(txn, **element, 0);
      ASSERT_TRUE(text.ok());
      ASSERT_TRUE(text_insert(txn, **text, 0, some_text(rng), some_marks(rng)).ok());
    }
  } else if (what < 8) {
    // This text stays empty until edit_text picks it, so notes also hold texts without content.
    ASSERT_TRUE(xml_insert_text(txn, *parent, rng.below(children + 1)).ok());
  } else if (what == 8 && parent != note) {
    // The fragment gets no attributes; a draw of 8 that picked it goes on to the delete below.
    xml_set_attribute(txn, *parent, rng.chance(50) ? "level" : "start",
                      DocValue::number(1 + rng.below(6)));
  } else if (children > 0) {
    // Reached on a 9, or on an 8 that picked the fragment. A parent without children is left
    // alone, so the edit may change nothing.
    ASSERT_TRUE(xml_delete(txn, *parent, rng.below(children), 1).ok());
  }
}

// ---- the run

class World {
 public:
  explicit World(uint64_t seed) : rng_(seed) {
    // The ids are not in ascending order, so a replica's place in the list does not match the
    // order of its client id.
    const ClientID clients[] = {41, 7, 1000003, 7777};
    for (size_t i = 0; i < 4; ++i) {
      // Even replicas count in bytes and odd ones in UTF-16 units, so every run exchanges updates
      // between the two.
      replicas_.push_back(std::make_unique<Replica>(
          i, clients[i], i % 2 == 0 ? OffsetKind::Bytes : OffsetKind::Utf16));
      attach(*replicas_.back());
    }
  }

  void run(int rounds) {
    // A failed ASSERT_ leaves only the function it stands in, so each caller up to the test has to
    // ask for it before going on.
    for (int round = 0; round < rounds && !::testing::Test::HasFatalFailure(); ++round) {
      for (auto& r : replicas_) {
        if (rng_.chance(70)) local_edit(*r);
        if (rng_.chance(50)) deliver_some(*r);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    // Everything reaches everybody, in any order, some of it twice.
    for (auto& r : replicas_) {
      std::vector<size_t> rest;
      // The list cannot grow during this last exchange: receiving is not a local change, so the
      // update observer adds nothing.
      for (size_t u = 0; u < updates_.size(); ++u) {
        if (!r->received.count(u)) rest.push_back(u);
        // Drawn for every update, so one that was just listed as missing can be in the list twice,
        // and one received long ago can come again.
        if (rng_.chance(10)) rest.push_back(u);
      }
      rng_.shuffle(rest);
      for (size_t u : rest)
        receive(*r, {u});
    }
  }

  const std::vector<std::unique_ptr<Replica>>& replicas() const { return replicas_; }
  size_t update_count() const { return updates_.size(); }
  size_t steps_taken() const { return steps_taken_; }

 private:
  void attach(Replica& r) {
    {
      // The order matters: the roots exist before the undo manager and the observers are given
      // them, and the shadows are read last, in the same transaction, so that no change falls
      // between the starting state and the first event.
      Transaction txn = begin_transaction(r.doc);
      const std::pair<const char*, TypeRef> roots[] = {{kRecords, TypeRef::Map},
                                                       {kOrder, TypeRef::Array},
                                                       {kText, TypeRef::Text},
                                                       {kNote, TypeRef::XmlFragment}};
      std::vector<const SharedType*> scope;
      for (const auto& [name, kind] : roots)
        scope.push_back(root_for_name(txn.store(), name, kind));
      UndoOptions options;
      // Uses the replica's own counter in place of real time, so how edits are grouped into undo
      // steps depends on the seed and not on the speed of the machine.
      options.now = [&r] { return r.now; };
      options.origin = {'u', 'n', 'd', 'o'};
      r.undo = std::make_unique<UndoManager>(txn, scope, std::move(options));
      for (const auto& [name, kind] : roots) {
        r.subs.push_back(
            observe_deep(txn, *root_for_name(txn.store(), name, kind),
                         [&r](const Transaction& t, const std::vector<const TypeEvent*>& events) {
                           // Runs for local and received changes alike, since the shadow must
                           // follow both.
                           r.follow(t, events);
                         }));
      }
      r.shadow = shadows_of(txn);
    }
    r.subs.push_back(
        std::move(observe_update_v1(r.doc, [this, &r](const Transaction& t, ByteView u) {
                    if (!t.local()) return;  // a peer's changes are not sent on
                    // The size before the append is the index the new update is about to get, so
                    // this line has to come first. It marks the replica's own update as already
                    // known to it.
                    r.received.insert(updates_.size());
                    // Copies the bytes, since u is only a view handed to the callback.
                    updates_.emplace_back(u.begin(), u.end());
                  }).value()));
  }

  void local_edit(Replica& r) {
    // Moves the undo manager's clock on by 0 to 899.
    r.now += rng_.below(900);
    // Ends the current undo step now and then, so that the next edit starts a new one whatever the
    // clock says.
    if (rng_.chance(10)) r.undo->stop_capturing();
    if (rng_.chance(15)) {
      const bool redo = rng_.chance(30);
      // Counts only calls that report a change; with nothing to undo or redo, the shadow must
      // simply still match.
      if (redo ? r.undo->redo() : r.undo->undo()) ++steps_taken_;
      r.check(std::string(redo ? "after a redo" : "after an undo") + " of replica " +
              std::to_string(r.index));
      return;
    }
    {
      Transaction txn = begin_transaction(r.doc);
      // Up to three edits share one commit, so a single batch of events has to describe their
      // combined effect, even where a later edit removes what an earlier one added.
      for (uint32_t n = 1 + rng_.below(3); n > 0; --n) {
        switch (rng_.below(4)) {
          case 0:
            edit_records(txn, rng_);
            break;
          case 1:
            edit_order(txn, rng_);
            break;
          case 2:
            edit_text(txn, *root_for_name(txn.store(), kText, TypeRef::Text), rng_);
            break;
          default:
            edit_note(txn, rng_);
            break;
        }
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    r.check("after a local edit of replica " + std::to_string(r.index));
  }

  // Some of what the others wrote, not necessarily in order, sometimes merged into one update,
  // sometimes again.
  void deliver_some(Replica& r) {
    std::vector<size_t> pick;
    for (size_t u = 0; u < updates_.size(); ++u) {
      // An update not yet seen is taken with 60 percent, and any update, the replica's own
      // included, with another 3 percent. What is passed over waits for a later round or for the
      // final exchange in run().
      if ((!r.received.count(u) && rng_.chance(60)) || rng_.chance(3)) pick.push_back(u);
    }
    rng_.shuffle(pick);
    while (!pick.empty()) {
      const size_t n = std::min<size_t>(pick.size(), 1 + rng_.below(3));
      std::vector<size_t> batch(pick.end() - static_cast<std::ptrdiff_t>(n), pick.end());
      pick.resize(pick.size() - n);
      // Either the whole batch goes in as one merged update, or its first member alone.
      receive(r, rng_.chance(30) ? batch : std::vector<size_t>{batch.front()});
      // Mostly the rest of the batch goes back, so members of a merged batch arrive a second time
      // on their own. Otherwise they are dropped for now; those not delivered stay out of
      // received. Each pass takes n and returns at most n - 1, so the loop ends.
      if (batch.size() > 1 && !rng_.chance(30))
        pick.insert(pick.end(), batch.begin() + 1, batch.end());
    }
  }

  void receive(Replica& r, const std::vector<size_t>& batch) {
    if (batch.size() == 1) {
      apply_bytes(r.doc, updates_[batch.front()]);
    } else {
      // The batch is in shuffled order, so the merge has to cope with parts that do not follow one
      // another.
      std::vector<Update> parts;
      for (size_t u : batch)
        parts.push_back(decode_update_v1(updates_[u]).value());
      Transaction txn = begin_transaction(r.doc);
      auto result = apply_update(txn, merge_updates(std::move(parts)));
      ASSERT_TRUE(result.ok()) << update_error_message(result.error());
    }
    // Marks delivery, not effect: an update that came before one it builds on may still be waiting
    // in the store.
    for (size_t u : batch)
      r.received.insert(u);
    r.check("after replica " + std::to_string(r.index) + " received an update");
  }

  Rng rng_;
  // Held by pointer so that each Replica keeps its address: the callbacks and the undo clock made
  // in attach() hold references to it, and they must survive the growth of the vector.
  std::vector<std::unique_ptr<Replica>> replicas_;
  // Only ever appended to, so an index names the same update for the whole run; the received sets
  // depend on that.
  std::vector<Bytes> updates_;
  size_t steps_taken_ = 0;  // undos and redos that changed something
};

TEST(Replicas, ConvergeAndTheirEventsTellEveryChange) {
  // Fixed seeds, so a failure comes back when the seed named in the trace is run again.
  for (uint64_t seed : {11, 12, 13, 14, 15, 16}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    World world(seed);
    world.run(40);
    if (HasFatalFailure()) return;
    // Makes sure that the run did enough: replicas that hardly edited would agree without proving
    // anything.
    ASSERT_GT(world.update_count(), 50u);
    EXPECT_GT(world.steps_taken(), 5u);

    // The first replica serves as the measure. Comparing the others with it is enough to show that
    // all agree with one another.
    const Replica& first = *world.replicas().front();
    Shadows expected;
    StateVector expected_state;
    {
      ReadTransaction read = begin_read(first.doc);
      expected = shadows_of(read);
      expected_state = current_state_vector(read.store().blocks);
    }
    // Empty texts and notes would also be equal, so the comparison below needs content to mean
    // something.
    EXPECT_FALSE(expected.text.empty());
    EXPECT_FALSE(expected.note.children.empty());
    for (const auto& r : world.replicas()) {
      SCOPED_TRACE("replica " + std::to_string(r->index));
      // Compares the replica with its own shadow once more; the lines after it compare it with the
      // first replica.
      r->check("at the end");
      ReadTransaction read = begin_read(r->doc);
      const Shadows shown = shadows_of(read);
      EXPECT_EQ(shown.records.value(), expected.records.value());
      EXPECT_EQ(shown.order.value(), expected.order.value());
      // Replicas 1 and 3 count in other units than the first, which works because Char's
      // comparison leaves out the width.
      EXPECT_TRUE(shown.text == expected.text);
      EXPECT_TRUE(shown.note == expected.note);
      EXPECT_EQ(current_state_vector(read.store().blocks), expected_state);
      // By now every replica has been given every update, so nothing may still be waiting for a
      // missing one. Leftovers here would mean that a part was set aside and never taken up again.
      EXPECT_FALSE(read.store().pending_update.has_value());
      EXPECT_FALSE(read.store().pending_delete_set.has_value());
    }
  }
}

}  // namespace
}  // namespace crdt
