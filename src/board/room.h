// The records of one open room: `Room` (its identity and database), the presence state that
// owns its document (`RoomAwareness`, behind the room's awareness lock), `RoomBroadcast` (its
// broadcast channel and the two observers that feed it) and `RoomSlot` (its registry entry), plus
// `BoardOffice`, the office whose rooms the board server serves.
//
// Lock order: the registry, then a slot's mutex; a room's awareness lock is never awaited while
// a slot's mutex is held (take references under the slot's mutex, release it, then lock the
// awareness); the document's own lock is innermost and never held across a co_await.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "crdt/awareness.h"
#include "crdt/doc.h"
#include "crdt/encoding.h"
#include "crdt/observer.h"
#include "crdt/state_update.h"
#include "src/async/kit.h"
#include "src/board/persistence_flag.h"
#include "src/board/room_db.h"
#include "src/board/room_format.h"
#include "src/board/room_key.h"
#include "src/board/waiting_rooms.h"

namespace pavlet {

namespace asio = boost::asio;

// The office a running board server serves; shared, never changed. Every start makes a new one.
struct BoardOffice {
  std::filesystem::path office_dir;
  std::string office_id;
};

// The two room timers; tests shorten them.
struct RoomTimings {
  std::chrono::steady_clock::duration compaction_delay = kCompactionDelay;
  std::chrono::steady_clock::duration release_delay = kRoomReleaseDelay;
};

// How a room encodes its whole document for its snapshot; tests put a failing one in its place.
using StateEncoder = std::function<crdt::ReadResult<crdt::Bytes>(const crdt::DocStore&)>;
// The engine's encoding of the whole document (against an empty state vector).
crdt::ReadResult<crdt::Bytes> encode_whole_document(const crdt::DocStore& store);

// Counts the update writes of a room that have been started and not finished yet.
class WritesInFlight {
 public:
  void add();
  void done();
  std::size_t count() const;
  // Completes once no write is in flight (at once when none is). Cancellable.
  asio::awaitable<void> settled() const;
  // Coroutines waiting in `settled` now; for tests and diagnostics.
  std::size_t waiting() const;

 private:
  mutable std::mutex mu_;
  std::size_t count_ = 0;            // guarded by mu_
  rt::WatchCell<bool> busy_{false};  // changed under mu_ when count_ leaves or reaches 0
};

// One open room: its identity and its database. Not changed after creation but for the
// bookkeeping fields at the end.
class Room {
 public:
  Room(std::shared_ptr<RoomDb> db, RoomKey key, std::shared_ptr<PersistenceFlag> flag, bool partial,
       asio::any_io_executor executor, rt::BlockingPool& pool, RoomTimings timings,
       StateEncoder encode_state = encode_whole_document);
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  const std::shared_ptr<RoomDb> db;
  const RoomKey key;
  const std::string name;  // fmt_room_key(key), for log lines and database keys
  const std::shared_ptr<PersistenceFlag> persistence_degraded;
  // The room did not load whole: it never writes a snapshot, so nothing on disk is overwritten.
  const bool partial;
  // Where the room's timers run and its update writes go.
  const asio::any_io_executor executor;
  rt::BlockingPool& blocking_pool;
  const RoomTimings timings;
  const StateEncoder encode_state;

  // A retired room has left the registry for good (released, closed, or stored by the stop of
  // the board server): it stores nothing any more, neither updates nor snapshots. Whoever still
  // holds it may read it, but a later open of the same room is a new Room over the same
  // database, and two rooms writing snapshots of one database would delete each other's
  // updates.
  bool retired() const { return retired_.load(std::memory_order_acquire); }
  void retire() { retired_.store(true, std::memory_order_release); }

  // Numbers the changes handed to the persistence observer; read under the document's lock it
  // tells which changes an encoded state holds.
  std::atomic<std::uint64_t> changes{0};
  // When the deferred compaction is due (steady clock, ns): each change moves it on, and the one
  // timer of the room sleeps until it stops moving.
  std::atomic<std::int64_t> compaction_due{0};
  // A deferred compaction is scheduled or running; the next change only moves its due time.
  std::atomic<bool> compaction_armed{false};
  WritesInFlight writes;
  // One snapshot of the room at a time: two overlapping ones could leave the older state as the
  // snapshot while the newer one deleted the updates it alone held.
  rt::AsyncMutex snapshot_lock;
  RoomHealth health;  // guarded by the flag's own mutex

