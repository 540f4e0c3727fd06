#include "crdt/text_edit.h"

#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>

#include "crdt/internal/doc_store.h"
#include "crdt/internal/position_cache.h"
#include "crdt/utf8.h"

namespace crdt {

namespace {

const DocValue& null_value() {
  static const DocValue null;
  return null;
}

// An attribute's value in `attributes`, Null when it is absent.
const DocValue& value_of(const TextAttributes& attributes, std::string_view key) {
  auto it = attributes.find(key);
  return it == attributes.end() ? null_value() : it->second;
}

bool is_live_mark(const ItemBlock& item) {
  return !item.is_deleted() && item.content.is(ContentKind::Format);
}

// Moves the gap over what follows it and would change nothing for content carrying `wanted`:
// deleted items, and marks that set their attribute to the wanted value (applied to
// `in_force`). With `every_key`, an attribute missing from `wanted` is wanted absent; otherwise
// a mark of an attribute `wanted` does not name stops the walk.
void pass_agreeing_marks(SequenceGap& gap, TextAttributes& in_force, const TextAttributes& wanted,
                         bool every_key) {
  while (gap.right != nullptr) {
    ItemBlock* item = gap.right;
    if (!item->is_deleted()) {
      if (!item->content.is(ContentKind::Format)) return;
      const FormatAttribute& mark = item->content.format();
      auto it = wanted.find(mark.key.view());
      if (it == wanted.end() && !every_key) return;
      const DocValue& want = it == wanted.end() ? null_value() : it->second;
      if (!(want == mark.value)) return;
      apply_mark(in_force, mark);
    }
    gap.left = item;
    gap.right = item->right;
  }
}

// Whether a mark of `key` follows the gap before any content: then what comes after the gap has
// its own value of that attribute whatever lies before.
bool mark_follows(const SequenceGap& gap, std::string_view key) {
  for (const ItemBlock* item = gap.right; item != nullptr && !item->counts(); item = item->right) {
    if (is_live_mark(*item) && item->content.format().key.view() == key) return true;
  }
  return false;
}

void insert_mark(Transaction& txn, SharedType& text, SequenceGap& gap, std::string_view key,
                 const DocValue& value) {
  insert_in_gap(txn, text, gap, BlockContent::format(SharedText(key), value));
}

BlockContent string_content(std::string_view chunk) {
  if (is_valid_utf8(chunk)) return BlockContent::string(ShortText(chunk));
  return BlockContent::string(ShortText(repair_utf8(chunk)));
}

// Inserts `content` at `index` and answers the units it took.
Result<uint32_t, EditError> insert_content(Transaction& txn, SharedType& text, uint32_t index,
                                           BlockContent content,
                                           const std::optional<TextAttributes>& attributes) {
  PAVLET_TRY_ASSIGN(SequenceGap gap, gap_at(txn, text, index));
  const uint32_t units = content_length(content, txn.store().offset_kind);
  if (units == 0) return uint32_t{0};
  if (!attributes) {
    insert_in_gap(txn, text, gap, std::move(content));
    text.positions().inserted(index, units);
    return units;
  }
  TextAttributes in_force = attributes_after(text, gap.left);
  pass_agreeing_marks(gap, in_force, *attributes, true);

  // Every attribute that differs from what is in force gets a mark before the content, and one
  // after it that gives back the old value to what follows.
  std::vector<std::pair<std::string, DocValue>> restore;
  auto differ = [&](const std::string& key) {
    const DocValue& want = value_of(*attributes, key);
    const DocValue& have = value_of(in_force, key);
    if (want == have) return;
    insert_mark(txn, text, gap, key, want);
    restore.emplace_back(key, have);
  };
  for (const auto& entry : *attributes)
    differ(entry.first);
  for (const auto& entry : in_force) {
    if (attributes->count(entry.first) == 0) differ(entry.first);
  }
  insert_in_gap(txn, text, gap, std::move(content));
  for (const auto& [key, value] : restore) {
    if (!mark_follows(gap, key)) insert_mark(txn, text, gap, key, value);
  }
  text.positions().inserted(index, units);
  return units;
}

}  // namespace

TextAttributes attributes_after(const SharedType& text, const ItemBlock* item) {
  TextAttributes in_force;
  if (!text.has_formats) return in_force;
  // Walking left, the first mark of each attribute is the one in force.
  std::map<std::string_view, const DocValue*, std::less<>> seen;
  for (; item != nullptr; item = item->left) {
    if (!is_live_mark(*item)) continue;
    const FormatAttribute& mark = item->content.format();
    seen.try_emplace(mark.key.view(), &mark.value);
  }
  for (const auto& [key, value] : seen) {
    if (!value->is(DocValue::Kind::Null)) in_force.emplace(std::string(key), *value);
  }
  return in_force;
}

Status<EditError> text_insert(Transaction& txn, SharedType& text, uint32_t index,
                              std::string_view chunk,
                              const std::optional<TextAttributes>& attributes) {
  PAVLET_TRY(insert_content(txn, text, index, string_content(chunk), attributes));
  return Unit{};
}

Status<EditError> text_insert_embed(Transaction& txn, SharedType& text, uint32_t index,
                                    DocValue embed,
                                    const std::optional<TextAttributes>& attributes) {
  PAVLET_TRY(insert_content(txn, text, index, BlockContent::embed(std::move(embed)), attributes));
  return Unit{};
}

Status<EditError> text_delete(Transaction& txn, SharedType& text, uint32_t index, uint32_t len) {
  return delete_units(txn, text, index, len);
}

Status<EditError> text_format(Transaction& txn, SharedType& text, uint32_t index, uint32_t len,
                              const TextAttributes& attributes) {
  if (index > text.content_len || len > text.content_len - index) {
    return Err{out_of_range(index, len, text.content_len)};
  }
  if (len == 0 || attributes.empty()) return Unit{};
  PAVLET_TRY(check_boundary(txn, text, index + len));
  PAVLET_TRY_ASSIGN(SequenceGap gap, gap_at(txn, text, index));
  TextAttributes in_force = attributes_after(text, gap.left);
  pass_agreeing_marks(gap, in_force, attributes, false);
  for (const auto& [key, want] : attributes) {
    if (!(value_of(in_force, key) == want)) insert_mark(txn, text, gap, key, want);
  }
  // Through the range: marks of the attributes set here would override them, so they go; what
  // they said is what the text after them had, and is given back at the end.
  const OffsetKind kind = txn.store().offset_kind;
  uint32_t left = len;
  ItemBlock* item = gap.right;
  while (left > 0 && item != nullptr) {
    if (is_live_mark(*item)) {
      apply_mark(in_force, item->content.format());
      if (attributes.count(item->content.format().key.view()) != 0) {
        delete_item(txn, item, ItemSource::Local);
      }
    } else if (item->counts()) {
      uint32_t n = content_length(*item, kind);
      if (n > left) {
        cut_item_after(txn, item, left);  // checked above: between characters
        n = left;
      }
      left -= n;
    }
    gap.left = item;
    item = item->right;
  }
  gap.right = item;
  for (const auto& [key, want] : attributes) {
    const DocValue& have = value_of(in_force, key);
    if (!(have == want) && !mark_follows(gap, key)) insert_mark(txn, text, gap, key, have);
  }
  return Unit{};
}

namespace {

// Checks every step of a delta against the text as it is, so that a delta is applied whole or
// not at all: retains and deletes stay within the text and end between characters, embeds are
// plain values. Inserted content moves nothing of the text it is checked against.
Status<EditError> check_delta(Transaction& txn, SharedType& text, const std::vector<Delta>& delta) {
  uint64_t at = 0;  // in the text as it is before the delta
  for (const Delta& op : delta) {
    if (op.kind == Delta::Kind::Insert) {
      if (!op.values.empty() && (op.values.size() != 1 || !op.values.front().is_value())) {
        return Err{
            EditError{EditError::Kind::Unsupported, "a text takes one plain value per embed"}};
      }
      continue;
    }
    if (op.len > text.content_len - at) {
      return Err{out_of_range(at, op.len, text.content_len)};
    }
    at += op.len;
    PAVLET_TRY(check_boundary(txn, text, static_cast<uint32_t>(at)));
  }
  return Unit{};
}

}  // namespace

Status<EditError> text_apply_delta(Transaction& txn, SharedType& text,
                                   const std::vector<Delta>& delta) {
  PAVLET_TRY(check_delta(txn, text, delta));
  uint32_t index = 0;
  for (const Delta& op : delta) {
    switch (op.kind) {
      case Delta::Kind::Insert: {
        BlockContent content;
        if (!op.values.empty()) {
          content = BlockContent::embed(op.values.front().value());
        } else {
          content = string_content(op.text);
        }
        PAVLET_TRY_ASSIGN(const uint32_t units,
                          insert_content(txn, text, index, std::move(content), op.attributes));
        index += units;
        break;
      }
      case Delta::Kind::Retain:
        if (!op.attributes.empty()) {
          PAVLET_TRY(text_format(txn, text, index, op.len, op.attributes));
        } else if (index > text.content_len || op.len > text.content_len - index) {
          return Err{out_of_range(index, op.len, text.content_len)};
        }
        index += op.len;
        break;
      case Delta::Kind::Delete:
        PAVLET_TRY(text_delete(txn, text, index, op.len));
        break;
    }
  }
  return Unit{};
}

}  // namespace crdt
