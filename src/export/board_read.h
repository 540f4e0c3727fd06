// What a backup reads out of a board's or the index's snapshot: the snapshot applied to a
// private document, then its roots as JSON values. Map entries are taken in ascending key
// order, so two backups of the same board list its records, threads and cards alike.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "crdt/doc.h"
#include "crdt/encoding.h"
#include "src/base/result.h"
#include "src/export/export_helpers.h"

namespace pavlet {

// Why a snapshot gave no document: it did not decode, or it decoded and did not apply.
struct SnapshotError {
  enum class Step { kDecode, kApply };
  Step step = Step::kDecode;
  std::string message;  // the engine's
};

// A new document (default options) holding `update`; an empty update leaves it empty.
Result<crdt::Doc, SnapshotError> load_snapshot(crdt::ByteView update);

// A board's roots as the backup writes them.
struct BoardContents {
  // One value per entry of "objects": an object gets "id" (its key) and, for a text note whose
  // "note:" fragment has a text form, that form as "content". Other values as they are.
  std::vector<ExportJson> objects;
  // One value per entry of "connections"; objects get "id".
  std::vector<ExportJson> connections;
  // The text elements of "zOrder", in order.
  std::vector<std::string> ordered_ids;
  // For each text note whose fragment has a text form: its text runs in order, without markup.
  std::map<std::string, std::string, std::less<>> note_texts;
};

// A missing root reads as empty.
BoardContents read_board_contents(const crdt::Doc& doc);

// (key, value) of every entry of the index's "cards" map whose value is an object.
std::vector<std::pair<std::string, ExportJson>> read_index_cards(const crdt::Doc& doc);

}  // namespace pavlet
