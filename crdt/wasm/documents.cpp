// Documents, transactions, updates and observers of the C interface (crdt/wasm/editing.h).
#include <emscripten/emscripten.h>

#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

#include "crdt/apply_update.h"
#include "crdt/events.h"
#include "crdt/json.h"
#include "crdt/state_update.h"
#include "crdt/state_vector_codec.h"
#include "crdt/update.h"
#include "crdt/wasm/editing.h"
#include "crdt/wasm/hand_out.h"
#include "crdt/wasm/registry.h"

// Hands one observer call to the wrapper's Module.crdtEmit. Whatever the wrapper's callback
// throws stays on its side: an exception unwinding through the engine would leave the document
// inside its commit.
// clang-format off
EM_JS(void, pavlet_crdt_emit,
      (uint32_t callback, const uint8_t* data, size_t len, double origin, int local), {
        try {
          const emit = Module['crdtEmit'];
          // Without a registered crdtEmit the call is dropped silently. The int flag becomes a
          // real boolean for the callback.
          if (emit) emit(callback, data, len, origin, local !== 0);
        } catch (e) {
          // An abort (the memory is exhausted) ends the engine: nothing may run on in it.
          if (ABORT) throw e;
          console.error('a document observer failed', e);
        }
      });
// Milliseconds from the time source the wrapper registered under `callback`, or the wall clock.
EM_JS(double, pavlet_crdt_now, (uint32_t callback), {
  const now = Module['crdtNow'];
  return now ? now(callback) : Date.now();
});
// clang-format on

