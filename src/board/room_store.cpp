#include "src/board/room_store.h"

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "crdt/apply_update.h"
#include "crdt/random.h"
#include "crdt/state_update.h"
#include "crdt/transaction.h"
#include "crdt/update.h"
#include "src/base/clock.h"
#include "src/base/fsx.h"
#include "src/base/log.h"
#include "src/board/room_format.h"

namespace pavlet {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto l = log::module("websocket");
  return l;
}

crdt::ByteView as_bytes(std::string_view s) {
  return crdt::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

struct StoredValues {
  std::vector<std::string> values;  // the snapshot first, then the updates in key order
  std::size_t read_errors = 0;
};

StoredValues read_stored_values(RoomDb& db, const RoomKey& key, const std::string& name,
                                bool quiet) {
  StoredValues out;
  auto snapshot = db.get(snapshot_key(key));
  if (!snapshot.ok()) {
    if (!quiet) logger()->error("Room {}: cannot read its snapshot: {}", name, snapshot.error());
    ++out.read_errors;
  } else if (*snapshot) {
    out.values.push_back(std::move(**snapshot));
  }
  const std::string prefix = update_prefix(key);
  const auto upper = prefix_upper_bound(prefix);
  auto scanned =
      db.scan(prefix, upper ? std::optional<std::string_view>(*upper) : std::nullopt,
              [&out](std::string_view, std::string_view value) { out.values.emplace_back(value); });
  if (!scanned.ok()) {
    if (!quiet) logger()->error("Room {}: cannot read an update: {}", name, scanned.error());
    ++out.read_errors;
  }
  return out;
}

// The update keys of the room, in key order.
Result<std::vector<std::string>, std::string> collect_update_keys(RoomDb& db, const RoomKey& key) {
  std::vector<std::string> keys;
  const std::string prefix = update_prefix(key);
  const auto upper = prefix_upper_bound(prefix);
  auto scanned = db.scan(prefix, upper ? std::optional<std::string_view>(*upper) : std::nullopt,
                         [&keys](std::string_view k, std::string_view) { keys.emplace_back(k); });
  if (!scanned.ok()) return Err{std::move(scanned).error()};
  return keys;
}

DbStatus write_snapshot(RoomDb& db, const RoomKey& key, const crdt::Bytes& state,
                        const std::vector<std::string>& stored_keys) {
  auto txn = db.begin();
  PAVLET_TRY(txn->put(snapshot_key(key), state));
  for (const auto& k : stored_keys)
    PAVLET_TRY(txn->remove(k));
  return txn->commit();
  // An uncommitted transaction is rolled back when it goes: the old snapshot and every update
  // key stay as they were.
}

DbStatus write_update(RoomDb& db, const RoomKey& key, crdt::ByteView update) {
  const std::uint64_t now = now_millis();
  for (int draw = 0; draw < kUpdateKeyDraws; ++draw) {
    const std::string k = update_key(key, now, static_cast<std::uint32_t>(crdt::fast_random()));
    auto txn = db.begin();
    auto exists = txn->lock_key(k);
    if (!exists.ok()) return Err{std::move(exists).error()};
    if (*exists) continue;  // two writes in one millisecond drew the same number
    PAVLET_TRY(txn->put(k, update));
    return txn->commit();
  }
  return Err{std::string("every update key drawn was taken")};
}

}  // namespace

LoadedRoom load_room(RoomDb& db, const RoomKey& key, bool quiet) {
  const std::string name = fmt_room_key(key);
  StoredValues stored = read_stored_values(db, key, name, quiet);
  std::size_t replay_failures = 0;
  LoadedRoom loaded{crdt::new_doc(), false};
  {
    crdt::Transaction txn = crdt::begin_transaction(loaded.doc);
    for (const auto& value : stored.values) {
      auto update = crdt::decode_update_v1(as_bytes(value));
      if (!update.ok()) {
        if (!quiet) {
          logger()->error("Room {}: a persisted update failed to replay: {}", name,
                          crdt::read_error_message(update.error()));
        }
        ++replay_failures;
        continue;
      }
      auto applied = crdt::apply_update(txn, std::move(update).value());
      if (!applied.ok()) {
        if (!quiet) {
          logger()->error("Room {}: a persisted update failed to replay: {}", name,
                          crdt::update_error_message(applied.error()));
        }
        ++replay_failures;
      }
    }
  }  // the commit: no observer exists yet, so nothing is broadcast or stored again
  const std::size_t total = stored.read_errors + replay_failures;
  if (total > 0 && !quiet) {
    logger()->error(
        "Room {} loaded with {} unreadable persisted update(s). Compaction is disabled for this "
        "room until the host restarts, so nothing on disk is overwritten.",
        name, total);
  }
  loaded.partial = total > 0;
  return loaded;
}

void persist_update_job(Room& room, crdt::ByteView update, std::uint64_t change) {
  DbStatus written = Err{std::string()};
  try {
    written = write_update(*room.db, room.key, update);
  } catch (const std::exception& e) {
    written = Err{std::string(e.what())};
  }
  if (!written.ok()) {
    logger()->error("Failed to persist update for room {}: {}", room.name, written.error());
    room.persistence_degraded->update_write_failed(room.health, change);
  }
}

