// The constants of the board rooms: their broadcast channel, their two timers, where their
// databases lie and how their keys are spelled, and the options every room database opens with.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/base/office_layout.h"

namespace pavlet {

// Messages a room's broadcast channel keeps for a receiver that has fallen behind.
inline constexpr std::size_t kRoomBroadcastCapacity = 1024;
// How long a room that only a host-side reader opened stays open.
inline constexpr std::chrono::seconds kRoomReleaseDelay{60};
// Rooms that host-side readers opened and that wait for that release at once; beyond it the
// one due first is released early.
inline constexpr std::size_t kMaxWaitingRooms = 64;
// Cores left to the runtime's workers while rooms load from their databases: a load is a
// blocking job that keeps a core busy for as long as it replays, and all of them at once would
// leave the open rooms none. At least one load runs.
inline constexpr std::size_t kCoresKeptFromColdLoads = 1;
// Quiet after a room's last change before its update log is folded into its snapshot.
inline constexpr std::chrono::seconds kCompactionDelay{120};

// Text forms of room keys and the database keys made from them.
inline constexpr std::string_view kIndexRoomName = "index";
inline constexpr std::string_view kBoardRoomPrefix = "board:";
inline constexpr std::string_view kSnapshotKeySuffix = "|snapshot";
inline constexpr std::string_view kUpdateKeyInfix = "|u|";
inline constexpr int kUpdateTimeDigits = 16;
inline constexpr int kUpdateRandomDigits = 8;

// Options of every room database.
inline constexpr std::size_t kRoomDbKeepLogFiles = 4;
inline constexpr std::size_t kRoomDbMaxLogFileSize = 1'048'576;
// The smallest value RocksDB honours: it keeps at most ten table files of the room open, besides
// the handful of files every open database holds (lock, manifest, log, info log, directories).
// Without a cap every table file of every open room stays open, and a host that opens hundreds
// of rooms (the case-file statistics open every board) runs out of descriptors.
inline constexpr int kRoomDbMaxOpenFiles = 20;
// A room holds a handful of table files: opening them needs no pool of threads, and RocksDB
// starts that many threads at every open (sixteen by default, a large share of what opening a
// small database costs).
inline constexpr int kRoomDbFileOpeningThreads = 1;
// A board's whole history is a few megabytes at most, and RocksDB reserves disk for each open
// write-ahead log in proportion to the write buffer: with its 64 MiB default every open room
// held about 70 MiB of disk, so a host reading a few hundred boards filled a small disk.
inline constexpr std::size_t kRoomDbWriteBufferSize = 4 * 1'048'576;

// A new update key whose random part is taken already draws again, at most this often.
inline constexpr int kUpdateKeyDraws = 16;

}  // namespace pavlet
