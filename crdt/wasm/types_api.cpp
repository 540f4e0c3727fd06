// Maps, arrays, texts and XML nodes of the C interface (crdt/wasm/editing.h).
#include <emscripten/emscripten.h>

#include <string>
#include <string_view>
#include <vector>

#include "crdt/array_edit.h"
#include "crdt/cursor.h"
#include "crdt/json.h"
#include "crdt/map_edit.h"
#include "crdt/read_view.h"
#include "crdt/relative_position.h"
#include "crdt/text_edit.h"
#include "crdt/wasm/editing.h"
#include "crdt/wasm/hand_out.h"
#include "crdt/wasm/registry.h"
#include "crdt/xml_edit.h"
#include "crdt/xml_tree.h"

namespace crdt_wasm {

namespace {

// A null pointer gives the empty text whatever len says, so a caller may pass null for a key or
// tag it leaves out. The result is a view into the caller's memory and owns nothing: that memory
// must stay in place until the call that uses the view is done.
std::string_view text_arg(const char* data, size_t len) {
  return data == nullptr ? std::string_view() : std::string_view(data, len);
}

// The kinds a caller may ask for; none (with the error set) for any other number.
std::optional<crdt::TypeRef> kind_arg(int kind, bool element_allowed) {
  // Numbers 0, 1, 2, 4 and 6 pass for each caller, 3 only with element_allowed. crdt_root passes
  // false, so there 3 breaks out to the same error as 5 or 7; crdt_map_set_type and
  // crdt_array_insert_type pass true and hand on a tag beside the kind.
  switch (kind) {
    case 0:
      return crdt::TypeRef::Array;
    case 1:
      return crdt::TypeRef::Map;
    case 2:
      return crdt::TypeRef::Text;
    case 3:
      if (element_allowed) return crdt::TypeRef::XmlElement;
      break;
    case 4:
      return crdt::TypeRef::XmlFragment;
    case 6:
      return crdt::TypeRef::XmlText;
    default:
      break;
  }
  set_error("no shared type kind " + std::to_string(kind) + " here");
  return std::nullopt;
}

// The strict test, without Undefined; text_kind widens it for edits.
bool is_text_kind(const crdt::SharedType& type) {
  return type.kind == crdt::TypeRef::Text || type.kind == crdt::TypeRef::XmlText;
}
bool is_xml_parent(const crdt::SharedType& type) {
  return type.kind == crdt::TypeRef::XmlFragment || type.kind == crdt::TypeRef::XmlElement;
}

// One call that changes a type of a document: the document, write access, the type resolved and
// of an accepted kind.
class Edit {
 public:
  // The steps depend on each other: the scope needs the entry, and the handle is resolved against
  // the store of the scope's transaction. An early return leaves type_ null, which is the one
  // thing ok() looks at, so callers must test ok() before they use entry(), txn() or type().
  template <typename Accept>
  Edit(uint32_t doc, uint32_t handle, Accept accept, const char* what) {
    entry_ = find_doc(doc);
    if (entry_ == nullptr) return;
    scope_.emplace(*entry_);
    if (!scope_->ok()) return;
    type_ = resolve(*entry_, scope_->txn().store(), handle);
    // A type of the wrong kind is dropped again after it was resolved, so that ok() turns false.
    // The message joins the number, the real kind and the caller's words, as in "shared type 7 is
    // a", then the kind's name, then ", not a map".
    if (type_ != nullptr && !accept(*type_)) {
      set_error(std::string("shared type ") + std::to_string(handle) + " is a " +
                type_name(type_->kind) + ", not " + what);
      type_ = nullptr;
    }
  }
  bool ok() const { return type_ != nullptr; }
  DocEntry& entry() { return *entry_; }
  crdt::Transaction& txn() { return scope_->txn(); }
  crdt::SharedType& type() { return *type_; }

 private:
  DocEntry* entry_ = nullptr;
  // Optional because the scope can only be built once the document is found. It lives as long as
  // the Edit, so the transaction stays usable for the whole body of the exported function that
  // holds the Edit as a local.
  std::optional<WriteScope> scope_;
  crdt::SharedType* type_ = nullptr;
};

// One call that reads a type of a document.
class Read {
 public:
  // Takes no test of the kind, unlike Edit: a reading call gets whatever type the handle names,
  // and one that cares about the kind has to look at it itself, as crdt_xml_tree does.
  Read(uint32_t doc, uint32_t handle) {
    entry_ = find_doc(doc);
    if (entry_ == nullptr) return;
    scope_.emplace(*entry_);
    type_ = resolve(*entry_, scope_->access().store(), handle);
  }
  bool ok() const { return type_ != nullptr; }
  DocEntry& entry() { return *entry_; }
  const crdt::ReadAccess& access() const { return scope_->access(); }
  const crdt::SharedType& type() const { return *type_; }

