/*
 * Applies a snapshot's bytes to a new document, then turns its root maps and arrays into JSON
 * values. load_snapshot comes first; both readers then open one read transaction on the document
 * it gave and list map roots through root_entries, which fixes the order by sorting.
 * read_board_contents also joins roots: a text note's record sits in "objects", while its text
 * sits in a root of its own named "note:" plus the record's key.
 */
#include "src/export/board_read.h"

#include <algorithm>
#include <optional>

#include "crdt/apply_update.h"
#include "crdt/cursor.h"
#include "crdt/read_view.h"
#include "crdt/transaction.h"
#include "crdt/update.h"
#include "crdt/xml_edit.h"

namespace pavlet {
namespace {

using Entries = std::vector<std::pair<std::string, ExportJson>>;

// Every live entry of the root map `name` as JSON, sorted by key; none when there is no root.
Entries root_entries(const crdt::ReadTransaction& txn, std::string_view name) {
  Entries entries;
  crdt::SharedType* root = crdt::get_root(txn, name);
  if (root == nullptr) return entries;
  crdt::MapCursor cursor(*root);
  while (auto entry = crdt::map_entries_next(cursor, txn)) {
    entries.emplace_back(std::string(entry->key),
                         to_json_value(crdt::value_to_json(txn, entry->value)));
  }
  // The cursor's own order is not relied on. Keys are unique within a map, so comparing keys alone
  // settles the order and the sort need not be stable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return entries;
}

// The text runs of a fragment, in document order, through elements of any depth (walked with a
// stack: a peer can nest elements very deep). Tags, attributes and embeds give nothing.
std::string text_runs(const crdt::ReadTransaction& txn, const crdt::SharedType& fragment) {
  // One element being walked: its children, fetched once, and the index of the next one to visit.
  struct Level {
    std::vector<crdt::SharedValue> children;
    std::size_t next = 0;
  };
  std::string text;
  std::vector<Level> stack;
  stack.push_back(Level{crdt::xml_children(txn, fragment)});
  while (!stack.empty()) {
    if (stack.back().next == stack.back().children.size()) {
      stack.pop_back();
      continue;
    }
    // The child is copied out and the index advanced before anything is pushed: push_back may move
    // the levels, and a reference into stack.back() would then dangle.
    const crdt::SharedValue child = stack.back().children[stack.back().next++];
    switch (child.kind()) {
      case crdt::SharedValue::Kind::XmlText:
        for (const crdt::TextChunk& chunk : crdt::text_to_delta(txn, *child.type())) {
          if (chunk.kind == crdt::TextChunk::Kind::Text && chunk.insert.is_value() &&
              chunk.insert.value().is(crdt::DocValue::Kind::String)) {
            // Runs are joined with nothing between them, so two paragraphs "a" and "b" give "ab".
            text += chunk.insert.value().as_string();
          }
        }
        break;
      case crdt::SharedValue::Kind::XmlElement:
      case crdt::SharedValue::Kind::XmlFragment:
        stack.push_back(Level{crdt::xml_children(txn, *child.type())});
        break;
      default:
        break;
    }
  }
  return text;
}

bool is_text_note(const ExportJson& record) {
  auto type = record.find("type");
  return type != record.end() && type->is_string() && type->get_ref<const std::string&>() == "text";
}

}  // namespace

Result<crdt::Doc, SnapshotError> load_snapshot(crdt::ByteView update) {
  crdt::Doc doc = crdt::doc_with_options(crdt::default_doc_options());
  if (update.empty()) return doc;
  auto decoded = crdt::decode_update_v1(update);
  if (!decoded.ok()) {
    // The step is kept beside the engine's text because export_index words a decode failure and an
    // apply failure differently.
    return Err{
        SnapshotError{SnapshotError::Step::kDecode, crdt::read_error_message(decoded.error())}};
  }
  crdt::Transaction txn = crdt::begin_transaction(doc);
  auto applied = crdt::apply_update(txn, std::move(decoded).value());
  if (!applied.ok()) {
    return Err{
        SnapshotError{SnapshotError::Step::kApply, crdt::update_error_message(applied.error())}};
  }
  return doc;
}

BoardContents read_board_contents(const crdt::Doc& doc) {
  BoardContents board;
  crdt::ReadTransaction txn = crdt::begin_read(doc);
  for (auto& [key, value] : root_entries(txn, "objects")) {
    if (value.is_object()) {
      // The map key wins over an "id" stored in the record itself.
      value["id"] = key;
      if (is_text_note(value)) {
        if (crdt::SharedType* note = crdt::get_root(txn, "note:" + key)) {
          std::string form = crdt::xml_fragment_to_string(txn, *note);
          // With an empty form the record keeps the "content" it came with and note_texts gets no
          // entry, so a key in note_texts means that "content" was written here.
          if (!form.empty()) {
            board.note_texts.emplace(key, text_runs(txn, *note));
            value["content"] = std::move(form);
          }
        }
      }
    }
    board.objects.push_back(std::move(value));
  }
  for (auto& [key, value] : root_entries(txn, "connections")) {
    if (value.is_object()) value["id"] = key;
    board.connections.push_back(std::move(value));
  }
  if (crdt::SharedType* order = crdt::get_root(txn, "zOrder")) {
    crdt::ArrayCursor cursor(*order);
    while (auto element = crdt::array_next(cursor, txn)) {
      // Other elements are dropped. The ids are not matched against "objects", and repeated ones
      // stay.
      if (element->is_value() && element->value().is(crdt::DocValue::Kind::String)) {
        board.ordered_ids.emplace_back(element->value().as_string());
      }
    }
  }
  return board;
}

std::vector<std::pair<std::string, ExportJson>> read_index_cards(const crdt::Doc& doc) {
  crdt::ReadTransaction txn = crdt::begin_read(doc);
  Entries cards = root_entries(txn, "cards");
  // erase_if keeps the order of what remains, so the cards stay sorted by key.
  std::erase_if(cards, [](const auto& card) { return !card.second.is_object(); });
  return cards;
}

}  // namespace pavlet
