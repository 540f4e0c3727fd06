// Undo managers of the C interface (crdt/wasm/editing.h).
#include <emscripten/emscripten.h>

#include <cmath>
#include <cstring>
#include <string>

#include "crdt/json.h"
#include "crdt/wasm/editing.h"
#include "crdt/wasm/hand_out.h"
#include "crdt/wasm/registry.h"

namespace crdt_wasm {
namespace {

// The origin is the number's own eight bytes in memory order, not its decimal text. On
// WebAssembly, which is little-endian, 1 gives 00 00 00 00 00 00 f0 3f. Equal numbers give equal
// bytes, except that 0 and -0 differ.
crdt::Bytes origin_of(double number) {
  crdt::Bytes bytes(sizeof number);
  std::memcpy(bytes.data(), &number, sizeof number);
  return bytes;
}

// The options must already be known to be an object. A missing key and a value that is no number
// both give none, so a captureTimeout passed as a string is ignored, while an origin passed as one
// counts as missing.
std::optional<double> number_field(const crdt::DocValue& options, std::string_view key) {
  const crdt::DocValue* value = options.as_map().find(key);
  if (value == nullptr || !value->is(crdt::DocValue::Kind::Number)) return std::nullopt;
  return value->as_number();
}

// The manager stays owned by the entry; the pointer is good until crdt_undo_destroy erases it.
crdt::UndoManager* find_manager(DocEntry& entry, uint32_t manager) {
  auto it = entry.undo_managers.find(manager);
  if (it == entry.undo_managers.end()) {
    set_error("no undo manager " + std::to_string(manager));
    return nullptr;
  }
  return it->second.manager.get();
}

const char* kind_name(crdt::UndoEvent::Kind kind) {
  switch (kind) {
    case crdt::UndoEvent::Kind::Added:
      return "added";
    case crdt::UndoEvent::Kind::Undone:
      return "undone";
    case crdt::UndoEvent::Kind::Redone:
      return "redone";
  }
  return "";
}

// Undo or redo in a transaction of its own, with the manager's origin, whose commit lets the
// document's observers read as any commit does. 1: something changed, 0: nothing, -1: failure.
int step(uint32_t doc, uint32_t manager, bool redo) {
  DocEntry* entry = find_doc(doc);
  if (entry == nullptr) return -1;
  // Both refusals come before the manager is looked up: step begins a transaction itself, so it
  // can run neither inside a commit nor beside an open transaction.
  if (entry->committing != nullptr) {
    set_error("the document's observers are running: undo after they return");
    return -1;
  }
  if (entry->txn) {
    set_error("undo and redo run in a transaction of their own: commit the open one first");
    return -1;
  }
  crdt::UndoManager* m = find_manager(*entry, manager);
  if (m == nullptr) return -1;
  // With nothing on the stack no transaction is begun, so no commit runs and no observer is
  // called.
  if (!(redo ? m->can_redo() : m->can_undo())) return 0;
  crdt::Transaction txn = crdt::begin_transaction(entry->doc, crdt::ByteView(m->origin()));
  const bool changed = redo ? m->redo(txn) : m->undo(txn);
  // Runs whether or not something changed, since the transaction was begun either way.
  finish(*entry, txn);
  return changed ? 1 : 0;
}

}  // namespace
}  // namespace crdt_wasm

using namespace crdt_wasm;

