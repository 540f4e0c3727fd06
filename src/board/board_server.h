// The board server's shared record (`BoardServer`: the room registry, the host-wide persistence
// flag, the slot of the running server and the office it serves), the handle of a running
// server, and what the rest of the host asks of it: stopping it with every room stored
// (`persist_all_rooms`) and the whole state of a board or of the index (`snapshot_board`,
// `snapshot_room`).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "crdt/encoding.h"
#include "src/async/kit.h"
#include "src/board/board_rooms.h"
#include "src/board/persistence_flag.h"
#include "src/board/room.h"
#include "src/board/room_registry.h"

namespace pavlet {

// The error text while no board server runs.
inline constexpr std::string_view kServerNotStarted = "WebSocket server not started";

// What a running board server leaves in `server_slot`.
struct WsServerHandle {
  // Every connection's token descends from it.
  rt::CancellationToken stop;
  // Counts the accept loop and every connection task.
  rt::TaskTracker tracker;
};

// One per process, created with `ServerState` and kept across office switches.
class BoardServer final : public BoardRooms {
 public:
  explicit BoardServer(RoomOptions options = {});
  BoardServer(const BoardServer&) = delete;
  BoardServer& operator=(const BoardServer&) = delete;

  const std::shared_ptr<RoomRegistry> registry;
  // Handed to every room; clients read it as "persistenceDegraded" (`load()`).
  const std::shared_ptr<PersistenceFlag> persistence_degraded;
  // Filled while a board server runs.
  rt::Mutex<std::optional<WsServerHandle>> server_slot;
  // The office of the running board server; null before the first start and after a stop.
  rt::RwLock<std::shared_ptr<const BoardOffice>> served_office;
  // The case files being seeded: peers may open their boards before they are listed.
  const std::shared_ptr<SeedingBoards> seeding = SeedingBoards::make();

  // Deleting a case file closes its board's room through this (see close_room).
  asio::awaitable<BoardClosure> close_room(std::string folder_id) override;
};

// Cancels the server's stop token (and with it every token made from it), closes its tracker
// and waits until no tracked task is left. Cannot fail.
asio::awaitable<void> signal_stop_and_wait(WsServerHandle handle);

// Stops the running board server and stores every room: takes the handle out of `server_slot`
// (none: returns at once, changing nothing), stops it (every connection ends and releases its
// room), empties the registry, clears `served_office`, and writes the snapshot of every room
// still registered, after its update writes in flight. When it returns no room is open.
asio::awaitable<void> persist_all_rooms(BoardServer& server);

// The whole board of `folder_id` as one v1 update; "not a folder id" for anything but 1 to 64
// characters of [a-z0-9], before any room is opened.
asio::awaitable<Result<crdt::Bytes, std::string>> snapshot_board(
    BoardServer& server, std::string folder_id, std::optional<BoardOffice> expected = std::nullopt);

// The whole board of `folder_id` as snapshot_board gives it, for a reader that only counts
// (the case-file statistics): a board that no room holds is read from its database opened
// read-only and closed again, which costs a fraction of a room's opening (that writes and flushes
// several files) and leaves no room open. Nothing of this process can write the database
// meanwhile (open_idle_room_db) and the board's closing waits for the read (RoomReading). A
// board whose room is open or opening, or held by anything else of this process, or whose stored
// state does not load whole or cannot be read that way, is read through its room
// (snapshot_board), with its errors and its logging. "WebSocket server not started" also when
// the board server stops serving the office while the board is read.
asio::awaitable<Result<crdt::Bytes, std::string>> read_board_snapshot(BoardServer& server,
                                                                      std::string folder_id);

// The whole document of the room as one v1 update (possibly empty). Opens the room without
// counting a connection and schedules its release after the release delay (60 s), so every
// snapshot of a room without connections restarts that wait. "WebSocket server not started"
// while no board server runs, and, with `expected` (a reader bound to one office, the backup),
// while it serves an office of another id or directory, also when the office is switched
// before the room is reached; the error of `open_room` as it is.
asio::awaitable<Result<crdt::Bytes, std::string>> snapshot_room(
    BoardServer& server, RoomKey key, std::optional<BoardOffice> expected = std::nullopt);

}  // namespace pavlet
