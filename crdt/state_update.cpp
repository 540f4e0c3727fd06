/*
 * Gathers what a peer lacks into one buffer: blocks beyond its state vector, then a delete set
 * computed afresh by scanning every block list. With nothing pending, that buffer is the answer.
 * Otherwise it becomes the first of up to three encoded parts, which are decoded again and merged
 * into a single update.
 */
#include "crdt/state_update.h"

#include <utility>
#include <vector>

#include "crdt/internal/doc_store.h"
#include "crdt/merge_updates.h"
#include "crdt/update.h"

namespace crdt {

DeleteSet store_delete_set(const BlockStore& blocks) {
  DeleteSet deleted;
  for (const auto& entry : blocks.lists()) {
    ClockRanges ranges;
    for (const BlockRef& ref : entry.second) {
      const ItemBlock* item = ref.item();
      if (ref.is_gc() || (item != nullptr && item->is_deleted())) {
        insert_range(ranges, ref.clock(), ref.end());
      }
    }
    // A client with nothing deleted gets no entry, rather than an empty one.
    if (!ranges.empty()) deleted.emplace(entry.first, std::move(ranges));
  }
  return deleted;
}

ReadResult<Bytes> encode_update_since(const DocStore& store, const StateVector& remote) {
  Bytes out;
  out.reserve(1024);
  write_missing_blocks(out, store.blocks, remote);
  write_delete_set(out, store_delete_set(store.blocks));
  if (!store.pending_update && !store.pending_delete_set) return out;

  // What waits goes along whole: written, read back and merged with the rest.
  std::vector<Bytes> parts;
  parts.push_back(std::move(out));
  if (store.pending_update) parts.push_back(encode_update_v1(store.pending_update->update));
  if (store.pending_delete_set) {
    // Deletions are wrapped in an update without blocks of its own, so they pass through the same
    // encode, decode and merge path.
    Update deletions;
    deletions.delete_set = *store.pending_delete_set;
    parts.push_back(encode_update_v1(deletions));
  }
  std::vector<Update> updates;
  updates.reserve(parts.size());
  for (const Bytes& part : parts) {
    auto update = decode_update_v1(part);
    if (!update.ok()) return Err{std::move(update).error()};
    updates.push_back(std::move(update).value());
  }
  return encode_update_v1(merge_updates(std::move(updates)));
}

}  // namespace crdt
