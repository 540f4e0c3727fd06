// The host's engine as a command for the web client's tests (web/tests/unit/crosscheck.spec.ts):
// it reads documents and presence updates the TypeScript API wrote, and writes ones for it to
// read, so that both sides are checked against each other.
//
//   crdt_crosscheck < request.json > answer.json
//
// Request (every field optional):
//   {"client": n, "unit": "bytes"|"utf16",           the document's writer and offset unit
//    "update": base64,                               applied first (a whole document, say)
//    "edits": [[edit, ...], ...],                    one transaction per inner list
//    "read": {"root name": "map"|"array"|"text"|"xml", ...},
//    "presence": {"own": n, "apply": [base64, ...], "remove": [client, ...], "set": JSON value,
//                 "encode": [client, ...]}}
// Edits name their type by a path: the root's name (its kind from "read"), then map keys and
// child indices:
//   {"op": "mapSet", "at": path, "key": k, "value": v}      {"op": "mapSetMap"|"mapSetArray",
//   "at": path, "key": k}    {"op": "mapDelete", "at": path, "key": k}
//   {"op": "arrayInsert", "at": path, "index": i, "values": [...]}
//   {"op": "arrayDelete", "at": path, "index": i, "length": n}
//   {"op": "xmlInsertElement", "at": path, "index": i, "tag": t}
//   {"op": "xmlInsertText", "at": path, "index": i}
//   {"op": "xmlSetAttribute", "at": path, "name": k, "value": v}
//   {"op": "textInsert", "at": path, "index": i, "text": s, "attributes": {...}}
//   {"op": "textFormat", "at": path, "index": i, "length": n, "attributes": {...}}
//   {"op": "textDelete", "at": path, "index": i, "length": n}
// Answer: {"roots": {name: plain view; XML as {"text": XML text, "tree": plain tree}},
//          "update": base64 of the whole document,
//          "presence": {"states": {client: state}, "clocks": {client: clock}, "encoded": base64}}
// or {"error": text} with exit status 1.
#include <cmath>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "crdt/apply_update.h"
#include "crdt/array_edit.h"
#include "crdt/awareness.h"
#include "crdt/json.h"
#include "crdt/map_edit.h"
#include "crdt/read_view.h"
#include "crdt/state_update.h"
#include "crdt/sync_message.h"
#include "crdt/text_edit.h"
#include "crdt/transaction.h"
#include "crdt/update.h"
#include "crdt/xml_edit.h"
#include "crdt/xml_tree.h"

