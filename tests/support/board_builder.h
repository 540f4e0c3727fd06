// Board and index documents as the web client writes them, built in a private document with the
// engine's editing API: records and threads as shared maps under "objects" and "connections",
// record ids in "zOrder", text-note bodies as "note:" fragments, index cards under "cards"; and
// entries of other shapes that a reader must survive.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/array_edit.h"
#include "crdt/doc.h"
#include "crdt/map_edit.h"
#include "crdt/state_update.h"
#include "crdt/text_edit.h"
#include "crdt/transaction.h"
#include "crdt/value.h"
#include "crdt/xml_edit.h"

namespace pavlet::testing {

// The keys of one record, thread or card, in writing order.
using Fields = std::vector<std::pair<std::string, crdt::DocValue>>;

class BoardBuilder {
 public:
  // A document with a random writer id.
  BoardBuilder() : doc_(crdt::new_doc()) {}
  // A document whose writes all carry `client`, so that its updates are the same in every run.
  explicit BoardBuilder(crdt::ClientID client) {
    crdt::DocOptions options;
    options.client_id = client;
    options.guid = "board";
    doc_ = crdt::doc_with_options(std::move(options));
  }

  // A record under "objects", its id appended to "zOrder".
  BoardBuilder& record(std::string_view id, const Fields& fields) {
    crdt::Transaction txn = crdt::begin_transaction(doc_);
    shared_map(txn, "objects", id, fields);
    auto* order = crdt::root_for_name(txn.store(), "zOrder", crdt::TypeRef::Array);
    EXPECT_TRUE(crdt::array_push(txn, *order, {crdt::DocValue::string(std::string(id))}).ok());
    return *this;
  }
  BoardBuilder& thread(std::string_view id, const Fields& fields) {
    crdt::Transaction txn = crdt::begin_transaction(doc_);
    shared_map(txn, "connections", id, fields);
    return *this;
  }
  // A card of the index of people under "cards".
  BoardBuilder& card(std::string_view id, const Fields& fields) {
    crdt::Transaction txn = crdt::begin_transaction(doc_);
    shared_map(txn, "cards", id, fields);
    return *this;
  }
  // A plain value under `id` of the root map `root` ("objects" or "connections").
  BoardBuilder& plain(std::string_view root, std::string_view id, crdt::DocValue value) {
    crdt::Transaction txn = crdt::begin_transaction(doc_);
    auto* map = crdt::root_for_name(txn.store(), root, crdt::TypeRef::Map);
    crdt::map_set(txn, *map, id, std::move(value));
    return *this;
  }
  // A shared array holding `items` under `id` of the root map `root`.
  BoardBuilder& array(std::string_view root, std::string_view id,
                      std::vector<crdt::DocValue> items) {
    crdt::Transaction txn = crdt::begin_transaction(doc_);
    auto* map = crdt::root_for_name(txn.store(), root, crdt::TypeRef::Map);
    auto* array = crdt::map_set_type(txn, *map, id, crdt::TypeRef::Array);
    EXPECT_TRUE(crdt::array_push(txn, *array, std::move(items)).ok());
    return *this;
  }
  // Appends `ids` to "zOrder" (also ids already there, or of no record).
  BoardBuilder& order(std::vector<std::string> ids) {
    crdt::Transaction txn = crdt::begin_transaction(doc_);
    auto* order = crdt::root_for_name(txn.store(), "zOrder", crdt::TypeRef::Array);
    std::vector<crdt::DocValue> items;
    for (std::string& id : ids)
      items.push_back(crdt::DocValue::string(std::move(id)));
    EXPECT_TRUE(crdt::array_push(txn, *order, std::move(items)).ok());
    return *this;
  }
  // The rich-text body of text note `id`: one paragraph per text, each one run.
  BoardBuilder& note_paragraphs(std::string_view id, std::vector<std::string_view> paragraphs) {
    return edit([&](crdt::Transaction& txn) {
      auto* fragment =
          crdt::root_for_name(txn.store(), "note:" + std::string(id), crdt::TypeRef::XmlFragment);
      for (std::size_t i = 0; i < paragraphs.size(); ++i) {
        auto paragraph =
            crdt::xml_insert_element(txn, *fragment, static_cast<uint32_t>(i), "paragraph");
        ASSERT_TRUE(paragraph.ok());
        auto run = crdt::xml_insert_text(txn, **paragraph, 0);
        ASSERT_TRUE(run.ok());
        ASSERT_TRUE(crdt::text_insert(txn, **run, 0, paragraphs[i]).ok());
      }
    });
  }
  BoardBuilder& note(std::string_view id, std::string_view text) {
    return note_paragraphs(id, {text});
  }
  // Any other edit, in one transaction.
  BoardBuilder& edit(const std::function<void(crdt::Transaction&)>& change) {
    crdt::Transaction txn = crdt::begin_transaction(doc_);
    change(txn);
    return *this;
  }
  // The whole document as one v1 update.
  crdt::Bytes state() const {
    crdt::ReadTransaction txn = crdt::begin_read(doc_);
    return crdt::encode_update_since(txn.store(), crdt::StateVector{}).value();
  }

 private:
  // A shared map holding `fields` under `id` of the root map `root`.
  static void shared_map(crdt::Transaction& txn, std::string_view root, std::string_view id,
                         const Fields& fields) {
    auto* map = crdt::root_for_name(txn.store(), root, crdt::TypeRef::Map);
    auto* entry = crdt::map_set_type(txn, *map, id, crdt::TypeRef::Map);
    for (const auto& [key, value] : fields)
      crdt::map_set(txn, *entry, key, value);
  }

  crdt::Doc doc_;
};

}  // namespace pavlet::testing
