// Puts items of any writer into a document's store the way a local edit appending at the end would,
// for tests of the store operations that need several writers in one store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crdt/internal/block.h"
#include "crdt/internal/block_store.h"
#include "crdt/internal/doc_store.h"
#include "crdt/shared_type.h"
#include "crdt/transaction.h"
#include "crdt/utf8.h"

namespace crdt::testkit {

// A new item of `client` at the end of its writer's list. Sequence content goes after the last
// item of `parent`'s sequence; with a key it becomes the key's value, and the previous value is
// deleted. Lengths, insert set and changed types are kept as integration keeps them.
inline ItemBlock* append_item(Transaction& txn, SharedType* parent, ClientID client,
                              BlockContent content, uint32_t len,
                              std::optional<std::string_view> key = std::nullopt) {
  DocStore& store = txn.store();
  const BlockList* list = store.blocks.list(client);
  const Clock clock = list == nullptr ? 0 : list->end_clock();
  ItemBlock* left = nullptr;
  if (key) {
    left = parent->entry(*key);
  } else {
    for (ItemBlock* i = parent->first_child; i != nullptr; i = i->right)
      left = i;
  }
  SharedText sub = key ? SharedText(*key) : SharedText();
  OptionalId origin = left ? OptionalId(left->last_id()) : OptionalId();
  const bool is_type = content.is(ContentKind::Type);
  ItemBlock* item = store.blocks.arena().create(ID{client, clock}, len, origin, OptionalId(),
                                                ItemParent::type(parent), sub, std::move(content));
  if (is_type) item->content.type()->owner = item;
  item->left = left;
  if (left != nullptr) {
    left->right = item;
  } else if (!key) {
    parent->first_child = item;
  }
  if (key) parent->set_map_entry(sub, item);
  if (!key && item->counts()) {
    parent->clock_len += len;
    parent->content_len += content_length(*item, store.offset_kind);
  }
  add_range(txn.insert_set, client, clock, clock + len);
  put_block(store.blocks, client, BlockRef::item(item));
  record_changed_type(txn, parent, sub);
  if (key && left != nullptr) delete_item(txn, left);
  return item;
}

inline ItemBlock* append_text(Transaction& txn, SharedType* parent, ClientID client,
                              std::string_view text) {
  return append_item(txn, parent, client, BlockContent::string(ShortText(text)),
                     static_cast<uint32_t>(utf16_length(text)));
}

inline ItemBlock* append_values(Transaction& txn, SharedType* parent, ClientID client,
                                std::vector<DocValue> values,
                                std::optional<std::string_view> key = std::nullopt) {
  auto len = static_cast<uint32_t>(values.size());
  return append_item(txn, parent, client, BlockContent::any(std::move(values)), len, key);
}

// A nested type of `kind` appended to `parent` (as a value of `key`, or in its sequence).
inline SharedType* append_type(Transaction& txn, SharedType* parent, ClientID client, TypeRef kind,
                               std::optional<std::string_view> key = std::nullopt) {
  ItemBlock* item = append_item(txn, parent, client,
                                BlockContent::type(std::make_unique<SharedType>(kind)), 1, key);
  return item->content.type();
}

// An XML element with `tag` (none: an element without a tag, which no writer makes).
inline SharedType* append_xml_element(Transaction& txn, SharedType* parent, ClientID client,
                                      std::optional<std::string_view> tag,
                                      std::optional<std::string_view> key = std::nullopt) {
  auto type =
      std::make_unique<SharedType>(TypeRef::XmlElement, tag ? SharedText(*tag) : SharedText());
  ItemBlock* item = append_item(txn, parent, client, BlockContent::type(std::move(type)), 1, key);
  return item->content.type();
}

inline ItemBlock* append_embed(Transaction& txn, SharedType* parent, ClientID client,
                               DocValue value) {
  return append_item(txn, parent, client, BlockContent::embed(std::move(value)), 1);
}

// A formatting mark: `value` holds for what follows it, until a mark of the same key with Null.
inline ItemBlock* append_format(Transaction& txn, SharedType* parent, ClientID client,
                                std::string_view key, DocValue value) {
  return append_item(txn, parent, client, BlockContent::format(SharedText(key), std::move(value)),
                     1);
}

inline ItemBlock* append_json(Transaction& txn, SharedType* parent, ClientID client,
                              std::vector<std::string> texts,
                              std::optional<std::string_view> key = std::nullopt) {
  auto len = static_cast<uint32_t>(texts.size());
  return append_item(txn, parent, client, BlockContent::json(std::move(texts)), len, key);
}

inline ItemBlock* append_binary(Transaction& txn, SharedType* parent, ClientID client, Bytes bytes,
                                std::optional<std::string_view> key = std::nullopt) {
  return append_item(txn, parent, client, BlockContent::binary(std::move(bytes)), 1, key);
}

// A subdocument with `options` (its guid and client id among them).
inline ItemBlock* append_subdoc(Transaction& txn, SharedType* parent, ClientID client,
                                DocOptions options,
                                std::optional<std::string_view> key = std::nullopt) {
  ItemBlock* item = append_item(txn, parent, client,
                                BlockContent::doc(doc_with_options(std::move(options))), 1, key);
  item->content.doc().store_unlocked().holder = item;
  return item;
}

// Every text of the sequence's live String items, in order.
inline std::string live_text(const SharedType* type) {
  std::string out;
  for (const ItemBlock* i = type->first_child; i != nullptr; i = i->right) {
    if (!i->is_deleted() && i->content.is(ContentKind::String)) out += i->content.text().view();
  }
  return out;
}

}  // namespace crdt::testkit
