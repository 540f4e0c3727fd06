// A JSON-ish text of what a document shows, walked from its roots: for every type its sequence
// (live content in order, neighbouring text runs joined) and its map (live value of every key, keys
// sorted). Two replicas that converged give the same text whatever their blocks look like. A
// stand-in for the engine's read views in tests that compare replicas.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/block.h"
#include "crdt/doc_store.h"
#include "crdt/json.h"
#include "crdt/shared_type.h"
#include "crdt/state_update.h"
#include "crdt/transaction.h"

namespace crdt::testkit {

inline std::string value_json(const DocValue& value) {
  Bytes out;
  write_json_text(out, value);
  return std::string(out.begin(), out.end());
}

inline std::string json_quoted(std::string_view text) {
  return value_json(DocValue::string(std::string(text)));
}

// A root's kind is how the local code asked for it, not replicated state: roots leave it out.
std::string dump_type(const SharedType& type, bool with_kind = true);

// The elements one item shows in a sequence (String content comes as one text run).
inline void dump_content(const ItemBlock& item, std::vector<std::string>& out) {
  const BlockContent& c = item.content;
  switch (c.kind()) {
    case ContentKind::String:
      out.push_back("\"" + std::string(c.text().view()));  // an open run, closed by the caller
      return;
    case ContentKind::Any:
      for (const DocValue& v : c.any())
        out.push_back(value_json(v));
      return;
    case ContentKind::Json:
      for (const std::string& t : c.json())
        out.push_back("json:" + json_quoted(t));
      return;
    case ContentKind::Binary:
      out.push_back("binary:" + value_json(c.binary()));
      return;
    case ContentKind::Embed:
      out.push_back("embed:" + value_json(c.embed()));
      return;
    case ContentKind::Format:
      out.push_back("format:" + json_quoted(c.format().key.view()) + "=" +
                    value_json(c.format().value));
      return;
    case ContentKind::Type:
      out.push_back(dump_type(*c.type()));
      return;
    case ContentKind::Doc:
      out.push_back("doc:" + json_quoted(c.doc().guid()));
      return;
    case ContentKind::Deleted:
      return;
  }
}

inline std::string dump_type(const SharedType& type, bool with_kind) {
  std::string out = "{";
  if (with_kind) {
    out += "\"kind\":" + std::to_string(static_cast<int>(type.kind));
    if (type.kind == TypeRef::XmlElement) out += ",\"tag\":" + json_quoted(type.tag_name.view());
  }

  std::vector<std::string> elements;
  for (const ItemBlock* i = type.first_child; i != nullptr; i = i->right) {
    if (i->is_deleted()) continue;
    std::vector<std::string> parts;
    dump_content(*i, parts);
    for (std::string& part : parts) {
      const bool run = !part.empty() && part[0] == '"' && part.back() != '"';
      if (run && !elements.empty() && elements.back()[0] == '"' && elements.back().back() != '"') {
        elements.back() += part.substr(1);
      } else {
        elements.push_back(std::move(part));
      }
    }
  }
  if (!elements.empty()) {
    out += out.size() > 1 ? ",\"seq\":[" : "\"seq\":[";
    for (size_t k = 0; k < elements.size(); ++k) {
      std::string e = elements[k];
      if (e[0] == '"' && e.back() != '"') e = "text:" + json_quoted(e.substr(1));
      out += (k ? "," : "") + e;
    }
    out += "]";
  }

  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& entry : type.entries) {
    const ItemBlock* item = entry.second;
    if (item == nullptr || item->is_deleted()) continue;
    std::vector<std::string> parts;
    dump_content(*item, parts);
    std::string value = parts.empty() ? "null" : parts.back();
    if (value[0] == '"' && value.back() != '"') value = "text:" + json_quoted(value.substr(1));
    entries.emplace_back(std::string(entry.first.view()), std::move(value));
  }
  std::sort(entries.begin(), entries.end());
  if (!entries.empty()) {
    out += out.size() > 1 ? ",\"map\":{" : "\"map\":{";
    for (size_t k = 0; k < entries.size(); ++k)
      out += (k ? "," : "") + json_quoted(entries[k].first) + ":" + entries[k].second;
    out += "}";
  }
  return out + "}";
}

// Every root by name, names sorted; roots that show nothing are left out, so a root that one
// replica made for content that later went away does not count.
inline std::string dump_doc(const DocStore& store) {
  std::vector<std::pair<std::string, std::string>> roots;
  for (const auto& entry : store.roots) {
    std::string shown = dump_type(*entry.second, false);
    if (shown == "{}") continue;
    roots.emplace_back(std::string(entry.first.view()), std::move(shown));
  }
  std::sort(roots.begin(), roots.end());
  std::string out = "{";
  for (size_t k = 0; k < roots.size(); ++k)
    out += (k ? "," : "") + json_quoted(roots[k].first) + ":" + roots[k].second;
  return out + "}";
}

inline std::string dump_doc(const Doc& doc) {
  ReadTransaction read = begin_read(doc);
  return dump_doc(read.store());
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
  return encode_update_since(read.store(), StateVector());
}

}  // namespace crdt::testkit
