// Storage of a room in its own database: an update key per committed change, and one snapshot
// key holding the whole document, into which the update log is folded ("compaction") 120 s after
// the room's last change and whenever it is released or the board server stops.
//
//   <room>|snapshot              the whole document as one v1 update
//   <room>|u|<T:16>|<N:8+>       the v1 update of one committed transaction, written at T ms
//                                since the epoch, N random; the keys sort in write order
//
// A room is loaded from its snapshot and then its updates in key order, replayed in one
// transaction before any observer exists, so loading stores and broadcasts nothing. A stored
// value that cannot be read or replayed leaves the room `partial`: it still stores its changes but
// never writes a snapshot, so nothing on disk is overwritten or deleted while it is open.
//
// Every log line has the target "app_lib::websocket".
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "crdt/doc.h"
#include "crdt/encoding.h"
#include "src/async/kit.h"
#include "src/board/room.h"
#include "src/board/room_db.h"
#include "src/board/room_key.h"

namespace pavlet {

// What loading gives: the document with everything that could be read and replayed, and
// whether that was everything.
struct LoadedRoom {
  crdt::Doc doc;
  bool partial = false;
};

// Reads the room's snapshot (one point read) and its updates (one bounded forward scan) and
// replays them into a new document in one write transaction. Blocking: run it as a blocking
// job. Each unreadable or unreplayable value is logged and counted, and then the total; a
// `quiet` load (a look that goes on to open the room when the load is partial, which logs it
// then) logs nothing.
LoadedRoom load_room(RoomDb& db, const RoomKey& key, bool quiet = false);

// The persistence observer of a room's document, called inside the commit of every change:
// copies the update, starts its write as a blocking job and restarts the room's deferred
// compaction; it waits for neither. A retired room stores nothing.
void persist_on_update(const std::shared_ptr<Room>& room, const std::weak_ptr<RoomSlot>& slot,
                       crdt::ByteView update);

// Stores one update under a new key (a key that exists already is never overwritten: its random
// part is drawn again). Blocking. A failure is logged as "Failed to persist update for room {}:
// {}" and reported to the persistence flag as change number `change`.
void persist_update_job(Room& room, crdt::ByteView update, std::uint64_t change);

// Makes a deferred compaction the slot's pending task, aborting the one before.
asio::awaitable<void> schedule_compaction(std::weak_ptr<RoomSlot> slot);
// Sleeps the room's compaction delay, then compacts it.
asio::awaitable<void> deferred_compaction(std::shared_ptr<Room> room,
                                          std::shared_ptr<AwarenessLock> awareness);
// Waits for the room's update writes in flight, then writes its snapshot; the result is
// dropped (the snapshot logs its own failures).
asio::awaitable<void> compact_room(std::shared_ptr<Room> room,
                                   std::shared_ptr<AwarenessLock> awareness);

// Writes the room's whole document as its snapshot and deletes the update keys it holds: the
// keys are collected before the document is encoded, so an update stored meanwhile survives.
// Errors: "room {} did not load whole" for a partial room and "room {} is closed" for a retired
// one (nothing logged); a database failure, logged as "Failed to persist snapshot for room {}:
// {}", leaves the previous snapshot and every update key as they were.
asio::awaitable<Status<std::string>> persist_room_snapshot(
    std::shared_ptr<Room> room, std::shared_ptr<AwarenessLock> awareness);

// Runs `fn` as a blocking job; a pool that has stopped (the runtime is going down) is an error
// text instead of an exception.
//
// Name the callable before awaiting: GCC 12 destroys a lambda or a braced temporary that is
// passed by value inside a co_await expression twice (a captured shared_ptr loses a count).
template <typename F>
asio::awaitable<Result<std::invoke_result_t<F&>, std::string>> blocking_job(F fn) {
  try {
    co_return co_await rt::run_blocking(std::move(fn));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return Err{std::string(e.what())};
  } catch (const std::exception& e) {
    co_return Err{std::string(e.what())};
  }
}

}  // namespace pavlet
