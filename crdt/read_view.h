// The plain and text views of a document's shared types: what statistics, seeding and the
// export read out of a board or the index. Everything runs under a transaction of either kind
// (ReadAccess) and changes nothing.
//
//   ReadTransaction txn = begin_read(doc);
//   if (SharedType* objects = get_root(txn, "objects")) {
//     MapCursor cursor(*objects);
//     while (auto entry = map_entries_next(cursor, txn)) {
//       DocValue record = value_to_json(txn, entry->value);  // a Map for a board record
//       ...
//     }
//   }
//   if (SharedType* note = get_root(txn, "note:" + id)) {
//     std::string body = xml_fragment_to_string(txn, *note);
//   }
//
// A root is read in whatever view the caller picks: roots that arrived in updates have no kind of
// their own until something declares one.
//
// Nested types are walked with explicit stacks, never by recursion: a peer can nest types
// millions deep. The XML forms follow any depth; the plain view stops at kMaxViewNesting levels
// of nested maps and arrays (deeper ones read as Undefined), so that no DocValue it hands out is
// deeper than the value readers accept. Defects met on the way (see ReadDefects) never stop a
// read: it gives what it could and reports them through the ReadAccess.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crdt/cursor.h"
#include "crdt/delta.h"
#include "crdt/read_access.h"
#include "crdt/shared_type.h"
#include "crdt/shared_value.h"
#include "crdt/value.h"

namespace crdt {

// How deep the plain view nests shared maps and arrays (and how many times a text form may hand
// over to the plain view and back, an XML element in an array in an XML element ...).
inline constexpr int kMaxViewNesting = kMaxValueNesting;

// value_to_json: the plain view of a value: a plain value as it is (shared, not copied); a text
// as its String; an array as an Array of its elements' plain views; a map as a Map of its live
// entries; an XML element, fragment or text as the String of its text form; a subdocument as a
// Map with the single key "guid"; an UndefinedRef as Undefined.
DocValue value_to_json(const ReadAccess& txn, const SharedValue& value);

// map_to_json: a Map with one entry per key whose last block is not deleted: the plain view of
// its content_last_value, Null when the content holds none (a Deleted or Format content).
DocValue map_to_json(const ReadAccess& txn, const SharedType& map);

// array_to_json: an Array of the plain views of every element, in order. When the live blocks'
// clock units disagree with the type's clock_len, the elements read are still given, and the
// defect "Defect: Array::to_json didn't read all elements (read/clock_len)" is reported.
DocValue array_to_json(const ReadAccess& txn, const SharedType& array);

// text_to_string: the bytes of every live String block of the sequence, in order; embeds,
// embedded types and formatting are left out.
std::string text_to_string(const ReadAccess& txn, const SharedType& text);

// value_to_string: the text of a value inside the XML text forms: value_text of a plain value,
// text_to_string of a text, value_text of the plain view of an array or a map, the text forms
// of XML, "Doc(id: {client}, guid: {guid})" for a subdocument, nothing for an UndefinedRef.
std::string value_to_string(const ReadAccess& txn, const SharedValue& value);

// xml_element_to_string: "<tag", then ` name="value"` per live attribute (shared_value_text of
// the value) in map order, ">", the text forms of every element of its live children, and
// "</tag>". An element without a tag (a defect: "XmlElement tag was not defined") gives its
// children's text forms without tags.
std::string xml_element_to_string(const ReadAccess& txn, const SharedType& element);

// xml_fragment_to_string: the text forms of the fragment's children, one after the other.
std::string xml_fragment_to_string(const ReadAccess& txn, const SharedType& fragment);

// xml_text_to_string: the chunks of text_to_delta, each as its formatting attributes' opening
// tags in ascending name order (a Map attribute value gives the tag its entries as XML
// attributes), its text or embedded value (value_text; an embedded type writes nothing), and the
// closing tags in descending order. Neighbouring chunks' tags are not merged.
//
// Nothing in the text forms is escaped: callers that put them into HTML or Markdown escape them.
std::string xml_text_to_string(const ReadAccess& txn, const SharedType& text);

// One run of a text: a text run, an embedded value or an embedded type, with the formatting
// attributes in force for it (empty when none).
struct TextChunk {
  enum class Kind : uint8_t { Text, Embed, Type };
  Kind kind = Kind::Text;
  // Text: a String; Embed: the embedded value; Type: the reference to the embedded type.
  SharedValue insert;
  TextAttributes attributes;
};

// text_to_delta: the text's live content as chunks. A formatting mark sets its attribute for
// what follows (Null removes it); the text between two marks, embeds or embedded types is one
// chunk. Content that is neither text, embed, type nor formatting is passed over.
std::vector<TextChunk> text_to_delta(const ReadAccess& txn, const SharedType& text);

}  // namespace crdt