namespace {

using crdt::DocValue;
using crdt::ValueMap;
using Fields = std::vector<std::pair<std::string, DocValue>>;

// The way a bad request ends: the helpers below throw it with a readable text, and main catches it
// by type and makes the text the "error" answer.
struct Failure {
  std::string what;
};

// A character's position is its 6-bit value, used in both directions: to_base64 indexes it,
// from_base64 searches it. The array also holds a terminating NUL at index 64, which is not a
// digit.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs three bytes into 24 bits and writes them as four digits, highest bits first: the bytes 1,
// 2, 3 give the values 0, 16, 8, 3 and so "AQID".
std::string to_base64(const crdt::Bytes& bytes) {
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the unsigned subtraction would wrap
  // for fewer than two bytes. Empty input skips both the loop and the tail.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6)
      out += kAlphabet[(n >> s) & 63];
  }
  // One or two bytes are left. They are placed as if zero bytes followed, and padding fills the
  // group to four characters: the byte 1 alone gives "AQ==", the bytes 1, 2 give "AQI=".
  if (i < bytes.size()) {
    uint32_t n = bytes[i] << 16;
    if (i + 1 < bytes.size()) n |= bytes[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Collects 6 bits per character and emits a byte as soon as 8 are there. For "AQ==", A leaves 6
// zero bits, Q makes 12 bits with the value 16, the top 8 of them give the byte 1, and the 4 left
// over are dropped at the first '='.
crdt::Bytes from_base64(std::string_view text) {
  crdt::Bytes out;
  uint32_t n = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    // The length 64 keeps the terminating NUL out of the search, so a NUL in the input is refused
    // like any other foreign character, white space included.
    const char* at = std::char_traits<char>::find(kAlphabet, 64, c);
    if (at == nullptr) throw Failure{"not base64"};
    n = n << 6 | static_cast<uint32_t>(at - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // The bits already emitted stay in n above the new byte; the cast cuts them off, and later
      // shifts push them out of the 32 bits.
      out.push_back(static_cast<uint8_t>(n >> bits));
    }
  }
  return out;
}

// Looks up a required field. The kind is tested before as_map, so a value that is not an object
// fails with the same "missing" text as an absent key.
const DocValue& field(const DocValue& object, std::string_view key) {
  const DocValue* v = object.is(DocValue::Kind::Map) ? object.as_map().find(key) : nullptr;
  if (v == nullptr) throw Failure{"missing \"" + std::string(key) + "\""};
  return *v;
}
// Reads an index, length or client id. Zero passes; a negative number or another kind of value
// throws before the cast to unsigned.
uint32_t number(const DocValue& object, std::string_view key) {
  const DocValue& v = field(object, key);
  if (!v.is(DocValue::Kind::Number) || v.as_number() < 0) {
    throw Failure{"\"" + std::string(key) + "\" is not a count"};
  }
  return static_cast<uint32_t>(v.as_number());
}
std::string text(const DocValue& object, std::string_view key) {
  const DocValue& v = field(object, key);
  if (!v.is(DocValue::Kind::String)) throw Failure{"\"" + std::string(key) + "\" is not a text"};
  return std::string(v.as_string());
}

crdt::TypeRef kind_named(const std::string& kind) {
  if (kind == "map") return crdt::TypeRef::Map;
  if (kind == "array") return crdt::TypeRef::Array;
  if (kind == "text") return crdt::TypeRef::Text;
  if (kind == "xml") return crdt::TypeRef::XmlFragment;
  throw Failure{"no kind " + kind};
}

// Walks from a root to the type an edit works on. With "read" {"m": "map"}, the path ["m", "list",
// 0] opens root m as a map, takes its key "list", then that array's child 0. A root that "read"
// does not list throws, since its kind would be unknown.
crdt::SharedType& resolve(crdt::Transaction& txn, const DocValue& read, const DocValue& path) {
  const auto steps = path.as_array();
  if (steps.empty()) throw Failure{"an empty path"};
  const std::string root(steps[0].as_string());
  crdt::SharedType* type = crdt::root_for_name(txn.store(), root, kind_named(text(read, root)));
  for (size_t i = 1; i < steps.size(); ++i) {
    std::optional<crdt::SharedValue> next;
    // The step chooses the lookup first: a string is a map key whatever the current type is. Only
    // a number depends on the type, with anything but an array treated as an XML parent.
    if (steps[i].is(DocValue::Kind::String)) {
      next = crdt::map_get(txn, *type, steps[i].as_string());
    } else if (type->kind == crdt::TypeRef::Array) {
      next = crdt::array_get(txn, *type, static_cast<uint32_t>(steps[i].as_number()));
    } else {
      const auto children = crdt::xml_children(txn, *type);
      const auto at = static_cast<size_t>(steps[i].as_number());
      // An index past the last child leaves next empty, so it ends in the same failure below as a
      // missing key.
      if (at < children.size()) next = children[at];
    }
    // Every step must land on a shared type, the last one too: a plain value such as a number has
    // nothing to edit inside it.
    if (!next || !next->is_type()) throw Failure{"the path leads to no shared type"};
    type = next->type();
  }
  return *type;
}

// Keeps "no attributes given" (nullopt) apart from "an empty set given". textInsert passes that
// difference on to the engine; textFormat turns both into an empty set.
std::optional<crdt::TextAttributes> attributes_of(const DocValue& edit) {
  const DocValue* a = edit.as_map().find("attributes");
  if (a == nullptr) return std::nullopt;
  crdt::TextAttributes out;
  for (const auto& e : a->as_map())
    out.insert_or_assign(e.key, e.value);
  return out;
}

// Turns an edit the engine refused into a Failure, which abandons the rest of the request: the
// answer then holds only the error, not the edits made before it.
void check(const support::Status<crdt::EditError>& status) {
  if (!status.ok()) throw Failure{status.error().message};
}

// Resolves the path anew for each edit, so an edit can reach a type that an earlier one in the
// same transaction made: after mapSetMap with key "k" at ["m"], the path ["m", "k"] works. The
// path is resolved before the operation is looked at, so a bad path is reported ahead of an
// unknown operation.
void apply_edit(crdt::Transaction& txn, const DocValue& read, const DocValue& edit) {
  const std::string op = text(edit, "op");
  crdt::SharedType& at = resolve(txn, read, field(edit, "at"));
  if (op == "mapSet") {
    crdt::map_set(txn, at, text(edit, "key"), field(edit, "value"));
  } else if (op == "mapSetMap") {
    crdt::map_set_type(txn, at, text(edit, "key"), crdt::TypeRef::Map);
  } else if (op == "mapSetArray") {
    crdt::map_set_type(txn, at, text(edit, "key"), crdt::TypeRef::Array);
  } else if (op == "mapDelete") {
    crdt::map_delete(txn, at, text(edit, "key"));
  } else if (op == "arrayInsert") {
    const auto values = field(edit, "values").as_array();
    check(crdt::array_insert(txn, at, number(edit, "index"),
                             std::vector<DocValue>(values.begin(), values.end())));
  } else if (op == "arrayDelete") {
    check(crdt::array_delete(txn, at, number(edit, "index"), number(edit, "length")));
  } else if (op == "xmlInsertElement") {
    // This insert returns the new node rather than a bare status, so its error is tested here
    // instead of by check. The node itself is not kept; later edits find it by its index.
    auto made = crdt::xml_insert_element(txn, at, number(edit, "index"), text(edit, "tag"));
    if (!made.ok()) throw Failure{made.error().message};
  } else if (op == "xmlInsertText") {
    auto made = crdt::xml_insert_text(txn, at, number(edit, "index"));
    if (!made.ok()) throw Failure{made.error().message};
  } else if (op == "xmlSetAttribute") {
    crdt::xml_set_attribute(txn, at, text(edit, "name"), field(edit, "value"));
  } else if (op == "textInsert") {
    check(
        crdt::text_insert(txn, at, number(edit, "index"), text(edit, "text"), attributes_of(edit)));
  } else if (op == "textFormat") {
    check(crdt::text_format(txn, at, number(edit, "index"), number(edit, "length"),
                            attributes_of(edit).value_or(crdt::TextAttributes{})));
  } else if (op == "textDelete") {
    check(crdt::text_delete(txn, at, number(edit, "index"), number(edit, "length")));
  } else {
    throw Failure{"no edit " + op};
  }
}

// A root the document does not have comes back as null and is answered with the empty form of its
// kind, so each name in "read" appears in the answer.
DocValue read_root(const crdt::ReadTransaction& read, const std::string& name,
                   const std::string& kind) {
  const crdt::SharedType* type = crdt::get_root(read, name);
  if (kind == "xml") {
    if (type == nullptr) {
      return DocValue::map({{"text", DocValue::string("")},
                            {"tree", DocValue::map({{"children", DocValue::array({})}})}});
    }
    return DocValue::map({{"text", DocValue::string(crdt::xml_fragment_to_string(read, *type))},
                          {"tree", crdt::xml_tree(read, *type)}});
  }
  if (kind == "text") {
    return DocValue::string(type == nullptr ? "" : crdt::text_to_string(read, *type));
  }
  if (kind == "array")
    return type == nullptr ? DocValue::array({}) : crdt::array_to_json(read, *type);
  return type == nullptr ? DocValue::map({}) : crdt::map_to_json(read, *type);
}

// Runs apply, remove and set in this fixed order, whatever the order in the request, then reports
// the outcome. The clock function returns a constant, so the result does not depend on when the
// command runs.
DocValue presence(const DocValue& request) {
  crdt::Awareness awareness(number(request, "own"), [] { return uint64_t{1000}; });
  const ValueMap& r = request.as_map();
  if (const DocValue* updates = r.find("apply")) {
    for (const DocValue& bytes : updates->as_array()) {
      // A named variable, because the cursor is built on a pointer into these bytes and they must
      // outlive the decoding.
      const crdt::Bytes update = from_base64(bytes.as_string());
      crdt::ByteCursor cur(update.data(), update.size());
      auto decoded = crdt::read_awareness_update(cur);
      if (!decoded.ok()) throw Failure{crdt::read_error_message(decoded.error())};
      crdt::apply_awareness_update(awareness, *decoded);
    }
  }
  if (const DocValue* clients = r.find("remove")) {
    for (const DocValue& client : clients->as_array())
      crdt::remove_awareness_state(awareness, static_cast<crdt::ClientID>(client.as_number()));
  }
  if (const DocValue* state = r.find("set")) {
    crdt::Bytes json;
    crdt::write_json_text(json, *state);
    if (!awareness.set_local_state(std::string(json.begin(), json.end())).ok()) {
      throw Failure{"the own state is not JSON"};
    }
  }
  Fields states;
  Fields clocks;
  const crdt::AwarenessUpdate all = crdt::awareness_update_all(awareness).value();
  for (const auto& [client, entry] : all.clients) {
    // Each state is held as JSON text; parsing it puts the value itself into the answer instead of
    // a quoted string.
    states.emplace_back(crdt::client_text(client), crdt::parse_json_text(entry.state).value());
  }
  // Only the clients in "encode" get a clock and go into the encoded update, while "states" above
  // covers all that the full update holds. Without "encode" the list stays empty.
  std::vector<crdt::ClientID> named;
  if (const DocValue* encode = r.find("encode")) {
    for (const DocValue& c : encode->as_array())
      named.push_back(static_cast<crdt::ClientID>(c.as_number()));
  }
  for (crdt::ClientID client : named) {
    // A client without a presence record is left out of "clocks" rather than reported as zero.
    if (auto record = awareness.presence(client)) {
      clocks.emplace_back(crdt::client_text(client), DocValue::number(record->clock));
    }
  }
  auto update = crdt::awareness_update_for(awareness, named);
  if (!update.ok()) throw Failure{crdt::awareness_error_message(update.error())};
  crdt::Bytes encoded;
  crdt::write_awareness_update(encoded, *update);
  return DocValue::map({{"states", DocValue::map(std::move(states))},
                        {"clocks", DocValue::map(std::move(clocks))},
                        {"encoded", DocValue::string(to_base64(encoded))}});
}

// Applies the update first, then the edits, then reads, so the edits work on the loaded content
// and the answer shows both. The options are complete before the document is made from them.
DocValue answer(const DocValue& request) {
  const ValueMap& r = request.as_map();
  crdt::DocOptions options = crdt::default_doc_options();
  if (const DocValue* client = r.find("client")) {
    options.client_id = static_cast<crdt::ClientID>(client->as_number());
  }
  if (const DocValue* unit = r.find("unit"); unit != nullptr && unit->as_string() == "utf16") {
    options.offset_kind = crdt::OffsetKind::Utf16;
  }
  const crdt::Doc doc = crdt::doc_with_options(options);
  // Declared at this level because read may point to it until the end. Without "read" no root is
  // answered, and an edit fails in resolve for want of a kind.
  const DocValue no_roots = DocValue::map({});
  const DocValue* read = r.find("read");
  if (read == nullptr) read = &no_roots;
  if (const DocValue* update = r.find("update")) {
    auto decoded = crdt::decode_update_v1(from_base64(update->as_string()));
    if (!decoded.ok()) throw Failure{crdt::read_error_message(decoded.error())};
    crdt::Transaction txn = crdt::begin_transaction(doc);
    auto applied = crdt::apply_update(txn, std::move(decoded).value());
    if (!applied.ok()) throw Failure{crdt::update_error_message(applied.error())};
  }
  if (const DocValue* edits = r.find("edits")) {
    for (const DocValue& transaction : edits->as_array()) {
      // One transaction per inner list; it goes out of scope before the next begins.
      crdt::Transaction txn = crdt::begin_transaction(doc);
      for (const DocValue& edit : transaction.as_array())
        apply_edit(txn, *read, edit);
    }
  }
  Fields out;
  {
    // The views and the encoded update come from the same read transaction, so they describe the
    // same state.
    crdt::ReadTransaction txn = crdt::begin_read(doc);
    Fields roots;
    for (const auto& e : read->as_map())
      roots.emplace_back(e.key, read_root(txn, e.key, std::string(e.value.as_string())));
    out.emplace_back("roots", DocValue::map(std::move(roots)));
    // An empty state vector stands for a reader that has nothing yet, so the update holds the
    // whole document.
    out.emplace_back("update",
                     DocValue::string(to_base64(
                         crdt::encode_update_since(txn.store(), crdt::StateVector()).value())));
  }
  // Presence has its own client id, "own", and does not touch the document.
  if (const DocValue* p = r.find("presence")) out.emplace_back("presence", presence(*p));
  return DocValue::map(std::move(out));
}

}  // namespace

int main() {
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string input((std::istreambuf_iterator<char>(std::cin)),
                          std::istreambuf_iterator<char>());
  DocValue result;
  int status = 0;
  try {
    auto request = crdt::parse_json_text(input);
    if (!request.ok())
      throw Failure{"the request is not JSON: " + crdt::json_error_text(request.error())};
    // Assigned only once answer has returned, so a failure never leaves a partial result. Both
    // outcomes are then written by the same code below.
    result = answer(*request);
  } catch (const Failure& failure) {
    result = DocValue::map({{"error", DocValue::string(failure.what)}});
    status = 1;
  }
  crdt::Bytes json;
  crdt::write_json_text(json, result);
  // Written by length, as the buffer is a run of bytes and not a NUL-terminated string.
  std::fwrite(json.data(), 1, json.size(), stdout);
  std::fputc('\n', stdout);
  return status;
}
