#include "src/board/board_server.h"

#include <utility>
#include <vector>

#include "crdt/state_update.h"
#include "crdt/transaction.h"
#include "src/board/room_store.h"

namespace pavlet {

BoardServer::BoardServer(RoomOptions options)
    : registry(std::make_shared<RoomRegistry>(std::move(options))),
      persistence_degraded(std::make_shared<PersistenceFlag>()) {}

asio::awaitable<BoardClosure> BoardServer::close_room(std::string folder_id) {
  auto closure = std::make_shared<RoomClosure>(co_await pavlet::close_room(registry, folder_id));
  co_return BoardClosure([closure] { closure->release(); });
}

asio::awaitable<void> signal_stop_and_wait(WsServerHandle handle) {
  handle.stop.cancel();
  handle.tracker.close();
  co_await handle.tracker.wait();
}

asio::awaitable<void> persist_all_rooms(BoardServer& server) {
  std::optional<WsServerHandle> handle;
  {
    auto slot = co_await server.server_slot.lock();
    handle = std::move(*slot);
    slot->reset();
  }
  if (!handle) co_return;
  co_await signal_stop_and_wait(std::move(*handle));

  // The rooms leave the registry at once but stay held closed until their snapshots are
  // written: a room opened again meanwhile would load a disk that is about to change.
  std::vector<std::pair<SharedSlot, RoomClosure>> drained;
  {
    auto rooms = co_await server.registry->rooms().write();
    for (auto& [key, slot] : *rooms)
      drained.emplace_back(slot, server.registry->hold_closed(key));
    rooms->clear();
  }
  {
    auto office = co_await server.served_office.write();
    office->reset();
  }
  for (auto& [slot, closure] : drained) {
    std::shared_ptr<Room> room;
    std::shared_ptr<AwarenessLock> awareness;
    {
      auto fields = co_await slot->lock();
      fields->cancel_pending();
      fields->persist_subscription.reset();
      room = fields->room;
      awareness = fields->awareness;
    }
    co_await compact_room(room, awareness);
    room->retire();
    closure.release();
  }
}

asio::awaitable<Result<crdt::Bytes, std::string>> snapshot_board(BoardServer& server,
                                                                 std::string folder_id) {
  auto key = RoomKey::board(folder_id);
  if (!key) co_return Err{std::string(kNotAFolderId)};
  co_return co_await snapshot_room(server, std::move(*key));
}

asio::awaitable<Result<crdt::Bytes, std::string>> snapshot_room(BoardServer& server, RoomKey key) {
  std::shared_ptr<const BoardOffice> office;
  {
    auto served = co_await server.served_office.read();
    office = *served;
  }
  if (!office) co_return Err{std::string(kServerNotStarted)};

  auto opened = co_await open_room(key, server.registry, office, server.persistence_degraded,
                                   /*as_connection=*/false);
  if (!opened.ok()) co_return Err{std::move(opened).error()};
  SharedSlot slot = std::move(opened).value();

  std::shared_ptr<AwarenessLock> awareness;
  {
    auto fields = co_await slot->lock();
    awareness = fields->awareness;
  }
  crdt::Bytes state;
  {
    auto presence = co_await awareness->read();
    crdt::ReadTransaction txn = crdt::begin_read(presence->doc);
    state = crdt::encode_update_since(txn.store(), crdt::StateVector{});
  }
  co_await schedule_room_release(server.registry, slot,
                                 server.registry->options().timings.release_delay);
  co_return state;
}

}  // namespace pavlet
