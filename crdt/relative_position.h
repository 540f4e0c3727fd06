// Relative positions: a place in a sequence (the units of a text or XML text, the children of an
// XML fragment or element, the elements of an array) that stays between the same content while
// others edit around it. An editor keeps its selection, and its carets in the presence states,
// this way.
//
// A place is anchored to one unit: with assoc >= 0 the unit right after it, with assoc < 0 the
// unit right before it. Where there is no such unit the place is the sequence's end (assoc >= 0)
// or start (assoc < 0). Resolving gives the place's index now: before (or after) the anchor
// wherever it went; where it stood when it was deleted; and, when an undo brought the anchor
// back as a copy, next to the copy.
//
// JSON form (the text the wasm interface and the web client pass around):
//   {"type": {"root": "note:r1"} | {"client": c, "clock": k},
//    "anchor": {"client": c, "clock": k} | null,
//    "assoc": n}
// "type" names the sequence: a root by name, or a nested type by the ID of the item holding it;
// "anchor" the unit (null for start or end); "assoc" an integer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/ids.h"
#include "crdt/read_access.h"
#include "crdt/shared_type.h"
#include "crdt/value.h"

namespace crdt {

struct RelativePosition {
  // A root by name, or else the nested type held by the item `holder`.
  bool is_root = true;
  std::string root;
  ID holder;
  std::optional<ID> anchor;
  int32_t assoc = 0;

  friend bool operator==(const RelativePosition&, const RelativePosition&) = default;
};

struct AbsolutePosition {
  const SharedType* type = nullptr;
  uint32_t index = 0;
};

// The place `index` units (the document's offset unit for texts, children or elements
// otherwise) into `type`; none when the index lies beyond the end or inside a character.
std::optional<RelativePosition> relative_position(const ReadAccess& txn, const SharedType& type,
                                                  uint32_t index, int32_t assoc);

// Where the place is now; none when its type is gone or its anchor unknown.
std::optional<AbsolutePosition> resolve_position(const ReadAccess& txn,
                                                 const RelativePosition& position);

DocValue relative_position_value(const RelativePosition& position);
std::string relative_position_json(const RelativePosition& position);
// None when the value (or text) is not the JSON form above.
std::optional<RelativePosition> relative_position_from(const DocValue& value);
std::optional<RelativePosition> parse_relative_position(std::string_view json);

}  // namespace crdt