namespace crdt_wasm {

namespace {

// One text serves the whole interface. Successful calls do not clear it, so it says something
// about a call only right after that call has failed.
std::string& error_text() {
  static std::string text;
  return text;
}

// A DocEntry pointer taken from here stays valid while other documents are added or removed, until
// its own entry is erased.
std::unordered_map<uint32_t, std::unique_ptr<DocEntry>>& docs() {
  static std::unordered_map<uint32_t, std::unique_ptr<DocEntry>> all;
  return all;
}

// The first number is 1, because 0 is what fail_handle returns for failure. Counting up also means
// a destroyed document's number does not pass to the next one created.
uint32_t next_doc_number() {
  static uint32_t next = 0;
  return ++next;
}

}  // namespace

void emit(uint32_t callback, std::string_view data, double origin, bool local) {
  pavlet_crdt_emit(callback, reinterpret_cast<const uint8_t*>(data.data()), data.size(), origin,
                   local ? 1 : 0);
}

uint64_t now_ms(uint32_t clock_callback) {
  const double now = pavlet_crdt_now(clock_callback);
  // The comparison is also false for NaN, so a broken or negative clock reading becomes 0 instead
  // of an undefined conversion. Fractions are cut off: 12.7 gives 12.
  return now > 0 ? static_cast<uint64_t>(now) : 0;
}

void set_error(std::string message) {
  error_text() = std::move(message);
}

// Returns the status 1 so that int-returning functions can set the error and leave in a single
// statement; fail_handle does the same with 0 for functions that return a number.
int fail(std::string message) {
  set_error(std::move(message));
  return 1;
}

uint32_t fail_handle(std::string message) {
  set_error(std::move(message));
  return 0;
}

// Sets the error text when there is no such document, so callers only have to return their own
// failure value.
DocEntry* find_doc(uint32_t doc) {
  auto it = docs().find(doc);
  if (it == docs().end()) {
    set_error("no document " + std::to_string(doc));
    return nullptr;
  }
  return it->second.get();
}

// NaN stands for "no origin". The view points into the caller's double, which is why the parameter
// is a reference: taken by value, the bytes would be gone on return.
std::optional<crdt::ByteView> origin_bytes(const double& origin) {
  if (std::isnan(origin)) return std::nullopt;
  return crdt::ByteView(reinterpret_cast<const uint8_t*>(&origin), sizeof(double));
}

// The inverse of origin_bytes: an origin that is absent or not exactly the size of a double comes
// back as NaN. The bytes are copied out because the view promises no alignment for a double.
double origin_number(const crdt::Transaction& txn) {
  std::optional<crdt::ByteView> origin = txn.origin();
  double number = std::nan("");
  if (origin && origin->size() == sizeof(double))
    std::memcpy(&number, origin->data(), sizeof number);
  return number;
}

// Commits with entry.committing pointing at the transaction, since observers run inside commit and
// may call back into this interface. Meanwhile writable and WriteScope refuse changes, and
// ReadScope reads through this transaction. The former value is put back afterwards instead of a
// plain null.
void finish(DocEntry& entry, crdt::Transaction& txn) {
  const crdt::Transaction* outer = entry.committing;
  entry.committing = &txn;
  crdt::commit(txn);
  entry.committing = outer;
}

// Has three outcomes: refused while a commit is running, joined to the transaction opened by
// crdt_transact_begin, or given a transaction of its own. When it joins, the origin passed here is
// not used; the open transaction keeps the one it began with. After a refusal the error text is
// set and txn_ is not assigned, so callers must check ok() first.
WriteScope::WriteScope(DocEntry& entry, double origin) : entry_(entry) {
  if (entry.committing != nullptr) {
    set_error("the document's observers are running: change it after they return");
    return;
  }
  if (entry.txn) {
    txn_ = &*entry.txn;
    return;
  }
  own_.emplace(crdt::begin_transaction(entry.doc, origin_bytes(origin)));
  txn_ = &*own_;
}

WriteScope::~WriteScope() {
  // Only a transaction opened by this scope is committed here, so its observers run as the scope
  // ends. A joined one stays open until its matching crdt_transact_commit.
  if (own_) finish(entry_, *own_);
}

ReadScope::ReadScope(DocEntry& entry) {
  // The committing transaction is checked first because crdt_transact_commit and crdt_doc_destroy
  // have already emptied entry.txn by the time observers run. A separate read is begun only when
  // neither transaction exists.
  if (entry.committing != nullptr) {
    access_.emplace(*entry.committing);
  } else if (entry.txn) {
    access_.emplace(*entry.txn);
  } else {
    own_.emplace(crdt::begin_read(entry.doc));
    access_.emplace(*own_);
  }
}

namespace {

// Returns null both when no item has this ID and when the item no longer holds a type as its
// content. Callers treat the two alike: the nested type is gone.
const crdt::ItemBlock* live_owner(const crdt::DocStore& store, const crdt::ID& owner) {
  const crdt::ItemBlock* item = store.blocks.find_item(owner);
  return item != nullptr && item->content.is(crdt::ContentKind::Type) ? item : nullptr;
}

// Drops the handles of nested types whose holding item was collected.
void sweep_nested_handles(DocEntry& entry) {
  const crdt::DocStore& store = entry.doc.store_unlocked();  // every caller holds access
  for (auto it = entry.nested_handles.begin(); it != entry.nested_handles.end();) {
    if (live_owner(store, it->first) == nullptr) {
      // The handle must leave entry.types before the next line erases the node that it->second
      // lives in. From then on resolve reports it as deleted.
      entry.types.erase(it->second);
      it = entry.nested_handles.erase(it);
    } else {
      ++it;
    }
  }
  entry.nested_after_sweep = entry.nested_handles.size();
}

// Handles count up and are not reused, even after a sweep. The error text in resolve relies on
// this: a nonzero handle below next_type was issued at some time.
uint32_t new_handle(DocEntry& entry, TypeKey key) {
  const uint32_t handle = entry.next_type++;
  entry.types.emplace(handle, std::move(key));
  return handle;
}

}  // namespace

// Handles map to a root name or to the ID of the owning item, not to a pointer, and the type is
// looked up again on each call. A handle kept across a collection therefore gives an error and not
// a dangling pointer. The result is null with the error text set, or a type to be used while the
// caller's access to the store lasts.
crdt::SharedType* resolve(DocEntry& entry, const crdt::DocStore& store, uint32_t handle) {
  auto found = entry.types.find(handle);
  if (found == entry.types.end()) {
    // Tells a handle that was issued and later swept from one that never existed. With next_type
    // at 5 and handle 3 missing, 3 "was deleted", while 0 and 9 give "no shared type".
    set_error(handle != 0 && handle < entry.next_type
                  ? "shared type " + std::to_string(handle) + " was deleted"
                  : "no shared type " + std::to_string(handle));
    return nullptr;
  }
  const TypeKey& key = found->second;
  if (key.is_root) {
    crdt::SharedType* root = crdt::get_root(store, key.name);
    if (root == nullptr) set_error("the root " + key.name + " does not exist");
    return root;
  }
  const crdt::ItemBlock* owner = live_owner(store, key.owner);
  if (owner == nullptr) {
    set_error("shared type " + std::to_string(handle) + " was deleted");
    return nullptr;
  }
  return owner->content.type();
}

// Gives the same handle for the same name each time. It does not check that the root exists;
// resolve reports that when the handle is used.
uint32_t root_handle(DocEntry& entry, std::string_view name) {
  auto it = entry.root_handles.find(name);
  if (it != entry.root_handles.end()) return it->second;
  const uint32_t handle = new_handle(entry, TypeKey{true, std::string(name), crdt::ID{}});
  entry.root_handles.emplace(std::string(name), handle);
  return handle;
}

// Issues a handle on first sight and returns the same one afterwards, so the wrapper can compare
// types by handle. Types without an owner are roots and go by name; the others go by the ID of the
// item holding them.
uint32_t handle_of(DocEntry& entry, const crdt::SharedType& type) {
  if (type.owner == nullptr) return root_handle(entry, type.root_name.view());
  const crdt::ID owner = type.owner->id;
  auto it = entry.nested_handles.find(owner);
  if (it != entry.nested_handles.end()) return it->second;
  // Each sweep costs the table's size and comes after the table doubled: constant per handle.
  if (entry.nested_handles.size() >= 2 * entry.nested_after_sweep + 64) {
    sweep_nested_handles(entry);
  }
  const uint32_t handle = new_handle(entry, TypeKey{false, std::string(), owner});
  entry.nested_handles.emplace(owner, handle);
  return handle;
}

void append_json(std::string& out, const crdt::DocValue& value) {
  crdt::Bytes bytes;
  crdt::write_json_text(bytes, value);
  out.append(bytes.begin(), bytes.end());
}

// Goes through the JSON writer so that quotes, backslashes and control characters in names and
// text come out escaped.
void append_json_string(std::string& out, std::string_view text) {
  append_json(out, crdt::DocValue::string(std::string(text)));
}

const char* type_name(crdt::TypeRef kind) {
  switch (kind) {
    case crdt::TypeRef::Array:
      return "Array";
    case crdt::TypeRef::Map:
      return "Map";
    case crdt::TypeRef::Text:
      return "Text";
    case crdt::TypeRef::XmlElement:
      return "XmlElement";
    case crdt::TypeRef::XmlFragment:
      return "XmlFragment";
    case crdt::TypeRef::XmlText:
      return "XmlText";
    default:
      return "Undefined";
  }
}

// Writes one of three shapes: {"v":5} for a plain value, {"d":"some-guid"} for a subdocument, or
// {"t":"XmlElement","h":7,"tag":"p"} for a shared type, where "tag" appears on XML elements only.
// Describing a type may register a new handle in the entry, which is why the entry is not const.
void append_descriptor(std::string& out, DocEntry& entry, const crdt::SharedValue& value) {
  if (value.is_value()) {
    out += "{\"v\":";
    append_json(out, value.value());
    out += '}';
  } else if (value.kind() == crdt::SharedValue::Kind::Doc) {
    out += "{\"d\":";
    append_json_string(out, value.doc().guid());
    out += '}';
  } else {
    const crdt::SharedType& type = *value.type();
    out += "{\"t\":\"";
    out += type_name(type.kind);
    out += "\",\"h\":";
    out += std::to_string(handle_of(entry, type));
    if (type.kind == crdt::TypeRef::XmlElement) {
      out += ",\"tag\":";
      append_json_string(out, type.tag_name.view());
    }
    out += '}';
  }
}

std::optional<crdt::DocValue> parse_json_arg(const char* json, size_t len) {
  // A null pointer is read as empty text, since a string_view must not be built from null with a
  // length; pass it only with len 0.
  auto value = crdt::parse_json_text(std::string_view(json == nullptr ? "" : json, len));
  if (!value.ok()) {
    set_error("JSON parsing error: " + crdt::json_error_text(value.error()));
    return std::nullopt;
  }
  // Moves the parsed value out instead of copying it. Callers tell failure by the empty optional,
  // with the reason in the error text.
  return std::move(value).value();
}

namespace {

void append_attributes(std::string& out, const crdt::TextAttributes& attributes) {
  out += '{';
  bool first = true;
  for (const auto& [name, value] : attributes) {
    if (!first) out += ',';
    first = false;
    append_json_string(out, name);
    out += ':';
    append_json(out, value);
  }
  out += '}';
}

// Example: [{"retain":3},{"insert":"ab","attributes":{"bold":true}},{"delete":2}]. `text` says
// whether the target is a text type, which decides the shape of inserts that carry values.
void append_delta(std::string& out, DocEntry& entry, const std::vector<crdt::Delta>& delta,
                  bool text) {
  out += '[';
  bool first = true;
  for (const crdt::Delta& op : delta) {
    if (!first) out += ',';
    first = false;
    switch (op.kind) {
      case crdt::Delta::Kind::Insert:
        out += "{\"insert\":";
        // An insert without values is a run of characters and becomes a JSON string. In a text, an
        // insert with values is an embed, written as one bare descriptor from the first value; in
        // other types the values form an array, such as [{"v":1},{"v":2}].
        if (op.values.empty()) {
          append_json_string(out, op.text);
        } else if (text) {
          append_descriptor(out, entry, op.values.front());
        } else {
          out += '[';
          for (size_t i = 0; i < op.values.size(); ++i) {
            if (i > 0) out += ',';
            append_descriptor(out, entry, op.values[i]);
          }
          out += ']';
        }
        break;
      case crdt::Delta::Kind::Retain:
        out += "{\"retain\":" + std::to_string(op.len);
        break;
      case crdt::Delta::Kind::Delete:
        out += "{\"delete\":" + std::to_string(op.len);
        break;
    }
    // Each case above leaves its object open, so attributes can still be added to it here before
    // the closing brace below.
    if (!op.attributes.empty()) {
      out += ",\"attributes\":";
      append_attributes(out, op.attributes);
    }
    out += '}';
  }
  out += ']';
}

// Builds {"target":h,"path":[...]} and adds "keys" and "delta" only when they are not empty. In
// the path, a map key is a string and a position is a number, as in ["items",2].
void append_event(std::string& out, DocEntry& entry, const crdt::TypeEvent& event) {
  out += "{\"target\":" + std::to_string(handle_of(entry, *event.target)) + ",\"path\":[";
  bool first = true;
  for (const crdt::PathSegment& segment : crdt::event_path(event)) {
    if (!first) out += ',';
    first = false;
    if (segment.by_key) {
      append_json_string(out, segment.key);
    } else {
      out += std::to_string(segment.index);
    }
  }
  out += ']';
  const std::vector<crdt::KeyChange>& keys = crdt::event_key_changes(event);
  if (!keys.empty()) {
    out += ",\"keys\":{";
    for (size_t i = 0; i < keys.size(); ++i) {
      if (i > 0) out += ',';
      append_json_string(out, keys[i].key);
      out += ":{\"action\":\"";
      out += keys[i].action == crdt::KeyAction::Add      ? "add"
             : keys[i].action == crdt::KeyAction::Update ? "update"
                                                         : "delete";
      out += '"';
      // Only changes that carry a former value get "oldValue". It is written as a descriptor, so a
      // replaced shared type appears with a handle and not with its contents.
      if (keys[i].old_value) {
        out += ",\"oldValue\":";
        append_descriptor(out, entry, *keys[i].old_value);
      }
      out += '}';
    }
    out += '}';
  }
  const std::vector<crdt::Delta>& delta = crdt::event_delta(event);
  if (!delta.empty()) {
    const crdt::TypeRef kind = event.target->kind;
    out += ",\"delta\":";
    append_delta(out, entry, delta, kind == crdt::TypeRef::Text || kind == crdt::TypeRef::XmlText);
  }
  out += '}';
}

// Shared by shallow and deep observers, so the wrapper parses one format whether there is one
// event or several. The document is found by number, which means it must still be registered while
// its commit runs.
void emit_events(uint32_t doc, uint32_t callback, const crdt::Transaction& txn,
                 const std::vector<const crdt::TypeEvent*>& events) {
  DocEntry* entry = find_doc(doc);
  if (entry == nullptr) return;
  const double origin = origin_number(txn);
  std::string out = "{\"origin\":";
  // JSON has no NaN, so a missing origin is written as null here, while the separate origin
  // argument of the emit call below still carries NaN.
  if (std::isnan(origin)) {
    out += "null";
  } else {
    append_json(out, crdt::DocValue::number(origin));
  }
  out += ",\"local\":";
  out += txn.local() ? "true" : "false";
  out += ",\"events\":[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i > 0) out += ',';
    append_event(out, *entry, *events[i]);
  }
  out += "]}";
  // The text is a local string, so the pointer is good only during this call; a callback that
  // keeps the data must copy it.
  pavlet_crdt_emit(callback, reinterpret_cast<const uint8_t*>(out.data()), out.size(), origin,
                   txn.local() ? 1 : 0);
}

// For calls that touch the entry's transaction, depth or subscriptions directly. It fails like
// find_doc for an unknown document, and also while a commit is running, so an observer cannot
// begin a transaction or destroy the document under it.
DocEntry* writable(uint32_t doc) {
  DocEntry* entry = find_doc(doc);
  if (entry != nullptr && entry->committing != nullptr) {
    set_error("the document's observers are running: change it after they return");
    return nullptr;
  }
  return entry;
}

}  // namespace

}  // namespace crdt_wasm