extern "C" {

EMSCRIPTEN_KEEPALIVE uint32_t crdt_undo_new(uint32_t doc, const char* options_json, size_t len,
                                            uint32_t callback) {
  std::optional<crdt::DocValue> options = parse_json_arg(options_json, len);
  if (!options) return 0;
  if (!options->is(crdt::DocValue::Kind::Map)) return fail_handle("undo options are an object");
  DocEntry* entry = find_doc(doc);
  if (entry == nullptr) return 0;
  const crdt::DocValue* scope = options->as_map().find("scope");
  std::optional<double> origin = number_field(*options, "origin");
  // The scope must be a list and the origin a number; the other options have defaults.
  if (scope == nullptr || !scope->is(crdt::DocValue::Kind::Array) || !origin) {
    return fail_handle("undo options need a scope (type handles) and an origin");
  }
  crdt::UndoOptions made;
  made.origin = origin_of(*origin);
  if (auto timeout = number_field(*options, "captureTimeout")) {
    // Written as a negation so that NaN is refused along with negative numbers. The cast drops
    // fractions: 1500.7 becomes 1500.
    if (!(*timeout >= 0)) return fail_handle("the capture timeout is a number of milliseconds");
    made.capture_timeout_ms = static_cast<uint64_t>(*timeout);
  }
  if (const crdt::DocValue* keep = options->as_map().find("keepTypesHoldingOthers")) {
    if (!keep->is(crdt::DocValue::Kind::Bool))
      return fail_handle("keepTypesHoldingOthers is true or false");
    made.keep_types_holding_others = keep->as_bool();
  }
  const uint32_t clock = static_cast<uint32_t>(number_field(*options, "clock").value_or(0));
  // The clock number is captured by value because the manager calls this long after the function
  // has returned.
  made.now = [clock] { return now_ms(clock); };
  made.track_no_origin = false;
  // Without a list, changes that carry no origin are tracked. With one, they are tracked only if
  // it holds null: [1,null] tracks origin 1 and changes without origin, [1] only the former.
  if (const crdt::DocValue* tracked = options->as_map().find("tracked")) {
    if (!tracked->is(crdt::DocValue::Kind::Array)) return fail_handle("tracked is a list");
    for (const crdt::DocValue& t : tracked->as_array()) {
      if (t.is(crdt::DocValue::Kind::Null)) {
        made.track_no_origin = true;
      } else if (t.is(crdt::DocValue::Kind::Number)) {
        made.tracked_origins.push_back(origin_of(t.as_number()));
      } else {
        return fail_handle("tracked origins are numbers, or null for none");
      }
    }
  } else {
    made.track_no_origin = true;
  }
  // Opened after the options are checked; the handles are resolved against this transaction's
  // store and the manager is built in the same transaction.
  WriteScope scope_access(*entry);
  if (!scope_access.ok()) return 0;
  std::vector<const crdt::SharedType*> types;
  for (const crdt::DocValue& h : scope->as_array()) {
    if (!h.is(crdt::DocValue::Kind::Number)) return fail_handle("the scope lists type handles");
    const crdt::SharedType* type =
        resolve(*entry, scope_access.txn().store(), static_cast<uint32_t>(h.as_number()));
    // One handle that does not resolve gives up the whole call, before any manager is registered.
    if (type == nullptr) return 0;
    types.push_back(type);
  }
  DocEntry::Undo undo;
  undo.manager = std::make_unique<crdt::UndoManager>(scope_access.txn(), types, std::move(made));
  // Callback 0 means that no events are wanted. The lambda copies the number, as it outlives this
  // call.
  if (callback != 0) {
    undo.events = undo.manager->observe([callback](const crdt::UndoEvent& e) {
      std::string out = "{\"kind\":\"";
      out += kind_name(e.kind);
      out += "\",\"stack\":\"";
      out += e.stack == crdt::UndoStack::Undo ? "undo" : "redo";
      // The meta is joined in unquoted, so it has to be JSON already; crdt_undo_set_meta checks
      // for that. A step 3 with meta {"a":1} ends in "step":3,"meta":{"a":1}.
      out += "\",\"step\":" + std::to_string(e.step) + ",\"meta\":" + e.meta + "}";
      emit(callback, out, std::nan(""), true);
    });
  }
  // The counter moves on only when a manager is made and is not set back by crdt_undo_destroy, so
  // an old number does not come to mean a newer manager.
  const uint32_t number = entry->next_undo_manager++;
  entry->undo_managers.emplace(number, std::move(undo));
  return number;
}

EMSCRIPTEN_KEEPALIVE int crdt_undo_undo(uint32_t doc, uint32_t manager) {
  return step(doc, manager, false);
}

EMSCRIPTEN_KEEPALIVE int crdt_undo_redo(uint32_t doc, uint32_t manager) {
  return step(doc, manager, true);
}

EMSCRIPTEN_KEEPALIVE int crdt_undo_stop_capturing(uint32_t doc, uint32_t manager) {
  DocEntry* entry = find_doc(doc);
  // A missing document and a missing manager both end as null, so one test covers the two.
  crdt::UndoManager* m = entry == nullptr ? nullptr : find_manager(*entry, manager);
  if (m == nullptr) return 1;
  m->stop_capturing();
  return 0;
}

EMSCRIPTEN_KEEPALIVE int crdt_undo_can(uint32_t doc, uint32_t manager, int redo) {
  DocEntry* entry = find_doc(doc);
  crdt::UndoManager* m = entry == nullptr ? nullptr : find_manager(*entry, manager);
  if (m == nullptr) return -1;
  return (redo != 0 ? m->can_redo() : m->can_undo()) ? 1 : 0;
}

EMSCRIPTEN_KEEPALIVE int crdt_undo_clear(uint32_t doc, uint32_t manager, int undo_stack,
                                         int redo_stack) {
  DocEntry* entry = find_doc(doc);
  crdt::UndoManager* m = entry == nullptr ? nullptr : find_manager(*entry, manager);
  if (m == nullptr) return 1;
  // The manager clears its stacks through a transaction, so this fails when write access is not to
  // be had. Each flag picks one stack; nonzero means clear it.
  WriteScope scope(*entry);
  if (!scope.ok()) return 1;
  m->clear(scope.txn(), undo_stack != 0, redo_stack != 0);
  return 0;
}

EMSCRIPTEN_KEEPALIVE int crdt_undo_destroy(uint32_t doc, uint32_t manager) {
  DocEntry* entry = find_doc(doc);
  crdt::UndoManager* m = entry == nullptr ? nullptr : find_manager(*entry, manager);
  if (m == nullptr) return 1;
  {
    // The manager is closed within a transaction, and the block ends that scope before the manager
    // is erased. If write access fails, the manager stays registered and usable.
    WriteScope scope(*entry);
    if (!scope.ok()) return 1;
    m->close(scope.txn());
  }
  entry->undo_managers.erase(manager);
  return 0;
}

EMSCRIPTEN_KEEPALIVE int crdt_undo_meta(uint32_t doc, uint32_t manager, uint32_t step_number,
                                        uint8_t** out, size_t* out_len) {
  DocEntry* entry = find_doc(doc);
  crdt::UndoManager* m = entry == nullptr ? nullptr : find_manager(*entry, manager);
  if (m == nullptr) return 1;
  std::optional<std::string> meta = m->meta(step_number);
  if (!meta) return fail("no step " + std::to_string(step_number) + " on either stack");
  return hand_out_text(*meta, out, out_len, 0);
}

EMSCRIPTEN_KEEPALIVE int crdt_undo_set_meta(uint32_t doc, uint32_t manager, uint32_t step_number,
                                            const char* json, size_t len) {
  // Parsed only as a check; what is stored is the caller's text, byte for byte, which
  // crdt_undo_meta hands back.
  if (!parse_json_arg(json, len)) return 1;
  DocEntry* entry = find_doc(doc);
  crdt::UndoManager* m = entry == nullptr ? nullptr : find_manager(*entry, manager);
  if (m == nullptr) return 1;
  if (!m->set_meta(step_number, std::string(json, len))) {
    return fail("no step " + std::to_string(step_number) + " on either stack");
  }
  return 0;
}

}  // extern "C"
