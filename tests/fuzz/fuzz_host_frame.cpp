// The board server's handling of one frame from a peer (process_frame) over a small room:
// whatever the frame, it ends in replies or a failure; there are at most two replies (one sync
// step 2, read from the room against the frame's last state vector, and one presence) however
// many messages asked, each one message that reads back; and the room's document can still be
// written out whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <variant>

#include "crdt/apply_update.h"
#include "crdt/read_access.h"
#include "crdt/state_update.h"
#include "crdt/sync_message.h"
#include "crdt/transaction.h"
#include "src/board/doc_sync.h"
#include "tests/support/text_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly the bytes given, so the sanitizer sees any read past them.
  const crdt::Bytes frame(data, data + size);
  pavlet::RoomAwareness room(crdt::new_doc());
  {
    crdt::Transaction txn = crdt::begin_transaction(room.doc);
    auto update = crdt::decode_update_v1(pavlet::text_update(7, 0, "room"));
    if (!update.ok() || !crdt::apply_update(txn, std::move(update).value()).ok()) std::abort();
  }
  auto peer = std::make_shared<pavlet::PresencePeer>();
  peer->id = 1;
  auto outcome = pavlet::process_frame(room, peer, frame);
  if (outcome.ok()) {
    auto reads_back_as_one = [](const pavlet::RoomMessage& reply, auto kind) {
      auto decoded = crdt::decode_sync_messages(*reply);
      if (!decoded.ok() || decoded->cut_short || decoded->messages.size() != 1) std::abort();
      if (!std::holds_alternative<decltype(kind)>(decoded->messages.front())) std::abort();
    };
    if (outcome->step1) {
      auto step2 = pavlet::step2_reply(room, *outcome->step1);
      if (!step2.ok()) std::abort();
      reads_back_as_one(*step2, crdt::SyncStep2{});
    }
    if (outcome->presence) reads_back_as_one(*outcome->presence, crdt::AwarenessMessage{});
  }
  crdt::ReadTransaction read = crdt::begin_read(room.doc);
  auto whole = crdt::encode_update_since(read.store(), crdt::StateVector{});
  if (!whole.ok() || !crdt::decode_update_v1(*whole).ok()) std::abort();
  return 0;
}