using crdt_wasm::DocEntry;
using crdt_wasm::fail;
using crdt_wasm::fail_handle;
using crdt_wasm::find_doc;
using crdt_wasm::hand_out;
using crdt_wasm::hand_out_text;

extern "C" {

// The pointer leads into the shared error text: the caller must not free it and must copy the text
// before another failing call replaces it.
EMSCRIPTEN_KEEPALIVE const char* crdt_error_message() {
  return crdt_wasm::error_text().c_str();
}

EMSCRIPTEN_KEEPALIVE uint32_t crdt_doc_new(double client_id, int offset_kind, int skip_gc,
                                           const char* guid, size_t guid_len) {
  crdt::DocOptions options = crdt::default_doc_options();
  // A negative id, and NaN too, skips this block and keeps the id from the default options.
  if (client_id >= 0) {
    // The range is tested before the cast, because converting a double that does not fit the
    // integer type is undefined. The floor test turns away fractions such as 1.5.
    if (!(client_id <= static_cast<double>(crdt::kClientIdMask)) ||
        std::floor(client_id) != client_id) {
      return fail_handle("a client id is a whole number below 2^53");
    }
    options.client_id = static_cast<crdt::ClientID>(client_id);
  }
  if (offset_kind != 0 && offset_kind != 1) return fail_handle("offset kind must be 0 or 1");
  options.offset_kind = offset_kind == 1 ? crdt::OffsetKind::Utf16 : crdt::OffsetKind::Bytes;
  options.skip_gc = skip_gc != 0;
  // An empty guid keeps the one from the default options.
  if (guid_len > 0) options.guid.assign(guid, guid_len);
  const uint32_t number = crdt_wasm::next_doc_number();
  crdt_wasm::docs().emplace(number,
                            std::make_unique<DocEntry>(crdt::doc_with_options(std::move(options))));
  return number;
}

// An open transaction is committed first, whatever its depth, so observers still see its changes.
// The entry is erased only after that, since emit_events looks the document up by number during
// the commit.
EMSCRIPTEN_KEEPALIVE int crdt_doc_destroy(uint32_t doc) {
  DocEntry* entry = crdt_wasm::writable(doc);
  if (entry == nullptr) return 1;
  if (entry->txn) {
    std::optional<crdt::Transaction> txn = std::move(entry->txn);
    entry->txn.reset();
    crdt_wasm::finish(*entry, *txn);
  }
  crdt_wasm::docs().erase(doc);
  return 0;
}

EMSCRIPTEN_KEEPALIVE double crdt_doc_client_id(uint32_t doc) {
  // Returns -1 for an unknown document, which no client id can equal.
  DocEntry* entry = find_doc(doc);
  return entry == nullptr ? -1 : static_cast<double>(entry->doc.client_id());
}

EMSCRIPTEN_KEEPALIVE int crdt_doc_guid(uint32_t doc, uint8_t** out, size_t* out_len) {
  DocEntry* entry = find_doc(doc);
  if (entry == nullptr) return 1;
  return hand_out_text(entry->doc.guid(), out, out_len, 0);
}

// Calls nest by counting: only the outermost one opens a transaction, and the origins of inner
// calls are ignored. After begin, begin, commit the transaction is still open; the second commit
// ends it.
EMSCRIPTEN_KEEPALIVE int crdt_transact_begin(uint32_t doc, double origin) {
  DocEntry* entry = crdt_wasm::writable(doc);
  if (entry == nullptr) return 1;
  if (entry->depth++ == 0) {
    entry->txn.emplace(crdt::begin_transaction(entry->doc, crdt_wasm::origin_bytes(origin)));
  }
  return 0;
}

EMSCRIPTEN_KEEPALIVE int crdt_transact_commit(uint32_t doc) {
  DocEntry* entry = crdt_wasm::writable(doc);
  if (entry == nullptr) return 1;
  if (entry->depth == 0) return fail("no transaction is open");
  if (--entry->depth == 0) {
    std::optional<crdt::Transaction> txn = std::move(entry->txn);
    // Moving from an optional leaves it engaged with a moved-from value. Without the reset, later
    // scopes would take that husk for an open transaction.
    entry->txn.reset();
    crdt_wasm::finish(*entry, *txn);
  }
  return 0;
}

EMSCRIPTEN_KEEPALIVE int crdt_doc_apply_update(uint32_t doc, const uint8_t* update, size_t len,
                                               double origin) {
  DocEntry* entry = find_doc(doc);
  if (entry == nullptr) return 1;
  // Decoding comes before the scope, so malformed bytes open no transaction and trigger no commit.
  auto decoded = crdt::decode_update_v1(crdt::ByteView(update, len));
  if (!decoded.ok()) return fail(crdt::read_error_message(decoded.error()));
  crdt_wasm::WriteScope scope(*entry, origin);
  if (!scope.ok()) return 1;
  auto applied = crdt::apply_update(scope.txn(), std::move(decoded).value());
  if (!applied.ok()) return fail(crdt::update_error_message(applied.error()));
  return 0;
}

EMSCRIPTEN_KEEPALIVE int crdt_doc_state_vector(uint32_t doc, uint8_t** out, size_t* out_len) {
  DocEntry* entry = find_doc(doc);
  if (entry == nullptr) return 1;
  crdt_wasm::ReadScope read(*entry);
  crdt::Bytes bytes;
  crdt::write_state_vector(bytes, crdt::state_vector_of(read.access()));
  return hand_out(bytes.data(), bytes.size(), out, out_len, 0);
}

EMSCRIPTEN_KEEPALIVE int crdt_doc_encode_update_since(uint32_t doc, const uint8_t* state_vector,
                                                      size_t len, uint8_t** out, size_t* out_len) {
  DocEntry* entry = find_doc(doc);
  if (entry == nullptr) return 1;
  // With no bytes given, the remote state stays empty and the update is encoded for a peer that
  // has nothing yet.
  crdt::StateVector remote;
  if (len > 0) {
    crdt::ByteCursor cur(state_vector, len);
    auto read = crdt::read_state_vector(cur);
    if (!read.ok()) return fail(crdt::read_error_message(read.error()));
    remote = std::move(read).value();
  }
  crdt_wasm::ReadScope read(*entry);
  auto bytes = crdt::encode_update_since(read.access().store(), remote);
  if (!bytes.ok()) return fail(crdt::read_error_message(bytes.error()));
  return hand_out(bytes->data(), bytes->size(), out, out_len, 0);
}

// `local_only`: only the updates of the transactions made here, not of applied ones (which are
// then not encoded at all when nobody else wants them).
EMSCRIPTEN_KEEPALIVE uint32_t crdt_doc_observe_update(uint32_t doc, uint32_t callback,
                                                      int local_only) {
  DocEntry* entry = crdt_wasm::writable(doc);
  if (entry == nullptr) return 0;
  // Subscribing here goes through the document and not through the open transaction, so it is
  // refused until that transaction has ended. crdt_observe, in contrast, can join one.
  if (entry->txn) return fail_handle("subscribe outside of a transaction");
  auto emit = [callback](const crdt::Transaction& txn, crdt::ByteView update) {
    pavlet_crdt_emit(callback, update.data(), update.size(), crdt_wasm::origin_number(txn),
                     txn.local() ? 1 : 0);
  };
  auto sub = local_only != 0 ? crdt::observe_local_update_v1(entry->doc, emit)
                             : crdt::observe_update_v1(entry->doc, emit);
  if (!sub.ok()) return fail_handle(crdt::doc_in_use_message());
  // Update and type observers draw from the same counter, so crdt_unobserve needs only the number,
  // not the kind.
  const uint32_t number = entry->next_subscription++;
  entry->subscriptions.emplace(number, std::move(sub).value());
  return number;
}

EMSCRIPTEN_KEEPALIVE uint32_t crdt_observe(uint32_t doc, uint32_t type, int deep,
                                           uint32_t callback) {
  DocEntry* entry = crdt_wasm::writable(doc);
  if (entry == nullptr) return 0;
  // Resolving the type and subscribing both need a transaction. Outside an open one, the scope
  // makes its own and commits it when this function returns.
  crdt_wasm::WriteScope scope(*entry);
  if (!scope.ok()) return 0;
  crdt::SharedType* target = crdt_wasm::resolve(*entry, scope.txn().store(), type);
  if (target == nullptr) return 0;
  crdt::Subscription sub;
  if (deep != 0) {
    // The observer captures the document's number and the callback by value, since it outlives
    // this call and its locals.
    sub = crdt::observe_deep(scope.txn(), *target,
                             [doc, callback](const crdt::Transaction& txn,
                                             const std::vector<const crdt::TypeEvent*>& events) {
                               crdt_wasm::emit_events(doc, callback, txn, events);
                             });
  } else {
    sub = crdt::observe(scope.txn(), *target,
                        [doc, callback](const crdt::Transaction& txn, const crdt::TypeEvent& e) {
                          // Wraps the single event in a list so that a shallow observer sends the
                          // same form as a deep one.
                          crdt_wasm::emit_events(doc, callback, txn, {&e});
                        });
  }
  const uint32_t number = entry->next_subscription++;
  entry->subscriptions.emplace(number, std::move(sub));
  return number;
}

EMSCRIPTEN_KEEPALIVE int crdt_unobserve(uint32_t doc, uint32_t subscription) {
  DocEntry* entry = find_doc(doc);
  if (entry == nullptr) return 1;
  // Erasing the stored Subscription is all that unsubscribing does here. A number already removed
  // is an error, so a second call with it returns 1.
  if (entry->subscriptions.erase(subscription) == 0) {
    return fail("no subscription " + std::to_string(subscription));
  }
  return 0;
}

}  // extern "C"