 private:
  std::atomic<bool> retired_{false};
};

// One live connection of a room as the room's presence knows it: the client ids it owns, and the
// means to ask it for a sign of life or to end it when another connection names one of its ids.
// Its session makes it; the room holds it weakly.
struct PresencePeer {
  std::uint64_t id = 0;
  std::mutex mu;
  std::unordered_set<crdt::ClientID, crdt::ClientIdHash> ids;  // guarded by mu
  // Set when the connection has gone: it claims nothing any more.
  bool gone = false;  // guarded by mu
  // Set by the session before the peer's first frame is read, never changed after: a ping that
  // never waits, the time (monotonic ms) of its last sign of life, the end of its session.
  std::function<void()> ping;
  std::function<std::int64_t()> last_seen;
  std::function<void()> end;
  // A check of this peer's life is running.
  std::atomic<bool> challenged{false};
};

// A connection named a presence client id another connection owns: when that owner turns out to
// be gone, the id and this entry go to the claimant.
struct PresenceClaim {
  std::uint64_t owner = 0;
  std::uint64_t claimant = 0;
  crdt::AwarenessUpdateEntry entry;
};

// The room's presence state and the document it belongs to, behind the room's awareness lock.
struct RoomAwareness {
  explicit RoomAwareness(crdt::Doc d) : doc(std::move(d)), awareness(doc.client_id()) {}
  crdt::Doc doc;
  crdt::Awareness awareness;
  // The live connection (its peer id) that owns each presence client id: the first to name it.
  // Only the owner may change or remove that presence; it is freed when the owner leaves.
  std::unordered_map<crdt::ClientID, std::uint64_t, crdt::ClientIdHash> presence_owners;
  // The connections that own presence, by peer id.
  std::unordered_map<std::uint64_t, std::weak_ptr<PresencePeer>> presence_peers;
  // The latest claim on each client id owned by another connection.
  std::unordered_map<crdt::ClientID, PresenceClaim, crdt::ClientIdHash> presence_claims;
};
using AwarenessLock = rt::RwLock<RoomAwareness>;

// One encoded sync message, shared by every receiver of the room's broadcast channel.
using RoomMessage = std::shared_ptr<const crdt::Bytes>;
using RoomSender = rt::BroadcastSender<RoomMessage>;
using RoomReceiver = rt::BroadcastReceiver<RoomMessage>;

struct RoomBroadcast {
  std::shared_ptr<AwarenessLock> awareness;
  // Every peer subscribes a receiver of its own.
  RoomSender sender;
  // Going with the RoomBroadcast, they unregister the two observers and the senders they hold.
  crdt::Subscription doc_subscription;
  crdt::Subscription awareness_subscription;
};

// A room's registry entry; its fields sit behind the slot's mutex (`lock()`).
struct RoomSlotFields {
  std::shared_ptr<Room> room;
  std::shared_ptr<RoomBroadcast> broadcast;
  std::shared_ptr<AwarenessLock> awareness;
  // WebSocket connections that hold the room.
  std::size_t connection_count = 0;
  // The room's one pending timer: a delayed release or a deferred compaction. Whoever starts
  // one aborts the task held here before.
  rt::JoinHandle<void> pending_task;
  // Tells a delayed release whether the pending task is still its own when it wakes.
  std::uint64_t pending_id = 0;
  // The pending task is a delayed release. A change of the room then leaves it in place: the
  // release stores the room, and a deferred compaction in its place would keep a room without
  // connections open until the host stops.
  bool release_pending = false;
  // While a host-side reader's release waits: the room's place among the registry's waiting
  // rooms.
  WaitingRooms::Ticket waiting;
  // Registration of the persistence observer; dropping it stops the storing of changes.
  std::optional<crdt::Subscription> persist_subscription;

  // Aborts the pending task, if any, and forgets it and its place among the waiting rooms.
  void cancel_pending() {
    if (pending_task.valid()) pending_task.abort();
    pending_task = rt::JoinHandle<void>();
    release_pending = false;
    waiting.reset();
  }
};

class RoomSlot {
 public:
  explicit RoomSlot(RoomKey key) : key(std::move(key)) {}

  asio::awaitable<rt::Mutex<RoomSlotFields>::Guard> lock() { return fields_.lock(); }

  const RoomKey key;
  // Cancelled when the room is closed (its case file deleted). Every connection of the room
  // attaches its own token to it (`closing.attach(connection_token)`) once `open_room` has
  // given it the slot, so closing the room ends every session in it.
  const rt::CancellationToken closing;
  // The connection count as it changes, for whoever waits for the connections to leave.
  rt::WatchCell<std::size_t> connections{std::size_t{0}};

 private:
  rt::Mutex<RoomSlotFields> fields_;
};

// The room's observers of its document and its presence: each change is encoded once into a
// sync message and sent to every receiver of the room's channel; with none it is dropped.
// `on_doc_update` writes the Update message (0x00, 0x02, the length, the update) straight from
// the committed update; `on_awareness_change` sends the added, updated and removed clients'
// presence ("null" for a removed one) as an awareness message, or logs "sync: awareness encode
// failed: {}" (target "app_lib::doc_sync") and sends nothing.
void on_doc_update(const RoomSender& sender, crdt::ByteView update);
void on_awareness_change(const RoomSender& sender, const crdt::Awareness& awareness,
                         const crdt::AwarenessChange& change);

}  // namespace pavlet
