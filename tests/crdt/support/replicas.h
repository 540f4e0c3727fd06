// Replicas for tests of local editing: documents with a chosen writer identity and offset unit,
// kept in step by exchanging what the other lacks.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "crdt/apply_update.h"
#include "crdt/internal/doc_store.h"
#include "crdt/state_update.h"
#include "crdt/transaction.h"
#include "crdt/update.h"

namespace crdt::testkit {

// Every update a document commits, in order.
struct UpdateRecorder {
  explicit UpdateRecorder(const Doc& doc)
      : sub(std::move(observe_update_v1(doc, [this](const Transaction&, ByteView u) {
                        updates.emplace_back(u.begin(), u.end());
                      }).value())) {}
  std::vector<Bytes> updates;
  Subscription sub;
};

inline Doc replica(ClientID client, OffsetKind unit = OffsetKind::Bytes) {
  DocOptions options = default_doc_options();
  options.client_id = client;
  options.offset_kind = unit;
  return doc_with_options(options);
}

inline void apply_bytes(const Doc& doc, ByteView bytes) {
  auto update = decode_update_v1(bytes);
  ASSERT_TRUE(update.ok()) << read_error_message(update.error());
  Transaction txn = begin_transaction(doc);
  auto result = apply_update(txn, std::move(update).value());
  ASSERT_TRUE(result.ok()) << update_error_message(result.error());
}

// What `to` lacks of `from`.
inline Bytes missing_from(const Doc& from, const Doc& to) {
  StateVector state;
  {
    ReadTransaction read = begin_read(to);
    state = current_state_vector(read.store().blocks);
  }
  ReadTransaction read = begin_read(from);
  return encode_update_since(read.store(), state).value();
}

// Both get what the other has.
inline void sync(const Doc& a, const Doc& b) {
  const Bytes to_b = missing_from(a, b);
  const Bytes to_a = missing_from(b, a);
  apply_bytes(b, to_b);
  apply_bytes(a, to_a);
}

}  // namespace crdt::testkit