 private:
  DocEntry* entry_ = nullptr;
  // Keeps read access open for as long as the Read exists; access() and type() must not be used
  // after it is gone.
  std::optional<ReadScope> scope_;
  const crdt::SharedType* type_ = nullptr;
};

// XML elements and XML texts pass as well as maps, so the map calls also work on those nodes.
// Undefined passes because a root can exist before its kind is settled, the case crdt_root tests
// for; without it such a root could not be edited as a map.
bool map_kind(const crdt::SharedType& t) {
  return t.kind == crdt::TypeRef::Map || t.kind == crdt::TypeRef::XmlElement ||
         t.kind == crdt::TypeRef::XmlText || t.kind == crdt::TypeRef::Undefined;
}
// Undefined is let in for the same reason as in map_kind, so one unsettled root passes the map,
// array and text tests alike.
bool array_kind(const crdt::SharedType& t) {
  return t.kind == crdt::TypeRef::Array || t.kind == crdt::TypeRef::Undefined;
}
bool text_kind(const crdt::SharedType& t) {
  return is_text_kind(t) || t.kind == crdt::TypeRef::Undefined;
}
// Refuses Undefined, unlike the map, array and text tests: an XML edit on a type whose kind is not
// settled ends with the error set by Edit.
bool xml_parent_kind(const crdt::SharedType& t) {
  return is_xml_parent(t);
}
// Fragments are left out, so the calls that set or remove attributes refuse them.
bool xml_node_kind(const crdt::SharedType& t) {
  return t.kind == crdt::TypeRef::XmlElement || t.kind == crdt::TypeRef::XmlText;
}

// Turns the status of an edit into the number the C caller sees: 0 for success, otherwise what
// fail returns after taking the message.
int edit_result(const crdt::Status<crdt::EditError>& status) {
  return status.ok() ? 0 : fail(status.error().message);
}

// Has three outcomes, which is why ok exists beside the optional. Null or zero length gives none
// with ok true, meaning no attributes were passed; "{}" gives an empty set with ok true; malformed
// JSON or a value such as "[1]" gives none with ok false. Callers must test ok first, or a bad
// argument would look like an absent one.
std::optional<crdt::TextAttributes> attributes_arg(const char* json, size_t len, bool* ok) {
  *ok = true;
  if (json == nullptr || len == 0) return std::nullopt;
  std::optional<crdt::DocValue> value = parse_json_arg(json, len);
  if (!value || !value->is(crdt::DocValue::Kind::Map)) {
    // Only a value that parsed but is no object gets this message; when parsing itself failed, it
    // is not set, so whatever error the parser left stays in place.
    if (value) set_error("attributes must be a JSON object");
    *ok = false;
    return std::nullopt;
  }
  crdt::TextAttributes attributes;
  for (const auto& e : value->as_map())
    attributes.insert_or_assign(e.key, e.value);
  return attributes;
}

// Gives a number only if it is a whole one from 0 to 4294967295. A missing key, a value of another
// type, -1 and 3.5 all give none, which delta_arg takes as "this step is not of that sort".
std::optional<uint32_t> count_of(const crdt::DocValue* value) {
  if (value == nullptr || !value->is(crdt::DocValue::Kind::Number)) return std::nullopt;
  const double x = value->as_number();
  // The order of the tests matters. The negated comparison also catches NaN, and both range tests
  // come before the cast because converting a double outside the range of uint32_t is undefined.
  // The last test finds fractions: 3.5 becomes 3, and 3 differs from 3.5.
  if (!(x >= 0) || x > 4294967295.0 || x != static_cast<double>(static_cast<uint32_t>(x))) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(x);
}

// A delta from its JSON form (crdt/wasm/editing.h); none (with the error set) when malformed.
std::optional<std::vector<crdt::Delta>> delta_arg(const char* json, size_t len) {
  std::optional<crdt::DocValue> value = parse_json_arg(json, len);
  if (!value) return std::nullopt;
  if (!value->is(crdt::DocValue::Kind::Array)) {
    set_error("a delta is a JSON array");
    return std::nullopt;
  }
  std::vector<crdt::Delta> delta;
  // One step gives one Delta, in the order of the list. For example
  // [{"retain":3},{"insert":"ab"},{"delete":2}] becomes a retain of 3, an insert of "ab" and an
  // erase of 2. The first bad step abandons the whole list, so no part of a malformed delta
  // reaches the document.
  for (const crdt::DocValue& op : value->as_array()) {
    if (!op.is(crdt::DocValue::Kind::Map)) {
      set_error("a delta step is a JSON object");
      return std::nullopt;
    }
    const crdt::ValueMap& m = op.as_map();
    // Attributes are read before the sort of step is known, since inserts and retains both carry
    // them. A delete does not use them, yet a value that is no object is an error there too.
    crdt::TextAttributes attributes;
    if (const crdt::DocValue* a = m.find("attributes")) {
      if (!a->is(crdt::DocValue::Kind::Map)) {
        set_error("attributes must be a JSON object");
        return std::nullopt;
      }
      for (const auto& e : a->as_map())
        attributes.insert_or_assign(e.key, e.value);
    }
    // The keys are tried in a fixed order, insert, then retain, then delete, and the first that
    // fits decides; a step holding both insert and delete counts as an insert.
    if (const crdt::DocValue* insert = m.find("insert")) {
      if (insert->is(crdt::DocValue::Kind::String)) {
        // The text is copied into a string of its own because value, which holds the parsed JSON,
        // ends with this function while the returned delta lives on.
        delta.push_back(
            crdt::Delta::insert_text(std::string(insert->as_string()), std::move(attributes)));
      } else if (insert->is(crdt::DocValue::Kind::Map) && insert->as_map().find("v")) {
        delta.push_back(
            crdt::Delta::insert_embed(*insert->as_map().find("v"), std::move(attributes)));
      } else {
        set_error("an insert is a text or {\"v\": embed}");
        return std::nullopt;
      }
    } else if (std::optional<uint32_t> n = count_of(m.find("retain"))) {
      delta.push_back(crdt::Delta::retain(*n, std::move(attributes)));
    } else if (std::optional<uint32_t> n = count_of(m.find("delete"))) {
      delta.push_back(crdt::Delta::erase(*n));
    } else {
      set_error("a delta step inserts, retains or deletes");
      return std::nullopt;
    }
  }
  return delta;
}

int hand_out_string(const std::string& text, uint8_t** out, size_t* out_len) {
  return hand_out_text(text, out, out_len, 0);
}

// An absent value becomes the JSON text null, so the caller of a get receives a result and not an
// error when a key or index holds nothing.
std::string descriptor_or_null(DocEntry& entry, const std::optional<crdt::SharedValue>& value) {
  if (!value) return "null";
  std::string out;
  append_descriptor(out, entry, *value);
  return out;
}

// Joins the descriptors into a JSON array in the order given; no values give "[]".
std::string descriptors(DocEntry& entry, const std::vector<crdt::SharedValue>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    append_descriptor(out, entry, values[i]);
  }
  return out + "]";
}

}  // namespace

}  // namespace crdt_wasm

