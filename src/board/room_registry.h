// The registry of open rooms and each room's life: opened on demand and shared by everyone who
// asks (a room opens once however many ask at once), counted per WebSocket connection, released
// when nobody holds it any more (at once when its last connection ends, 60 s after a host-side
// reader opened it, or earlier when more than 64 such rooms wait), closed when its case file
// goes.
//
// The WebSocket side uses, per connection: `join_room` (the connection is counted while its
// `RoomMembership` holds), then `slot->closing.attach(connection_token)` so that closing the room
// ends the session, and at the end the membership's `leave` (`leave_room`, followed by
// `release_room` when the connection was the room's last). Host-side readers (statistics, export,
// seeding) go through `snapshot_room` / `snapshot_board` (board_server.h) or `open_room` with
// `as_connection` false and `schedule_room_release`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "src/async/kit.h"
#include "src/board/board_catalog.h"
#include "src/board/persistence_flag.h"
#include "src/board/room.h"
#include "src/board/room_db.h"
#include "src/board/room_key.h"

namespace pavlet {

// One load fewer than the cores this process may use, at least one.
std::size_t default_cold_loads();

struct RoomOptions {
  RoomTimings timings;
  // How a room opens its database; tests wrap it to make single steps fail.
  RoomDbOpener open_db = open_room_db;
  // How a room encodes its document for its snapshot; tests make it fail.
  StateEncoder encode_state = encode_whole_document;
  // How many rooms of host-side readers may wait for their delayed release at once.
  std::size_t max_waiting_rooms = kMaxWaitingRooms;
  // How many rooms load from their databases at once; the others wait in the order they came.
  std::size_t max_cold_loads = default_cold_loads();
};

using RoomMap = std::unordered_map<RoomKey, std::shared_ptr<RoomSlot>, RoomKeyHash>;
using SharedSlot = std::shared_ptr<RoomSlot>;
// Why a room did not open. Callers decide by the code; the message is for the log.
struct RoomOpenError {
  enum class Code {
    kRefused,  // the admission said no: not a case file of this office
    kFailed,   // anything else: the directory, the database, the room closed or not served
  };
  Code code = Code::kFailed;
  std::string message;

  RoomOpenError() = default;
  RoomOpenError(Code c, std::string m) : code(c), message(std::move(m)) {}
  // A failure's text: every error but the admission's refusal is a failure.
  RoomOpenError(std::string m) : message(std::move(m)) {}
};
using OpenResult = Result<SharedSlot, RoomOpenError>;

// A room being opened: its database opened and its state loaded outside the registry's lock,
// by one task, while whoever else asks for the room awaits the outcome.
struct RoomOpening {
  rt::WatchCell<OpenResult> outcome;
};

namespace detail {
// How many holds of one kind each room has, and a cell that changes whenever one of them ends.
struct RoomCounts {
  std::unordered_map<RoomKey, std::size_t, RoomKeyHash> by_room;  // guarded by ClosedRooms::mu
  rt::WatchCell<bool> ended;
};

struct ClosedRooms {
  std::mutex mu;
  RoomCounts held;     // rooms held closed
  RoomCounts reading;  // readings of rooms' stored state
};

// One count on a room in the table's `Counts`, given back when it is dropped (or released). The
// count is added by the constructor, under the table's lock that the caller holds, so that the
// caller can look at the table and take the hold as one step. Move-only.
template <RoomCounts ClosedRooms::*Counts>
class CountedHold {
 public:
  CountedHold() = default;
  CountedHold(const std::lock_guard<std::mutex>& table_locked, std::shared_ptr<ClosedRooms> table,
              RoomKey key);
  CountedHold(CountedHold&& other) noexcept;
  CountedHold& operator=(CountedHold&& other) noexcept;
  CountedHold(const CountedHold&) = delete;
  CountedHold& operator=(const CountedHold&) = delete;
  ~CountedHold() { release(); }

  // Gives the count back now.
  void release();
  bool holds() const { return table_ != nullptr; }

