#include "src/board/board_server.h"

#include <filesystem>
#include <optional>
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

  // The office stops being served first: host-side readers check it under the registry's lock
  // before they start an opening (open_room), so none starts from now on, and the openings
  // already under way are awaited and drained below.
  {
    auto office = co_await server.served_office.write();
    office->reset();
  }
  // The rooms leave the registry at once but stay held closed until their snapshots are
  // written: a room opened again meanwhile would load a disk that is about to change.
  std::vector<std::pair<SharedSlot, RoomClosure>> drained;
  auto registry = server.registry;
  co_await with_openings_settled(registry, [&drained, &registry](RoomMap& rooms) {
    for (auto& [key, slot] : rooms)
      drained.emplace_back(slot, registry->hold_closed(key));
    rooms.clear();
  });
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

asio::awaitable<Result<crdt::Bytes, std::string>> snapshot_board(
    BoardServer& server, std::string folder_id, std::optional<BoardOffice> expected) {
  auto key = RoomKey::board(folder_id);
  if (!key) co_return Err{std::string(kNotAFolderId)};
  co_return co_await snapshot_room(server, std::move(*key), std::move(expected));
}

namespace {

// What a read-only look at a board gives: its state, or none when the board is to be read
// through its room.
using IdleRead = std::optional<crdt::Bytes>;

// The board's state from its database opened read-only (blocking). None when this process
// holds the database, when it does not load whole, or when it cannot be read this way: the
// room then reads it, and fails or logs as a room does.
IdleRead read_idle_board(const std::filesystem::path& dir, const RoomKey& key) {
  auto idle = open_idle_room_db(dir);
  if (!idle.ok() || idle->busy) return std::nullopt;
  if (!idle->db) return crdt::Bytes();  // never written: an empty document
  LoadedRoom loaded = load_room(*idle->db, key, /*quiet=*/true);
  (void)idle->db->close();  // a read-only close has nothing to write
  if (loaded.partial) return std::nullopt;
  crdt::ReadTransaction txn = crdt::begin_read(loaded.doc);
  auto state = encode_whole_document(txn.store());
  if (!state.ok()) return std::nullopt;
  return std::move(state).value();
}

}  // namespace

asio::awaitable<Result<crdt::Bytes, std::string>> read_board_snapshot(BoardServer& server,
                                                                      std::string folder_id) {
  auto key = RoomKey::board(folder_id);
  if (!key) co_return Err{std::string(kNotAFolderId)};
  std::shared_ptr<const BoardOffice> office;
  {
    auto served = co_await server.served_office.read();
    office = *served;
  }
  if (!office) co_return Err{std::string(kServerNotStarted)};

  std::optional<RoomReading> reading;
  {
    // A room that is open or being opened holds the newest state: it answers.
    auto rooms = co_await server.registry->rooms().read();
    if (rooms->count(*key) == 0 && server.registry->openings_locked().count(*key) == 0) {
      reading = server.registry->begin_reading(*key);  // none while the board is being closed
    }
  }
  if (reading) {
    const std::filesystem::path dir = room_db_dir(office->office_dir, *key);
    auto read = [dir, key = *key] { return read_idle_board(dir, key); };
    auto idle = co_await blocking_job(std::move(read));
    reading.reset();
    {
      // Stopped or switched meanwhile: what was read belongs to an office no longer served.
      auto served = co_await server.served_office.read();
      if (*served != office) co_return Err{std::string(kServerNotStarted)};
    }
    if (!idle.ok()) co_return Err{std::move(idle).error()};
    if (*idle) co_return std::move(**idle);
  }
  co_return co_await snapshot_room(server, std::move(*key));
}

asio::awaitable<Result<crdt::Bytes, std::string>> snapshot_room(
    BoardServer& server, RoomKey key, std::optional<BoardOffice> expected) {
  std::shared_ptr<const BoardOffice> office;
  {
    auto served = co_await server.served_office.read();
    office = *served;
  }
  if (!office) co_return Err{std::string(kServerNotStarted)};
  if (expected &&
      (office->office_id != expected->office_id || office->office_dir != expected->office_dir)) {
    co_return Err{std::string(kServerNotStarted)};
  }

  auto opened =
      co_await open_room(key, server.registry, office, server.persistence_degraded,
                         /*as_connection=*/false, /*admission=*/nullptr, &server.served_office);
  if (!opened.ok()) co_return Err{std::move(opened).error().message};
  SharedSlot slot = std::move(opened).value();

  std::shared_ptr<AwarenessLock> awareness;
  {
    auto fields = co_await slot->lock();
    awareness = fields->awareness;
  }
  crdt::ReadResult<crdt::Bytes> state = crdt::Bytes();
  {
    auto presence = co_await awareness->read();
    crdt::ReadTransaction txn = crdt::begin_read(presence->doc);
    state = encode_whole_document(txn.store());
  }
  co_await schedule_room_release(server.registry, slot,
                                 server.registry->options().timings.release_delay);
  if (!state.ok()) co_return Err{crdt::read_error_message(state.error())};
  co_return std::move(state).value();
}

}  // namespace pavlet
