// One room's key-value database, behind a small interface so that tests can make any single
// step fail. The real one is a RocksDB transaction database (`open_room_db`).
//
// Every call blocks: call them from blocking jobs only. Errors are the database's texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "src/base/result.h"

namespace pavlet {

using DbStatus = Status<std::string>;

// One transaction; destroying it without a commit rolls it back.
class RoomDbTransaction {
 public:
  virtual ~RoomDbTransaction() = default;

  // Locks `key` for this transaction (another transaction that wants it waits or fails) and
  // tells whether it exists.
  virtual Result<bool, std::string> lock_key(std::string_view key) = 0;
  virtual DbStatus put(std::string_view key, std::span<const std::uint8_t> value) = 0;
  virtual DbStatus remove(std::string_view key) = 0;
  virtual DbStatus commit() = 0;
};

class RoomDb {
 public:
  virtual ~RoomDb() = default;

  // A point read: the value, none when the key is absent, or the read error.
  virtual Result<std::optional<std::string>, std::string> get(std::string_view key) = 0;

  // Visits every key of [lower, upper) in key order (no upper bound when `upper` is none), then
  // gives the iterator's status: an error stops the scan where it happened, and what was
  // visited before stays visited.
  using Visitor = std::function<void(std::string_view key, std::string_view value)>;
  virtual DbStatus scan(std::string_view lower, std::optional<std::string_view> upper,
                        const Visitor& visit) = 0;

  virtual std::unique_ptr<RoomDbTransaction> begin() = 0;

  // Closes the database now, for every handle that shares it; later calls fail. Waits for the
  // calls and transactions in progress. The error is the database's, when closing it failed
  // (what it had not yet written may be lost).
  virtual DbStatus close() = 0;
};

// Opens the database in `dir` (creating the directory, and the database when it is missing)
// with the room options: info log kept to four files of at most 1 MiB, open table files capped,
// a write buffer (and so the disk reserved for the write-ahead log) of 4 MiB.
// A database that this process holds open already (a room released while a late job still had
// it) is shared, not opened twice: the handles share it until the last one goes, which closes
// it. Errors: "Failed to create RocksDB directory: `{}`." with the system error, or the
// database's own text. Databases of different directories open and close side by side; an open
// of a directory whose database is opening or closing waits for that to end.
Result<std::shared_ptr<RoomDb>, std::string> open_room_db(const std::filesystem::path& dir);

// What `open_idle_room_db` found in a directory.
struct IdleRoomDb {
  // This process holds the directory's database (open, opening, closing, or read already): its
  // stored state may lag behind a room's document or change while it is read, so it is to be
  // read through its room.
  bool busy = false;
  // The database, opened read-only (its writes and transactions fail); null when the directory
  // holds no database (never written) or `busy`.
  std::shared_ptr<RoomDb> db;
};

// Opens the database in `dir` for reading only, when no handle of this process holds it: a
// host-side reader's look at a board that no room has open, without a room's cost. It writes
// nothing into the directory (no lock, manifest, log or info log file; a missing directory is not
// created). While the handle lives, every `open_room_db` of the directory waits for it, so no
// writer of this process can change or delete the files it reads; other processes keep out of an
// office through its own lock. Errors are the database's texts.
Result<IdleRoomDb, std::string> open_idle_room_db(const std::filesystem::path& dir);

// Whether a handle of this process holds the database in `dir` (open, opening, closing, or read
// by `open_idle_room_db`). False once the last handle has gone and the database is closed: a
// room released while a late job still held its database gives it up only with that job.
bool room_db_held(const std::filesystem::path& dir);

// Observers of the blocking steps of `open_room_db`, `open_idle_room_db` and of closing, each
// given the database's canonical directory, so that tests can hold a step and see what runs
// beside it: `before_open` just before RocksDB opens, `before_read` just before it opens
// read-only, `before_close` just before it closes, `on_wait` when an open waits for another open,
// read or close of the same directory.
struct RoomDbHooks {
  std::function<void(const std::string&)> before_open;
  std::function<void(const std::string&)> before_close;
  std::function<void(const std::string&)> on_wait;
  std::function<void(const std::string&)> before_read;
};

// Installs `hooks` for every later open and close of this process (null removes them).
void set_room_db_hooks(std::shared_ptr<const RoomDbHooks> hooks);

// How a room opens its database; tests wrap the real one to inject faults.
using RoomDbOpener =
    std::function<Result<std::shared_ptr<RoomDb>, std::string>(const std::filesystem::path&)>;

// A system error shown as "Os { code: 13, kind: PermissionDenied, message: \"Permission
// denied\" }": the form the room database's directory failure has always been reported in.
std::string os_error_debug_text(int err);

}  // namespace pavlet