 private:
  std::shared_ptr<ClosedRooms> table_;
  std::optional<RoomKey> key_;
};

extern template class CountedHold<&ClosedRooms::held>;
extern template class CountedHold<&ClosedRooms::reading>;
}  // namespace detail

// Keeps a closed room from opening again while it lives (its files are being removed, or its
// final snapshot is being written): `open_room` answers "room {} is closed". Dropping it lets
// the room open again, from whatever is then on disk. Move-only.
using RoomClosure = detail::CountedHold<&detail::ClosedRooms::held>;

// A host-side reader's look at a board's stored state without its room (read_board_snapshot,
// board_server.h): while it lives, `close_room` of that board waits before it hands out its
// closure, so the board's files are not removed under the reader. Move-only.
using RoomReading = detail::CountedHold<&detail::ClosedRooms::reading>;

class RoomRegistry {
 public:
  explicit RoomRegistry(RoomOptions options = {});
  RoomRegistry(const RoomRegistry&) = delete;
  RoomRegistry& operator=(const RoomRegistry&) = delete;

  const RoomOptions& options() const { return options_; }

  // The map, behind the registry's lock; always taken before a slot's lock.
  rt::RwLock<RoomMap>& rooms() { return rooms_; }
  // The rooms being opened; changed only under the registry's write lock, read under either.
  std::unordered_map<RoomKey, std::shared_ptr<RoomOpening>, RoomKeyHash>& openings_locked() {
    return openings_;
  }

  RoomClosure hold_closed(const RoomKey& key);
  bool is_held_closed(const RoomKey& key) const;

  // A reading of the room's stored state; none while the room is held closed.
  std::optional<RoomReading> begin_reading(const RoomKey& key);
  // Waits until no reading of the room is left.
  asio::awaitable<void> readings_ended(const RoomKey& key);
  // How many wait in `readings_ended` now; for tests.
  std::size_t awaiting_readings() const { return closed_->reading.ended.waiting(); }

  // The rooms whose host-side reader's release waits; never more than `max_waiting_rooms` once
  // `schedule_room_release` returns.
  WaitingRooms& waiting() { return *waiting_; }

  // A permit for each room loading from its database (`max_cold_loads` of them), handed out in
  // the order the loads asked.
  rt::Semaphore& cold_loads() { return cold_loads_; }

 private:
  const RoomOptions options_;
  rt::RwLock<RoomMap> rooms_;
  std::unordered_map<RoomKey, std::shared_ptr<RoomOpening>, RoomKeyHash> openings_;
  std::shared_ptr<detail::ClosedRooms> closed_;
  std::shared_ptr<WaitingRooms> waiting_;
  rt::Semaphore cold_loads_;
};

// The cell of the office a running board server serves (BoardServer::served_office).
using ServedOfficeCell = rt::RwLock<std::shared_ptr<const BoardOffice>>;

// The room's slot, opening the room when it is not open: its database directory is created
// (with its parents), its database opened, its stored state loaded and replayed, and its
// presence state, broadcast channel and observers made. That work runs outside the registry's
// lock, so a room that is open answers at once while others load: the first caller registers an
// opening that later callers for the same room await, and the room loads once. With
// `as_connection` the caller is counted as one connection. `admission`, when given, is asked
// first (by the opening, so that a room closed meanwhile is never opened from an old answer).
// Errors: the admission's refusal (code kRefused, its text), else failures: the system's error
// text for the directory, the database's (e.g.
// "Failed to create RocksDB directory: `{}`."), or "room {} is closed" while the room is held
// closed. Logs nothing itself.
//
// With `served` (a host-side reader, which read `office` from that cell before it got here),
// `office` must still be the served one while the registry's lock is held, else "WebSocket server
// not started": the office may have been switched meanwhile, and neither may a room of the old
// office enter the registry of the new one, nor may the reader be handed the new office's room
// of the same key. The board server stops serving its office before it waits for the openings
// under way, so no such opening is registered after the registry is drained.
asio::awaitable<OpenResult> open_room(RoomKey key, std::shared_ptr<RoomRegistry> registry,
                                      std::shared_ptr<const BoardOffice> office,
                                      std::shared_ptr<PersistenceFlag> flag, bool as_connection,
                                      std::shared_ptr<RoomAdmission> admission = nullptr,
                                      ServedOfficeCell* served = nullptr);

// The rooms being opened now, awaited until none is left; then the registry's write lock is
// taken and `drain` runs under it with the map (no opening runs meanwhile).
asio::awaitable<void> with_openings_settled(std::shared_ptr<RoomRegistry> registry,
                                            std::function<void(RoomMap&)> drain);

// One WebSocket connection's hold on a room: counted as a connection while it holds. `leave`
// lowers the count and releases the room when it was the last connection; a membership that is
// destroyed without leaving (a fault, a coroutine destroyed mid-way) leaves in a task of its own,
// so the room is never held for ever. Move-only.
class RoomMembership {
 public:
  RoomMembership() = default;
  RoomMembership(SharedSlot slot, std::shared_ptr<RoomRegistry> registry,
                 asio::any_io_executor executor);
  RoomMembership(RoomMembership&& other) noexcept = default;
  RoomMembership& operator=(RoomMembership&& other) noexcept;
  RoomMembership(const RoomMembership&) = delete;
  RoomMembership& operator=(const RoomMembership&) = delete;
  ~RoomMembership();

