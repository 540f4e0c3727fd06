// What a document shows, through the engine's own read views, for tests that compare replicas:
// each named root read in the view the test gives it. Plain views compare as DocValues (map
// entries in any order), so two replicas that converged compare equal however their blocks and
// maps are laid out. Also the document-level facts those tests check: state vector, pending
// content, the arena's accounting, the whole state as an update.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/delta.h"
#include "crdt/internal/doc_store.h"
#include "crdt/json.h"
#include "crdt/read_view.h"
#include "crdt/state_update.h"
#include "crdt/transaction.h"

namespace crdt::testkit {

inline DocValue str(std::string_view s) {
  return DocValue::string(std::string(s));
}
inline DocValue num(double x) {
  return DocValue::number(x);
}

enum class View : uint8_t {
  Text,      // text_to_string
  RichText,  // text_to_delta: [{"insert": ..., "attributes": {...}}, ...]
  Array,     // array_to_json
  Map,       // map_to_json
  Xml,       // xml_fragment_to_string
};

// The chunks of a text as plain values: text runs as Strings, embeds as they are, embedded types
// by their plain view, each with its attributes when it has any.
inline DocValue delta_value(const ReadAccess& txn, const std::vector<TextChunk>& chunks) {
  std::vector<DocValue> out;
  for (const TextChunk& chunk : chunks) {
    std::vector<std::pair<std::string, DocValue>> op;
    op.emplace_back("insert", value_to_json(txn, chunk.insert));
    if (!chunk.attributes.empty()) {
      std::vector<std::pair<std::string, DocValue>> attributes(chunk.attributes.begin(),
                                                               chunk.attributes.end());
      op.emplace_back("attributes", DocValue::map(std::move(attributes)));
    }
    out.push_back(DocValue::map(std::move(op)));
  }
  return DocValue::array(std::move(out));
}

inline DocValue view_of_type(const ReadAccess& txn, const SharedType* type, View view) {
  switch (view) {
    case View::Text:
      return DocValue::string(type == nullptr ? std::string() : text_to_string(txn, *type));
    case View::RichText:
      return type == nullptr ? DocValue::array({}) : delta_value(txn, text_to_delta(txn, *type));
    case View::Array:
      return type == nullptr ? DocValue::array({}) : array_to_json(txn, *type);
    case View::Map:
      return type == nullptr ? DocValue::map({}) : map_to_json(txn, *type);
    case View::Xml:
      return DocValue::string(type == nullptr ? std::string() : xml_fragment_to_string(txn, *type));
  }
  return DocValue();
}

// A Map from each root name to its view; a root the document never had shows as empty.
inline DocValue view_of(const ReadAccess& txn,
                        const std::vector<std::pair<std::string, View>>& roots) {
  std::vector<std::pair<std::string, DocValue>> out;
  for (const auto& [name, view] : roots)
    out.emplace_back(name, view_of_type(txn, get_root(txn, name), view));
  return DocValue::map(std::move(out));
}

inline DocValue view_of(const Doc& doc, const std::vector<std::pair<std::string, View>>& roots) {
  ReadTransaction read = begin_read(doc);
  return view_of(read, roots);
}

// Compact JSON of a value, for messages.
inline std::string json_of(const DocValue& value) {
  Bytes out;
  write_json_text(out, value);
  return std::string(out.begin(), out.end());
}

inline StateVector state_of(const Doc& doc) {
  ReadTransaction read = begin_read(doc);
  return current_state_vector(read.store().blocks);
}

inline bool has_pending(const Doc& doc) {
  ReadTransaction read = begin_read(doc);
  return read.store().pending_update.has_value() || read.store().pending_delete_set.has_value();
}

// Every item the document's arena holds is one of its blocks or of its pending update: nothing
// leaked into it, nothing was destroyed through another arena.
inline bool items_accounted(const Doc& doc) {
  ReadTransaction read = begin_read(doc);
  const DocStore& store = read.store();
  size_t items = 0;
  for (const auto& entry : store.blocks.lists()) {
    for (const BlockRef& ref : entry.second)
      items += ref.is_item() ? 1 : 0;
  }
  if (store.pending_update) {
    for (const auto& entry : store.pending_update->update.blocks) {
      for (const BlockRef& ref : entry.second)
        items += ref.is_item() ? 1 : 0;
    }
  }
  return items == store.blocks.arena().live();
}

inline Bytes snapshot_of(const Doc& doc) {
  ReadTransaction read = begin_read(doc);
  return encode_update_since(read.store(), StateVector()).value();
}

}  // namespace crdt::testkit

namespace crdt {
// How failing expectations show a value.
inline void PrintTo(const DocValue& value, std::ostream* os) {
  *os << testkit::json_of(value);
}
}  // namespace crdt
