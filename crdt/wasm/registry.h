// The documents the C interface (crdt/wasm/editing.h) hands out by number, their shared types by
// handle, and the transactions calls run in.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "crdt/read_access.h"
#include "crdt/shared_value.h"
#include "crdt/transaction.h"
#include "crdt/undo_manager.h"
#include "crdt/value.h"

namespace crdt_wasm {

// What a type handle names: a root by its name, or a nested type by the item that holds it.
struct TypeKey {
  bool is_root = true;
  std::string name;
  crdt::ID owner;
};

struct DocEntry {
  explicit DocEntry(crdt::Doc doc) : doc(std::move(doc)) {}

  crdt::Doc doc;
  // The transaction of an open crdt_transact_begin bracket, and how deep brackets are nested.
  std::optional<crdt::Transaction> txn;
  int depth = 0;
  // The transaction whose commit is running (its observers may call back to read).
  const crdt::Transaction* committing = nullptr;
  // Handles are never reused: a handle of a type that was collected stays unknown for good.
  std::unordered_map<uint32_t, TypeKey> types;
  uint32_t next_type = 1;
  // How many nested handles were left by the last look for those of collected types.
  size_t nested_after_sweep = 0;
  std::map<std::string, uint32_t, std::less<>> root_handles;
  std::unordered_map<crdt::ID, uint32_t> nested_handles;
  std::unordered_map<uint32_t, crdt::Subscription> subscriptions;
  uint32_t next_subscription = 1;
  // Declared last, so that they go first: each lets go of what its steps keep in the document.
  struct Undo {
    std::unique_ptr<crdt::UndoManager> manager;
    crdt::Subscription events;
  };
  std::unordered_map<uint32_t, Undo> undo_managers;
  uint32_t next_undo_manager = 1;
};

// Hands `data` to the wrapper's callback (Module.crdtEmit); NaN origin: none.
void emit(uint32_t callback, std::string_view data, double origin, bool local);
// Now, in milliseconds, from the wrapper's time source `clock_callback` (Module.crdtNow).
uint64_t now_ms(uint32_t clock_callback);

// Sets the text crdt_error_message answers.
void set_error(std::string message);
// set_error, answering 1 (or 0 for functions that answer a handle).
int fail(std::string message);
uint32_t fail_handle(std::string message);

// The document of that number, or null (with the error set).
DocEntry* find_doc(uint32_t doc);

// An origin number as the transaction keeps it (8 bytes), and back; NaN is none.
std::optional<crdt::ByteView> origin_bytes(const double& origin);
double origin_number(const crdt::Transaction& txn);

// Runs the commit of `txn` with the document's observers able to read through it.
void finish(DocEntry& entry, crdt::Transaction& txn);

// Write access for one call: the open transaction, or one of its own, committed when the scope
// ends. Refused (ok() false, error set) while the document's observers run.
class WriteScope {
 public:
  explicit WriteScope(DocEntry& entry, double origin = std::nan(""));
  WriteScope(const WriteScope&) = delete;
  WriteScope& operator=(const WriteScope&) = delete;
  ~WriteScope();

  bool ok() const { return txn_ != nullptr; }
  crdt::Transaction& txn() { return *txn_; }

 private:
  DocEntry& entry_;
  std::optional<crdt::Transaction> own_;
  crdt::Transaction* txn_ = nullptr;
};

// Read access for one call: the committing or open transaction, or a read lock of its own.
class ReadScope {
 public:
  explicit ReadScope(DocEntry& entry);
  const crdt::ReadAccess& access() const { return *access_; }

 private:
  std::optional<crdt::ReadTransaction> own_;
  std::optional<crdt::ReadAccess> access_;
};

// The type a handle names, or null (with the error set) when the handle is unknown or the type
// is gone.
crdt::SharedType* resolve(DocEntry& entry, const crdt::DocStore& store, uint32_t handle);
// The handle of a type of the document (made on first use). Now and then, as handles are made,
// those of nested types that were collected meanwhile are dropped, so that the table holds
// about as many handles as there are live types that were asked for.
uint32_t handle_of(DocEntry& entry, const crdt::SharedType& type);
uint32_t root_handle(DocEntry& entry, std::string_view name);

// Compact JSON of a plain value, appended.
void append_json(std::string& out, const crdt::DocValue& value);
void append_json_string(std::string& out, std::string_view text);
// A value's descriptor (crdt/wasm/editing.h), appended.
void append_descriptor(std::string& out, DocEntry& entry, const crdt::SharedValue& value);
const char* type_name(crdt::TypeRef kind);

// Parses a JSON argument; none (with the error set) when it is not JSON.
std::optional<crdt::DocValue> parse_json_arg(const char* json, size_t len);

}  // namespace crdt_wasm
