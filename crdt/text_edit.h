// A shared text (or the text of an XML text node) as this replica edits it: runs of text and
// embeds inserted with or without formatting attributes, ranges deleted, ranges formatted, and
// deltas applied. Indices and lengths count the document's offset unit (UTF-8 bytes or UTF-16
// code units); an index inside a character is refused.
//
// Formatting lives in the sequence as marks: a mark sets one attribute for everything after it
// until the next mark of the same name (a Null value ends it). Text inserted without attributes
// carries whatever is in force where it lands; text inserted with attributes carries exactly
// those, and marks are placed before and after it so that its neighbours keep theirs.
//
//   SharedType* body = root_for_name(txn.store(), "body", TypeRef::Text);
//   PAVLET_TRY(text_insert(txn, *body, 0, "Hello"));
//   PAVLET_TRY(text_format(txn, *body, 0, 5, {{"bold", DocValue::boolean(true)}}));
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "crdt/delta.h"
#include "crdt/internal/sequence.h"
#include "crdt/result.h"
#include "crdt/shared_type.h"
#include "crdt/transaction.h"
#include "crdt/value.h"

namespace crdt {

// Inserts `text` (UTF-8; ill-formed bytes become U+FFFD) at `index`. Without attributes it takes
// the formatting in force there; with attributes (an empty map included) exactly those.
Status<EditError> text_insert(Transaction& txn, SharedType& text, uint32_t index,
                              std::string_view chunk,
                              const std::optional<TextAttributes>& attributes = std::nullopt);

// Inserts an embedded value (one unit) at `index`, with attributes as text_insert.
Status<EditError> text_insert_embed(Transaction& txn, SharedType& text, uint32_t index,
                                    DocValue embed,
                                    const std::optional<TextAttributes>& attributes = std::nullopt);

// Deletes `len` units from `index` on. Formatting marks inside the range stay.
Status<EditError> text_delete(Transaction& txn, SharedType& text, uint32_t index, uint32_t len);

// Sets the attributes given on the `len` units from `index` on; a Null value removes that
// attribute. Attributes not named keep what they were.
Status<EditError> text_format(Transaction& txn, SharedType& text, uint32_t index, uint32_t len,
                              const TextAttributes& attributes);

// Applies a delta from the start of the text: Retain moves on (formatting its units when it
// carries attributes), Delete deletes, Insert inserts text (or the embed in `values`) with
// exactly the attributes it carries. A delta with a step that cannot be applied (beyond the
// text, inside a character, an embed that is not one plain value) is refused whole and changes
// nothing.
Status<EditError> text_apply_delta(Transaction& txn, SharedType& text,
                                   const std::vector<Delta>& delta);

// The attributes in force right after `item` (null: at the start) of `text`'s sequence.
TextAttributes attributes_after(const SharedType& text, const ItemBlock* item);

}  // namespace crdt