  const SharedSlot& slot() const { return slot_; }
  // What the connection does in the room before it leaves (its presence goes first).
  void before_leaving(std::function<asio::awaitable<void>()> step) { before_ = std::move(step); }
  asio::awaitable<void> leave();

 private:
  void leave_later();

  SharedSlot slot_;
  std::shared_ptr<RoomRegistry> registry_;
  asio::any_io_executor executor_;
  std::function<asio::awaitable<void>()> before_;
};

// Opens or joins the room as one connection (open_room with `as_connection`).
asio::awaitable<Result<RoomMembership, RoomOpenError>> join_room(
    RoomKey key, std::shared_ptr<RoomRegistry> registry, std::shared_ptr<const BoardOffice> office,
    std::shared_ptr<PersistenceFlag> flag, std::shared_ptr<RoomAdmission> admission = nullptr);

// One more connection; a pending release or compaction is aborted.
asio::awaitable<void> acquire_room(SharedSlot slot);

// One connection fewer (never below 0). True when it was the room's last: the pending task has
// been aborted and the caller is to `release_room`.
asio::awaitable<bool> leave_room(SharedSlot slot);

// Releases the room after `delay` unless a connection holds it meanwhile; replaces the room's
// pending task. Does nothing for a room with connections or a slot that is no longer the
// registry's entry for its key. The room then waits among the registry's waiting rooms; when
// that makes more than `max_waiting_rooms`, the room due first (this one, with a short enough
// delay) is released at once, so the databases that host-side readers keep open stay bounded
// however many rooms they read.
asio::awaitable<void> schedule_room_release(std::shared_ptr<RoomRegistry> registry, SharedSlot slot,
                                            std::chrono::steady_clock::duration delay);
// The task body `schedule_room_release` spawns as pending task number `pending_id`.
asio::awaitable<void> delayed_room_release(std::chrono::steady_clock::duration delay,
                                           SharedSlot slot, std::shared_ptr<RoomRegistry> registry,
                                           std::uint64_t pending_id);

// Writes the room's snapshot, then evicts it ("Evicted idle room {}") unless a connection joined
// meanwhile.
asio::awaitable<void> release_room(std::shared_ptr<RoomRegistry> registry, SharedSlot slot);

// Closes the board room of `folder_id` for good, with no snapshot and no log line: the room
// leaves the registry and stores nothing more, every connection of the room is ended (through
// the slot's `closing` token) and has left it, the update writes in flight have finished, and
// its database is closed, and no reading of its stored state is under way. Returns a closure
// that keeps the room from opening again (and from being read) until it is dropped, so the
// board's files can be removed meanwhile. Nothing happens (but the closure) for
// a room that is not open or a malformed folder id. Never fails.
asio::awaitable<RoomClosure> close_room(std::shared_ptr<RoomRegistry> registry,
                                        std::string folder_id);

}  // namespace pavlet
