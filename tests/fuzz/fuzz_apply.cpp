// Applies arbitrary bytes, read as one update after another, to a document: in separate
// transactions or several in one, as the first byte says. Any input gives success or an
// UpdateError, and leaves the store consistent (every writer's list starts at clock 0 and is
// contiguous, its Skip blocks are exactly its holes, neighbours point at each other, every item
// of its arena is one of its blocks or pending blocks). When every update applied, the document's
// whole state read into a fresh document gives the same state vector.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "crdt/apply_update.h"
#include "crdt/encoding.h"
#include "crdt/internal/doc_store.h"
#include "crdt/state_update.h"
#include "crdt/transaction.h"
#include "crdt/update.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void check_store(const crdt::DocStore& store) {
  const crdt::BlockStore& blocks = store.blocks;
  for (const auto& [client, list] : blocks.lists()) {
    check(!list.empty());
    crdt::Clock at = 0;
    crdt::ClockRanges skips;
    for (const crdt::BlockRef& ref : list) {
      check(ref.clock() == at && ref.len() > 0);
      at = ref.end();
      if (ref.is_skip()) crdt::insert_range(skips, ref.clock(), ref.end());
      const crdt::ItemBlock* item = ref.item();
      if (item == nullptr) continue;
      check(item->id.client == client && item->id.clock == ref.clock());
      check(item->parent.as_type() != nullptr);
      if (item->right != nullptr) check(item->right->left == item);
      if (item->left != nullptr) check(item->left->right == item);
    }
    auto holes = blocks.holes.find(client);
    if (holes == blocks.holes.end()) {
      check(skips.empty());
    } else {
      check(holes->second == skips);
    }
  }
  for (const auto& entry : blocks.holes)
    check(blocks.list(entry.first) != nullptr);
  // Every item of the arena is a block of the store or of the pending update.
  size_t items = 0;
  for (const auto& entry : blocks.lists()) {
    for (const crdt::BlockRef& ref : entry.second)
      items += ref.is_item() ? 1 : 0;
  }
  if (store.pending_update) {
    for (const auto& entry : store.pending_update->update.blocks) {
      for (const crdt::BlockRef& ref : entry.second)
        items += ref.is_item() ? 1 : 0;
    }
  }
  check(items == blocks.arena().live());
}

crdt::StateVector state_of(const crdt::Doc& doc) {
  crdt::ReadTransaction read = crdt::begin_read(doc);
  return crdt::current_state_vector(read.store().blocks);
}

// Equal clocks for every writer: a writer at clock 0 may be absent from one and listed in the
// other (a document that placed a writer's blocks only behind a hole lists it at 0).
bool same_clocks(const crdt::StateVector& a, const crdt::StateVector& b) {
  for (const auto& entry : a) {
    if (b.get(entry.first) != entry.second) return false;
  }
  for (const auto& entry : b) {
    if (a.get(entry.first) != entry.second) return false;
  }
  return true;
}

crdt::Bytes snapshot_of(const crdt::Doc& doc) {
  crdt::ReadTransaction read = crdt::begin_read(doc);
  return crdt::encode_update_since(read.store(), crdt::StateVector()).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  crdt::ByteCursor cur(data + 1, size - 1);
  std::vector<crdt::Update> updates;
  while (!cur.at_end() && updates.size() < 6) {
    auto update = crdt::decode_update_v1(cur);
    if (!update.ok()) break;
    updates.push_back(std::move(update).value());
  }
  if (updates.empty()) return 0;

  crdt::Doc doc = crdt::new_doc();
  bool all_applied = true;
  {
    // Bit k of the mode: update k shares the transaction of the one before it.
    std::optional<crdt::Transaction> txn;
    for (size_t k = 0; k < updates.size(); ++k) {
      if (!txn || (mode & (1u << k)) == 0) {
        txn.reset();
        txn.emplace(crdt::begin_transaction(doc));
      }
      auto result = crdt::apply_update(*txn, std::move(updates[k]));
      if (!result.ok()) {
        (void)crdt::update_error_message(result.error());
        all_applied = false;
      }
      check_store(txn->store());
    }
  }
  {
    crdt::ReadTransaction read = crdt::begin_read(doc);
    check_store(read.store());
  }
  if (!all_applied) return 0;

  const crdt::Bytes snapshot = snapshot_of(doc);
  auto decoded = crdt::decode_update_v1(snapshot);
  check(decoded.ok());
  crdt::Doc copy = crdt::new_doc();
  {
    crdt::Transaction txn = crdt::begin_transaction(copy);
    check(crdt::apply_update(txn, std::move(decoded).value()).ok());
  }
  check(same_clocks(state_of(copy), state_of(doc)));
  return 0;
}