using namespace crdt_wasm;

extern "C" {

// ---- roots and any type

EMSCRIPTEN_KEEPALIVE uint32_t crdt_root(uint32_t doc, const char* name, size_t name_len, int kind) {
  // Settles the cheap failures, an unknown document or kind, before any access to the document is
  // opened. 0 is the failure value, as in the other calls that return a handle.
  DocEntry* entry = find_doc(doc);
  if (entry == nullptr) return 0;
  std::optional<crdt::TypeRef> ref = kind_arg(kind, false);
  if (!ref) return 0;
  const std::string_view root = text_arg(name, name_len);
  {
    // The inner block ends the read access before the write access below is opened. A root that
    // already has a kind is answered from here, without a write; the kind asked for is not
    // compared with the one it has, so a caller that needs to know calls crdt_type_kind.
    ReadScope read(*entry);
    const crdt::SharedType* existing = crdt::get_root(read.access().store(), root);
    if (existing != nullptr && existing->kind != crdt::TypeRef::Undefined) {
      return root_handle(*entry, root);
    }
  }
  WriteScope scope(*entry);
  if (!scope.ok()) return 0;
  // Reached when the root is missing or still Undefined. This changes the store, hence the write
  // scope.
  crdt::root_for_name(scope.txn().store(), root, *ref);
  return root_handle(*entry, root);
}

EMSCRIPTEN_KEEPALIVE int crdt_type_kind(uint32_t doc, uint32_t type) {
  Read r(doc, type);
  // -1 marks failure, because 0 is a valid answer here. The number is the TypeRef's own value.
  return r.ok() ? static_cast<int>(r.type().kind) : -1;
}

EMSCRIPTEN_KEEPALIVE int crdt_type_to_json(uint32_t doc, uint32_t type, uint8_t** out,
                                           size_t* out_len) {
  Read r(doc, type);
  if (!r.ok()) return 1;
  // The shared value is built from a pointer to a mutable type while Read gives a const one, hence
  // the cast. The view is made for reading only, through the read access of r.
  const crdt::DocValue view = crdt::value_to_json(
      r.access(), crdt::SharedValue::of_type(const_cast<crdt::SharedType*>(&r.type())));
  // A view that is a string is handed out as it is, without quotes or escapes; everything else is
  // written as JSON. Callers have to know from the type's kind which of the two they hold.
  if (view.is(crdt::DocValue::Kind::String)) {
    return hand_out_text(view.as_string(), out, out_len, 0);
  }
  std::string json;
  append_json(json, view);
  return hand_out_string(json, out, out_len);
}

// ---- maps

EMSCRIPTEN_KEEPALIVE int crdt_map_set(uint32_t doc, uint32_t map, const char* key, size_t key_len,
                                      const char* json, size_t json_len) {
  // The value is parsed before the Edit is made, so malformed JSON returns without opening write
  // access. The other calls that take JSON keep the same order.
  std::optional<crdt::DocValue> value = parse_json_arg(json, json_len);
  if (!value) return 1;
  Edit e(doc, map, map_kind, "a map");
  if (!e.ok()) return 1;
  crdt::map_set(e.txn(), e.type(), text_arg(key, key_len), std::move(*value));
  return 0;
}

EMSCRIPTEN_KEEPALIVE uint32_t crdt_map_set_type(uint32_t doc, uint32_t map, const char* key,
                                                size_t key_len, int kind, const char* tag,
                                                size_t tag_len) {
  std::optional<crdt::TypeRef> ref = kind_arg(kind, true);
  if (!ref) return 0;
  Edit e(doc, map, map_kind, "a map");
  if (!e.ok()) return 0;
  crdt::SharedType* made =
      crdt::map_set_type(e.txn(), e.type(), text_arg(key, key_len), *ref, text_arg(tag, tag_len));
  // The handle is made while e is still alive, since made belongs to the document that e has open.
  return handle_of(e.entry(), *made);
}

EMSCRIPTEN_KEEPALIVE int crdt_map_delete(uint32_t doc, uint32_t map, const char* key,
                                         size_t key_len) {
  Edit e(doc, map, map_kind, "a map");
  if (!e.ok()) return 1;
  crdt::map_delete(e.txn(), e.type(), text_arg(key, key_len));
  return 0;
}

EMSCRIPTEN_KEEPALIVE int crdt_map_get(uint32_t doc, uint32_t map, const char* key, size_t key_len,
                                      uint8_t** out, size_t* out_len) {
  Read r(doc, map);
  if (!r.ok()) return 1;
  // A missing key is no failure: the call returns as usual and the text is null. Only an
  // unresolved document or type gives 1.
  return hand_out_string(
      descriptor_or_null(r.entry(), crdt::map_get(r.access(), r.type(), text_arg(key, key_len))),
      out, out_len);
}

EMSCRIPTEN_KEEPALIVE int crdt_map_has(uint32_t doc, uint32_t map, const char* key, size_t key_len) {
  Read r(doc, map);
  // Three answers: 1 for present, 0 for absent, -1 when the document or type could not be
  // resolved.
  if (!r.ok()) return -1;
  return crdt::map_contains(r.access(), r.type(), text_arg(key, key_len)) ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE int crdt_map_entries(uint32_t doc, uint32_t map, uint8_t** out,
                                          size_t* out_len) {
  Read r(doc, map);
  if (!r.ok()) return 1;
  // Builds a list of pairs, each a key and a descriptor, as [["a",...],["b",...]], in the order in
  // which the cursor gives them. A list keeps that order explicit, and an empty map gives "[]".
  std::string json = "[";
  crdt::MapCursor cursor(r.type());
  bool first = true;
  while (auto entry = crdt::map_entries_next(cursor, r.access())) {
    if (!first) json += ',';
    first = false;
    json += '[';
    append_json_string(json, entry->key);
    json += ',';
    append_descriptor(json, r.entry(), entry->value);
    json += ']';
  }
  return hand_out_string(json + "]", out, out_len);
}

EMSCRIPTEN_KEEPALIVE int crdt_map_size(uint32_t doc, uint32_t map) {
  Read r(doc, map);
  if (!r.ok()) return -1;
  return static_cast<int>(crdt::map_size(r.access(), r.type()));
}

// ---- arrays

namespace {

// Shared by insert and push. No index means the end, and the argument must be a list even for a
// single value: [5] inserts one number, a bare 5 is refused.
int insert_values(uint32_t doc, uint32_t array, std::optional<uint32_t> index, const char* json,
                  size_t json_len) {
  std::optional<crdt::DocValue> values = parse_json_arg(json, json_len);
  if (!values) return 1;
  if (!values->is(crdt::DocValue::Kind::Array)) return fail("values are a JSON array");
  Edit e(doc, array, array_kind, "an array");
  if (!e.ok()) return 1;
  const auto items = values->as_array();
  // The end is looked up only now, with write access open, so it is the length the insertion
  // itself meets. With a content_len of 4, a push inserts at index 4. The items are copied into a
  // vector because array_insert is given one to own.
  return edit_result(crdt::array_insert(e.txn(), e.type(), index.value_or(e.type().content_len),
                                        std::vector<crdt::DocValue>(items.begin(), items.end())));
}

}  // namespace

EMSCRIPTEN_KEEPALIVE int crdt_array_insert(uint32_t doc, uint32_t array, uint32_t index,
                                           const char* json, size_t json_len) {
  return insert_values(doc, array, index, json, json_len);
}

EMSCRIPTEN_KEEPALIVE int crdt_array_push(uint32_t doc, uint32_t array, const char* json,
                                         size_t json_len) {
  return insert_values(doc, array, std::nullopt, json, json_len);
}

EMSCRIPTEN_KEEPALIVE uint32_t crdt_array_insert_type(uint32_t doc, uint32_t array, uint32_t index,
                                                     int kind, const char* tag, size_t tag_len) {
  std::optional<crdt::TypeRef> ref = kind_arg(kind, true);
  if (!ref) return 0;
  Edit e(doc, array, array_kind, "an array");
  if (!e.ok()) return 0;
  // The result is either an error or a pointer to the new type, which is why it is dereferenced
  // twice below: once for the result, once for the pointer.
  auto made = crdt::array_insert_type(e.txn(), e.type(), index, *ref, text_arg(tag, tag_len));
  if (!made.ok()) return fail_handle(made.error().message);
  return handle_of(e.entry(), **made);
}

EMSCRIPTEN_KEEPALIVE int crdt_array_delete(uint32_t doc, uint32_t array, uint32_t index,
                                           uint32_t len) {
  Edit e(doc, array, array_kind, "an array");
  if (!e.ok()) return 1;
  return edit_result(crdt::array_delete(e.txn(), e.type(), index, len));
}

EMSCRIPTEN_KEEPALIVE int crdt_array_get(uint32_t doc, uint32_t array, uint32_t index, uint8_t** out,
                                        size_t* out_len) {
  Read r(doc, array);
  if (!r.ok()) return 1;
  return hand_out_string(
      descriptor_or_null(r.entry(), crdt::array_get(r.access(), r.type(), index)), out, out_len);
}

EMSCRIPTEN_KEEPALIVE int crdt_array_length(uint32_t doc, uint32_t array) {
  Read r(doc, array);
  if (!r.ok()) return -1;
  // Reads the length stored in the type, without walking the items.
  return static_cast<int>(r.type().content_len);
}

EMSCRIPTEN_KEEPALIVE int crdt_array_values(uint32_t doc, uint32_t array, uint8_t** out,
                                           size_t* out_len) {
  Read r(doc, array);
  if (!r.ok()) return 1;
  crdt::ArrayCursor cursor(r.type());
  std::vector<crdt::SharedValue> values;
  // The largest count as the limit makes one call read from the start of the array to its end.
  crdt::array_read_up_to(cursor, r.access(), UINT32_MAX, values);
  return hand_out_string(descriptors(r.entry(), values), out, out_len);
}

// ---- texts

EMSCRIPTEN_KEEPALIVE int crdt_text_insert(uint32_t doc, uint32_t text, uint32_t index,
                                          const char* chunk, size_t chunk_len,
                                          const char* attributes, size_t attributes_len) {
  // attributes_arg sets ok on each path, so this start value is never what the test below sees.
  bool ok = false;
  std::optional<crdt::TextAttributes> attrs = attributes_arg(attributes, attributes_len, &ok);
  if (!ok) return 1;
  Edit e(doc, text, text_kind, "a text");
  if (!e.ok()) return 1;
  return edit_result(
      crdt::text_insert(e.txn(), e.type(), index, text_arg(chunk, chunk_len), attrs));
}

EMSCRIPTEN_KEEPALIVE int crdt_text_insert_embed(uint32_t doc, uint32_t text, uint32_t index,
                                                const char* json, size_t json_len,
                                                const char* attributes, size_t attributes_len) {
  // Both JSON arguments are checked before the Edit, so an embed with bad attributes leaves the
  // text as it was.
  std::optional<crdt::DocValue> embed = parse_json_arg(json, json_len);
  if (!embed) return 1;
  bool ok = false;
  std::optional<crdt::TextAttributes> attrs = attributes_arg(attributes, attributes_len, &ok);
  if (!ok) return 1;
  Edit e(doc, text, text_kind, "a text");
  if (!e.ok()) return 1;
  return edit_result(crdt::text_insert_embed(e.txn(), e.type(), index, std::move(*embed), attrs));
}

EMSCRIPTEN_KEEPALIVE int crdt_text_delete(uint32_t doc, uint32_t text, uint32_t index,
                                          uint32_t len) {
  Edit e(doc, text, text_kind, "a text");
  if (!e.ok()) return 1;
  return edit_result(crdt::text_delete(e.txn(), e.type(), index, len));
}

EMSCRIPTEN_KEEPALIVE int crdt_text_format(uint32_t doc, uint32_t text, uint32_t index, uint32_t len,
                                          const char* attributes, size_t attributes_len) {
  bool ok = false;
  std::optional<crdt::TextAttributes> attrs = attributes_arg(attributes, attributes_len, &ok);
  if (!ok) return 1;
  // Absent attributes are fine for an insert but leave a format call with nothing to apply. An
  // empty object passes this test, because it gives an attribute set, though an empty one.
  if (!attrs) return fail("formatting needs attributes");
  Edit e(doc, text, text_kind, "a text");
  if (!e.ok()) return 1;
  return edit_result(crdt::text_format(e.txn(), e.type(), index, len, *attrs));
}

EMSCRIPTEN_KEEPALIVE int crdt_text_apply_delta(uint32_t doc, uint32_t text, const char* delta,
                                               size_t delta_len) {
  // The whole delta is turned into steps first; text_apply_delta then gets them all in one Edit,
  // and so within one transaction.
  std::optional<std::vector<crdt::Delta>> steps = delta_arg(delta, delta_len);
  if (!steps) return 1;
  Edit e(doc, text, text_kind, "a text");
  if (!e.ok()) return 1;
  return edit_result(crdt::text_apply_delta(e.txn(), e.type(), *steps));
}

EMSCRIPTEN_KEEPALIVE int crdt_text_to_delta(uint32_t doc, uint32_t text, uint8_t** out,
                                            size_t* out_len) {
  Read r(doc, text);
  if (!r.ok()) return 1;
  std::string json = "[";
  bool first = true;
  // Writes each chunk as an object with insert and, only if there are some, attributes, for
  // example [{"insert":"ab","attributes":{"b":true}},{"insert":"c"}].
  for (const crdt::TextChunk& chunk : crdt::text_to_delta(r.access(), r.type())) {
    if (!first) json += ',';
    first = false;
    json += "{\"insert\":";
    // Text goes out as a plain JSON string. Other chunks go through append_descriptor, so their
    // form differs from the {"v": ...} wrapper that crdt_text_apply_delta reads.
    if (chunk.kind == crdt::TextChunk::Kind::Text) {
      append_json(json, chunk.insert.value());
    } else {
      append_descriptor(json, r.entry(), chunk.insert);
    }
    if (!chunk.attributes.empty()) {
      json += ",\"attributes\":{";
      bool first_attribute = true;
      for (const auto& [name, value] : chunk.attributes) {
        if (!first_attribute) json += ',';
        first_attribute = false;
        append_json_string(json, name);
        json += ':';
        append_json(json, value);
      }
      json += '}';
    }
    json += '}';
  }
  return hand_out_string(json + "]", out, out_len);
}

EMSCRIPTEN_KEEPALIVE int crdt_text_to_string(uint32_t doc, uint32_t text, uint8_t** out,
                                             size_t* out_len) {
  Read r(doc, text);
  if (!r.ok()) return 1;
  return hand_out_string(crdt::text_to_string(r.access(), r.type()), out, out_len);
}

EMSCRIPTEN_KEEPALIVE int crdt_text_length(uint32_t doc, uint32_t text) {
  Read r(doc, text);
  if (!r.ok()) return -1;
  return static_cast<int>(r.type().content_len);
}

// ---- XML

EMSCRIPTEN_KEEPALIVE uint32_t crdt_xml_insert_element(uint32_t doc, uint32_t parent, uint32_t index,
                                                      const char* tag, size_t tag_len) {
  // An index that does not fit is reported by the insertion itself and not tested here; this holds
  // for the other inserts and deletes by index too.
  Edit e(doc, parent, xml_parent_kind, "an XML fragment or element");
  if (!e.ok()) return 0;
  auto made = crdt::xml_insert_element(e.txn(), e.type(), index, text_arg(tag, tag_len));
  if (!made.ok()) return fail_handle(made.error().message);
  return handle_of(e.entry(), **made);
}

EMSCRIPTEN_KEEPALIVE uint32_t crdt_xml_insert_text(uint32_t doc, uint32_t parent, uint32_t index) {
  Edit e(doc, parent, xml_parent_kind, "an XML fragment or element");
  if (!e.ok()) return 0;
  auto made = crdt::xml_insert_text(e.txn(), e.type(), index);
  if (!made.ok()) return fail_handle(made.error().message);
  return handle_of(e.entry(), **made);
}

EMSCRIPTEN_KEEPALIVE int crdt_xml_delete(uint32_t doc, uint32_t parent, uint32_t index,
                                         uint32_t len) {
  Edit e(doc, parent, xml_parent_kind, "an XML fragment or element");
  if (!e.ok()) return 1;
  return edit_result(crdt::xml_delete(e.txn(), e.type(), index, len));
}

EMSCRIPTEN_KEEPALIVE int crdt_xml_children(uint32_t doc, uint32_t parent, uint8_t** out,
                                           size_t* out_len) {
  Read r(doc, parent);
  if (!r.ok()) return 1;
  // Children come out as descriptors, in the same form as the values of an array.
  return hand_out_string(descriptors(r.entry(), crdt::xml_children(r.access(), r.type())), out,
                         out_len);
}

EMSCRIPTEN_KEEPALIVE int crdt_xml_length(uint32_t doc, uint32_t parent) {
  Read r(doc, parent);
  if (!r.ok()) return -1;
  return static_cast<int>(r.type().content_len);
}

EMSCRIPTEN_KEEPALIVE int crdt_xml_set_attribute(uint32_t doc, uint32_t node, const char* name,
                                                size_t name_len, const char* json,
                                                size_t json_len) {
  std::optional<crdt::DocValue> value = parse_json_arg(json, json_len);
  if (!value) return 1;
  Edit e(doc, node, xml_node_kind, "an XML element or text");
  if (!e.ok()) return 1;
  crdt::xml_set_attribute(e.txn(), e.type(), text_arg(name, name_len), std::move(*value));
  return 0;
}

EMSCRIPTEN_KEEPALIVE int crdt_xml_get_attribute(uint32_t doc, uint32_t node, const char* name,
                                                size_t name_len, uint8_t** out, size_t* out_len) {
  Read r(doc, node);
  if (!r.ok()) return 1;
  std::optional<crdt::SharedValue> value =
      crdt::xml_get_attribute(r.access(), r.type(), text_arg(name, name_len));
  std::string json;
  // A missing attribute is written as null, so it cannot be told from one whose value is null.
  // Values are full JSON here, not the descriptors that crdt_map_get returns.
  append_json(json, value ? crdt::value_to_json(r.access(), *value) : crdt::DocValue::null());
  return hand_out_string(json, out, out_len);
}

EMSCRIPTEN_KEEPALIVE int crdt_xml_remove_attribute(uint32_t doc, uint32_t node, const char* name,
                                                   size_t name_len) {
  Edit e(doc, node, xml_node_kind, "an XML element or text");
  if (!e.ok()) return 1;
  crdt::xml_remove_attribute(e.txn(), e.type(), text_arg(name, name_len));
  return 0;
}

EMSCRIPTEN_KEEPALIVE int crdt_xml_attributes(uint32_t doc, uint32_t node, uint8_t** out,
                                             size_t* out_len) {
  Read r(doc, node);
  if (!r.ok()) return 1;
  // The result is one object from name to JSON value, "{}" when there are none.
  std::string json = "{";
  bool first = true;
  for (const auto& [name, value] : crdt::xml_attributes(r.access(), r.type())) {
    if (!first) json += ',';
    first = false;
    append_json_string(json, name);
    json += ':';
    append_json(json, crdt::value_to_json(r.access(), value));
  }
  return hand_out_string(json + "}", out, out_len);
}

EMSCRIPTEN_KEEPALIVE int crdt_xml_tag(uint32_t doc, uint32_t element, uint8_t** out,
                                      size_t* out_len) {
  Read r(doc, element);
  if (!r.ok()) return 1;
  // The tag goes out as bare text, without JSON quotes.
  return hand_out_text(r.type().tag_name.view(), out, out_len, 0);
}

EMSCRIPTEN_KEEPALIVE int crdt_xml_to_string(uint32_t doc, uint32_t node, uint8_t** out,
                                            size_t* out_len) {
  Read r(doc, node);
  if (!r.ok()) return 1;
  std::string text;
  // Elements and texts have writers of their own; a fragment, and any kind not named above it,
  // takes the default branch.
  switch (r.type().kind) {
    case crdt::TypeRef::XmlElement:
      text = crdt::xml_element_to_string(r.access(), r.type());
      break;
    case crdt::TypeRef::XmlText:
      text = crdt::xml_text_to_string(r.access(), r.type());
      break;
    default:
      text = crdt::xml_fragment_to_string(r.access(), r.type());
      break;
  }
  return hand_out_string(text, out, out_len);
}

// ---- the document's roots

EMSCRIPTEN_KEEPALIVE int crdt_doc_roots(uint32_t doc, uint8_t** out, size_t* out_len) {
  DocEntry* entry = find_doc(doc);
  if (entry == nullptr) return 1;
  ReadScope read(*entry);
  std::string json = "[";
  bool first = true;
  // Each root gives a triple of name, kind name and handle, as ["title","...",3]. root_handle is
  // called for each one, so a caller can use the listed roots without calling crdt_root first.
  for (const auto& [name, root] : read.access().store().roots) {
    if (!first) json += ',';
    first = false;
    json += '[';
    append_json_string(json, name.view());
    json += ",\"";
    json += type_name(root->kind);
    json += "\",";
    json += std::to_string(root_handle(*entry, name.view()));
    json += ']';
  }
  return hand_out_string(json + "]", out, out_len);
}

// ---- XML trees

EMSCRIPTEN_KEEPALIVE int crdt_xml_tree(uint32_t doc, uint32_t node, uint8_t** out,
                                       size_t* out_len) {
  Read r(doc, node);
  if (!r.ok()) return 1;
  // Read accepts any kind, so the test for XML is made here, with a message in the same form as
  // the one from Edit.
  if (r.type().kind != crdt::TypeRef::XmlFragment && r.type().kind != crdt::TypeRef::XmlElement &&
      r.type().kind != crdt::TypeRef::XmlText) {
    return fail(std::string("shared type ") + std::to_string(node) + " is a " +
                type_name(r.type().kind) + ", not XML");
  }
  std::string json;
  append_json(json, crdt::xml_tree(r.access(), r.type()));
  return hand_out_string(json, out, out_len);
}

EMSCRIPTEN_KEEPALIVE int crdt_xml_insert_trees(uint32_t doc, uint32_t parent, uint32_t index,
                                               const char* json, size_t json_len) {
  std::optional<crdt::DocValue> trees = parse_json_arg(json, json_len);
  if (!trees) return 1;
  if (!trees->is(crdt::DocValue::Kind::Array)) return fail("XML trees are a JSON array");
  Edit e(doc, parent, xml_parent_kind, "an XML fragment or element");
  if (!e.ok()) return 1;
  // The parsed trees are lent to the insertion, not copied here; trees stays alive until the call
  // returns.
  return edit_result(crdt::insert_xml_trees(e.txn(), e.type(), index, trees->as_array()));
}

// ---- relative positions

EMSCRIPTEN_KEEPALIVE int crdt_relative_position(uint32_t doc, uint32_t type, uint32_t index,
                                                int assoc, uint8_t** out, size_t* out_len) {
  Read r(doc, type);
  if (!r.ok()) return 1;
  std::optional<crdt::RelativePosition> position =
      crdt::relative_position(r.access(), r.type(), index, assoc);
  // None means that the index names no place between two units of the type, which the message puts
  // in words; here it is an error, while crdt_resolve_position answers null for a position it
  // cannot place.
  if (!position) {
    return fail("index " + std::to_string(index) +
                " is beyond the end of the type or inside a character");
  }
  return hand_out_string(crdt::relative_position_json(*position), out, out_len);
}

EMSCRIPTEN_KEEPALIVE int crdt_resolve_position(uint32_t doc, const char* json, size_t json_len,
                                               uint8_t** out, size_t* out_len) {
  DocEntry* entry = find_doc(doc);
  if (entry == nullptr) return 1;
  std::optional<crdt::RelativePosition> position =
      crdt::parse_relative_position(text_arg(json, json_len));
  // JSON that is no relative position and a position that no longer leads anywhere both give null
  // with a normal return. Only an unknown document is a failure.
  if (!position) return hand_out_string("null", out, out_len);
  ReadScope read(*entry);
  std::optional<crdt::AbsolutePosition> at = crdt::resolve_position(read.access(), *position);
  if (!at) return hand_out_string("null", out, out_len);
  // The answer pairs a handle with an index, as {"type":3,"index":12}. The type may be one the
  // caller has had no handle for so far, so handle_of is asked while read access is still open.
  return hand_out_string("{\"type\":" + std::to_string(handle_of(*entry, *at->type)) +
                             ",\"index\":" + std::to_string(at->index) + "}",
                         out, out_len);
}

}  // extern "C"
