// An XML node as a plain tree, and plain trees written into a fragment or element: how the body of
// a text note is copied into another document (filing a selection into a new case file), and how
// a program that does not hold the document reads one.
//
// Tree form (plain values, JSON in the wasm interface):
//   element   {"tag": "paragraph", "attributes": {...}, "children": [node, ...]}
//   XML text  {"text": [{"insert": "run", "attributes": {...}}, {"embed": value, ...}, ...],
//              "attributes": {...}}
//   fragment  {"children": [node, ...]}
// "attributes" only where there are any; a text's runs carry their formatting marks.
#pragma once

#include <cstdint>
#include <span>

#include "crdt/internal/sequence.h"
#include "crdt/read_access.h"
#include "crdt/result.h"
#include "crdt/shared_type.h"
#include "crdt/transaction.h"
#include "crdt/value.h"

namespace crdt {

// The tree of an XML fragment, element or text. What a plain tree cannot hold (a shared type
// embedded in a text, a child that is not XML) is left out; `complete`, when given, tells
// whether anything was.
DocValue xml_tree(const ReadAccess& txn, const SharedType& node, bool* complete = nullptr);

// Writes `trees` (elements and texts) as children of the fragment or element `parent` from
// `index` on, as deep copies. A tree not of the form above refuses the whole call before
// anything is written.
Status<EditError> insert_xml_trees(Transaction& txn, SharedType& parent, uint32_t index,
                                   std::span<const DocValue> trees);

}  // namespace crdt