void persist_on_update(const std::shared_ptr<Room>& room, const std::weak_ptr<RoomSlot>& slot,
                       crdt::ByteView update) {
  if (room->retired()) return;
  room->writes.add();
  // Counted before this second look: a close that retires the room and then waits for the
  // writes in flight either sees this one or is seen here.
  if (room->retired()) {
    room->writes.done();
    return;
  }
  const std::uint64_t change = ++room->changes;
  const auto due = std::chrono::steady_clock::now() + room->timings.compaction_delay;
  room->compaction_due.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count(),
      std::memory_order_release);
  room->blocking_pool.submit(rt::BlockingPool::Job(
      [room, bytes = crdt::Bytes(update.begin(), update.end()), change](bool run) {
        if (run) {
          persist_update_job(*room, bytes, change);
        } else {
          logger()->error("Failed to persist update for room {}: {}", room->name,
                          "the host is shutting down");
          room->persistence_degraded->update_write_failed(room->health, change);
        }
        room->writes.done();
      }));
  // A keystroke only moves the due time of the timer that runs already.
  if (!room->compaction_armed.exchange(true, std::memory_order_acq_rel)) {
    rt::spawn_detached(room->executor, schedule_compaction(slot));
  }
}

asio::awaitable<void> schedule_compaction(std::weak_ptr<RoomSlot> weak) {
  auto slot = weak.lock();
  std::shared_ptr<Room> room;
  if (slot) {
    auto fields = co_await slot->lock();
    // A pending release stores the room itself, and soon: no timer of its own then.
    if (fields->room && !fields->room->retired() && !fields->release_pending) {
      fields->cancel_pending();
      // A delayed release that wakes now finds the number changed and leaves the room to this
      // task.
      ++fields->pending_id;
      fields->pending_task =
          rt::spawn(fields->room->executor, deferred_compaction(fields->room, fields->awareness));
      co_return;
    }
    room = fields->room;
  }
  if (room) room->compaction_armed.store(false, std::memory_order_release);
}

namespace {

// Disarms the room's timer when the deferred compaction ends in any way (an abort included),
// unless it hands the timer on.
struct Disarm {
  Room& room;
  bool armed = true;
  ~Disarm() {
    if (armed) room.compaction_armed.store(false, std::memory_order_release);
  }
};

}  // namespace

asio::awaitable<void> deferred_compaction(std::shared_ptr<Room> room,
                                          std::shared_ptr<AwarenessLock> awareness) {
  Disarm disarm{*room};
  std::int64_t due = room->compaction_due.load(std::memory_order_acquire);
  for (;;) {
    const auto at = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due));
    const auto left = at - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) co_await rt::sleep_for(left);
    const std::int64_t now_due = room->compaction_due.load(std::memory_order_acquire);
    if (now_due != due) {  // a change restarted the countdown
      due = now_due;
      continue;
    }
    co_await compact_room(room, awareness);
    room->compaction_armed.store(false, std::memory_order_release);
    due = room->compaction_due.load(std::memory_order_acquire);
    // A change during the compaction found the timer armed and only moved the due time: this
    // timer takes it on, unless that change armed a new one after all.
    if (due == now_due || room->compaction_armed.exchange(true, std::memory_order_acq_rel)) {
      disarm.armed = false;
      co_return;
    }
  }
}

asio::awaitable<void> compact_room(std::shared_ptr<Room> room,
                                   std::shared_ptr<AwarenessLock> awareness) {
  // A write still in flight would otherwise land after the snapshot: as a stray key of a room
  // that may be gone, or never, when the host is stopping.
  co_await room->writes.settled();
  (void)co_await persist_room_snapshot(std::move(room), std::move(awareness));
}

asio::awaitable<Status<std::string>> persist_room_snapshot(
    std::shared_ptr<Room> room, std::shared_ptr<AwarenessLock> awareness) {
  if (room->partial) co_return Err{fmt::format("room {} did not load whole", room->name)};
  if (room->retired()) co_return Err{fmt::format("room {} is closed", room->name)};
  auto one_at_a_time = co_await room->snapshot_lock.lock();
  if (room->retired()) co_return Err{fmt::format("room {} is closed", room->name)};

  auto fail = [&room](const std::string& why) -> Status<std::string> {
    logger()->error("Failed to persist snapshot for room {}: {}", room->name, why);
    room->persistence_degraded->snapshot_failed(room->health);
    return Err{why};
  };

  // The keys first: each of them was stored by a change committed before the state below is
  // encoded, so the state holds it. A key stored after this scan is left alone.
  auto scan_keys = [&room] { return collect_update_keys(*room->db, room->key); };
  auto keys = co_await blocking_job(std::move(scan_keys));
  if (!keys.ok()) co_return fail(keys.error());
  if (!keys->ok()) co_return fail(keys->error());

  crdt::ReadResult<crdt::Bytes> encoded = crdt::Bytes();
  std::uint64_t covered = 0;
  {
    auto presence = co_await awareness->read();
    crdt::ReadTransaction txn = crdt::begin_read(presence->doc);
    encoded = room->encode_state(txn.store());
    covered = room->changes.load(std::memory_order_acquire);
  }  // the read transaction ends before the next co_await
  // A state that could not be encoded whole is not written: the update keys keep what it lacks.
  if (!encoded.ok()) co_return fail(crdt::read_error_message(encoded.error()));
  const crdt::Bytes state = std::move(encoded).value();

  auto write = [&room, &state, &keys] {
    return write_snapshot(*room->db, room->key, state, keys->value());
  };
  auto written = co_await blocking_job(std::move(write));
  if (!written.ok()) co_return fail(written.error());
  if (!written->ok()) co_return fail(written->error());
  room->persistence_degraded->snapshot_written(room->health, covered);
  co_return Unit{};
}

}  // namespace pavlet
