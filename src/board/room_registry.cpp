#include "src/board/room_registry.h"

#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "crdt/transaction.h"
#include "src/base/fsx.h"
#include "src/base/log.h"
#include "src/board/room_store.h"

namespace pavlet {
namespace {

std::string closed_text(const RoomKey& key) {
  return fmt::format("room {} is closed", fmt_room_key(key));
}

void abort_pending(RoomSlotFields& fields) {
  fields.cancel_pending();
}

// Makes a delayed release the slot's pending task (the caller holds the slot's lock) and gives
// its number.
std::uint64_t start_release(const std::shared_ptr<RoomRegistry>& registry, const SharedSlot& slot,
                            RoomSlotFields& fields, std::chrono::steady_clock::duration delay,
                            const asio::any_io_executor& ex) {
  abort_pending(fields);
  const std::uint64_t id = ++fields.pending_id;
  fields.release_pending = true;
  fields.pending_task = rt::spawn(ex, delayed_room_release(delay, slot, registry, id));
  return id;
}

// While more rooms wait than the registry allows, the one due first is released now. An entry
// whose room has moved on meanwhile (a connection joined, a newer release, the room left the
// registry) is dropped and the next one looked at.
asio::awaitable<void> release_excess_rooms(std::shared_ptr<RoomRegistry> registry) {
  const auto ex = co_await asio::this_coro::executor;
  while (auto entry = registry->waiting().take_excess(registry->options().max_waiting_rooms)) {
    SharedSlot slot = entry->slot.lock();
    if (!slot) continue;
    auto rooms = co_await registry->rooms().read();
    auto fields = co_await slot->lock();
    auto it = rooms->find(slot->key);
    if (it == rooms->end() || it->second != slot || fields->connection_count != 0 ||
        fields->pending_id != entry->pending_id || !fields->waiting.holds()) {
      continue;
    }
    start_release(registry, slot, *fields, std::chrono::steady_clock::duration::zero(), ex);
  }
}

constexpr std::string_view kNotServed = "WebSocket server not started";

// Whether `office` is what `served` holds (always, without a cell). Called under the registry's
// lock: the board server's stop clears the cell under that lock too (persist_all_rooms), so the
// answer holds for as long as the caller keeps the lock.
asio::awaitable<bool> still_served(ServedOfficeCell* served,
                                   const std::shared_ptr<const BoardOffice>& office) {
  if (served == nullptr) co_return true;
  auto current = co_await served->read();
  co_return *current == office;
}

struct OpenedRoom {
  std::shared_ptr<RoomDb> db;
  LoadedRoom loaded;
};

}  // namespace

namespace detail {

template <RoomCounts ClosedRooms::*Counts>
CountedHold<Counts>::CountedHold(const std::lock_guard<std::mutex>& /*table_locked*/,
                                 std::shared_ptr<ClosedRooms> table, RoomKey key)
    : table_(std::move(table)), key_(std::move(key)) {
  ++((*table_).*Counts).by_room[*key_];
}

template <RoomCounts ClosedRooms::*Counts>
CountedHold<Counts>::CountedHold(CountedHold&& other) noexcept
    : table_(std::move(other.table_)), key_(std::move(other.key_)) {
  other.table_.reset();
}

template <RoomCounts ClosedRooms::*Counts>
CountedHold<Counts>& CountedHold<Counts>::operator=(CountedHold&& other) noexcept {
  if (this != &other) {
    release();
    table_ = std::move(other.table_);
    key_ = std::move(other.key_);
    other.table_.reset();
  }
  return *this;
}

template <RoomCounts ClosedRooms::*Counts>
void CountedHold<Counts>::release() {
  if (!table_) return;
  auto table = std::move(table_);
  table_.reset();
  RoomCounts& counts = (*table).*Counts;
  {
    std::lock_guard lock(table->mu);
    auto it = counts.by_room.find(*key_);
    if (it != counts.by_room.end() && --it->second == 0) counts.by_room.erase(it);
  }
  counts.ended.set(true);
}

template class CountedHold<&ClosedRooms::held>;
template class CountedHold<&ClosedRooms::reading>;

}  // namespace detail

std::size_t default_cold_loads() {
  const std::size_t cores = rt::usable_cores();
  return cores > kCoresKeptFromColdLoads ? cores - kCoresKeptFromColdLoads : 1;
}

RoomRegistry::RoomRegistry(RoomOptions options)
    : options_(std::move(options)),
      closed_(std::make_shared<detail::ClosedRooms>()),
      waiting_(std::make_shared<WaitingRooms>()),
      cold_loads_(options_.max_cold_loads) {}

RoomClosure RoomRegistry::hold_closed(const RoomKey& key) {
  std::lock_guard lock(closed_->mu);
  return RoomClosure(lock, closed_, key);
}

bool RoomRegistry::is_held_closed(const RoomKey& key) const {
  std::lock_guard lock(closed_->mu);
  return closed_->held.by_room.count(key) != 0;
}

std::optional<RoomReading> RoomRegistry::begin_reading(const RoomKey& key) {
  std::lock_guard lock(closed_->mu);
  if (closed_->held.by_room.count(key) != 0) return std::nullopt;
  return RoomReading(lock, closed_, key);
}

asio::awaitable<void> RoomRegistry::readings_ended(const RoomKey& key) {
  for (;;) {
    // The version is taken before the look, so an end between the two is not missed.
    const std::uint64_t seen = closed_->reading.ended.version();
    {
      std::lock_guard lock(closed_->mu);
      if (closed_->reading.by_room.count(key) == 0) co_return;
    }
    co_await closed_->reading.ended.changed(seen);
  }
}

namespace {

// Leaves nothing of a room that was loaded but may not be registered (closed meanwhile): it
// stores nothing, and its database is closed before its opening is over, so whoever waited for
// the opening to remove the room's files finds the database shut.
asio::awaitable<void> discard_room(SharedSlot slot) {
  std::shared_ptr<Room> room;
  {
    auto fields = co_await slot->lock();
    fields->persist_subscription.reset();
    room = fields->room;
  }
  room->retire();
  co_await room->writes.settled();
  auto close_db = [room] { return room->db->close(); };
  auto closed = co_await blocking_job(std::move(close_db));
  if (closed.ok() && !closed->ok()) {
    log::module("websocket")
        ->error("Room {}: cannot close its database: {}", room->name, closed->error());
  }
}

// Opens a room that is in no registry: the directory, the database, the stored state, the
// presence, the channel and the observers. Nothing of it is visible to anyone yet.
asio::awaitable<OpenResult> load_new_room(const RoomKey& key,
                                          std::shared_ptr<RoomRegistry> registry,
                                          std::shared_ptr<const BoardOffice> office,
                                          std::shared_ptr<PersistenceFlag> flag,
                                          const std::shared_ptr<RoomAdmission>& admission) {
  if (admission) {
    auto admitted = co_await admission->admit(key);
    if (!admitted.ok()) {
      co_return Err{RoomOpenError(RoomOpenError::Code::kRefused, std::move(admitted).error())};
    }
  }
  const std::filesystem::path dir = room_db_dir(office->office_dir, key);
  auto make_dir = [&dir] { return Env::real().create_directories(dir); };
  auto made = co_await blocking_job(std::move(make_dir));
  if (!made.ok()) co_return Err{std::move(made).error()};
  if (!made->ok()) co_return Err{made->error().message};

  // Opening the database and reading it are blocking work, and so is replaying a long update
  // log: all of it goes to the blocking pool in one job, once a load permit is free (loads
  // beyond them would take the cores the open rooms' peers are served on).
  auto open_and_load = [&dir, &key, &registry]() -> Result<OpenedRoom, std::string> {
    auto db = registry->options().open_db(dir);
    if (!db.ok()) return Err{std::move(db).error()};
    LoadedRoom loaded = load_room(**db, key);
    return OpenedRoom{std::move(db).value(), std::move(loaded)};
  };
  auto load_permit = co_await registry->cold_loads().acquire();
  auto opened = co_await blocking_job(std::move(open_and_load));
  load_permit.unlock();
  if (!opened.ok()) co_return Err{std::move(opened).error()};
  if (!opened->ok()) co_return Err{std::move(*opened).error()};
  OpenedRoom ready = std::move(*opened).value();

  auto ex = rt::base_executor(co_await asio::this_coro::executor);
  auto& pool = asio::use_service<rt::BlockingPool>(asio::query(ex, asio::execution::context));
  auto room =
      std::make_shared<Room>(std::move(ready.db), key, std::move(flag), ready.loaded.partial, ex,
                             pool, registry->options().timings, registry->options().encode_state);
  auto awareness = std::make_shared<AwarenessLock>(std::move(ready.loaded.doc));

  auto channel = rt::make_broadcast<RoomMessage>(kRoomBroadcastCapacity);
  RoomSender sender = std::move(channel.first);
  { auto unused = std::move(channel.second); }  // peers subscribe receivers of their own

  std::shared_ptr<RoomBroadcast> broadcast;
  {
    auto presence = co_await awareness->write();
    auto doc_subscription = crdt::observe_update_v1(
        presence->doc, [sender](const crdt::Transaction&, crdt::ByteView update) {
          on_doc_update(sender, update);
        });
    if (!doc_subscription.ok()) co_return Err{crdt::doc_in_use_message()};
    auto awareness_subscription = presence->awareness.observe_update(
        [sender](crdt::Awareness& a, const crdt::AwarenessChange& change) {
          on_awareness_change(sender, a, change);
        });
    broadcast = std::make_shared<RoomBroadcast>(RoomBroadcast{
        awareness, sender, std::move(doc_subscription).value(), std::move(awareness_subscription)});
  }

  auto slot = std::make_shared<RoomSlot>(key);
  {
    auto fields = co_await slot->lock();
    fields->room = room;
    fields->broadcast = broadcast;
    fields->awareness = awareness;
  }

  std::weak_ptr<RoomSlot> weak_slot = slot;
  std::optional<crdt::Subscription> persist;
  {
    auto presence = co_await awareness->write();
    auto subscribed = crdt::observe_update_v1(
        presence->doc, [room, weak_slot](const crdt::Transaction&, crdt::ByteView update) {
          persist_on_update(room, weak_slot, update);
        });
    if (!subscribed.ok()) co_return Err{crdt::doc_in_use_message()};
    persist.emplace(std::move(subscribed).value());
  }
  {
    auto fields = co_await slot->lock();
    fields->persist_subscription = std::move(persist);
  }
  co_return slot;
}

// The one task that opens a room: loads it, registers it (unless it was closed meanwhile) and
// tells everyone who waits.
asio::awaitable<void> run_opening(RoomKey key, std::shared_ptr<RoomRegistry> registry,
                                  std::shared_ptr<const BoardOffice> office,
                                  std::shared_ptr<PersistenceFlag> flag,
                                  std::shared_ptr<RoomAdmission> admission,
                                  std::shared_ptr<RoomOpening> opening) {
  OpenResult result = Err{std::string("the room's opening was abandoned")};
  try {
    result = co_await load_new_room(key, registry, std::move(office), std::move(flag), admission);
  } catch (const std::exception& e) {
    result = Err{std::string(e.what())};
  }
  SharedSlot unwanted;
  {
    auto rooms = co_await registry->rooms().write();
    registry->openings_locked().erase(key);
    if (result.ok() && registry->is_held_closed(key)) {
      unwanted = std::move(result).value();
      result = Err{closed_text(key)};
    } else if (result.ok()) {
      rooms->emplace(key, *result);
    }
  }
  if (unwanted) co_await discard_room(std::move(unwanted));
  opening->outcome.set(std::move(result));
}

}  // namespace

asio::awaitable<OpenResult> open_room(RoomKey key, std::shared_ptr<RoomRegistry> registry,
                                      std::shared_ptr<const BoardOffice> office,
                                      std::shared_ptr<PersistenceFlag> flag, bool as_connection,
                                      std::shared_ptr<RoomAdmission> admission,
                                      ServedOfficeCell* served) {
  for (;;) {
    {
      auto rooms = co_await registry->rooms().read();
      if (!co_await still_served(served, office)) co_return Err{std::string(kNotServed)};
      if (auto it = rooms->find(key); it != rooms->end()) {
        SharedSlot slot = it->second;
        if (as_connection) co_await acquire_room(slot);
        co_return slot;
      }
    }
    std::shared_ptr<RoomOpening> opening;
    {
      auto rooms = co_await registry->rooms().write();
      if (!co_await still_served(served, office)) co_return Err{std::string(kNotServed)};
      if (auto it = rooms->find(key); it != rooms->end()) {
        SharedSlot slot = it->second;
        if (as_connection) co_await acquire_room(slot);
        co_return slot;
      }
      if (registry->is_held_closed(key)) co_return Err{closed_text(key)};
      auto& openings = registry->openings_locked();
      if (auto it = openings.find(key); it != openings.end()) {
        opening = it->second;
      } else {
        opening = std::make_shared<RoomOpening>();
        openings.emplace(key, opening);
        auto ex = co_await asio::this_coro::executor;
        rt::spawn_detached(ex, run_opening(key, registry, office, flag, admission, opening));
      }
    }
    OpenResult opened = co_await opening->outcome.wait_value();
    if (!opened.ok()) co_return opened;
    if (!as_connection) co_return opened;
    // Registered by now: the next look finds it and counts this connection under the registry's
    // lock, so no release can slip in between (a room released meanwhile is opened again).
  }
}

asio::awaitable<void> with_openings_settled(std::shared_ptr<RoomRegistry> registry,
                                            std::function<void(RoomMap&)> drain) {
  for (;;) {
    std::vector<std::shared_ptr<RoomOpening>> running;
    {
      auto rooms = co_await registry->rooms().write();
      for (auto& entry : registry->openings_locked())
        running.push_back(entry.second);
      if (running.empty()) {
        drain(*rooms);
        co_return;
      }
    }
    for (auto& opening : running)
      (void)co_await opening->outcome.wait_value();
  }
}

RoomMembership::RoomMembership(SharedSlot slot, std::shared_ptr<RoomRegistry> registry,
                               asio::any_io_executor executor)
    : slot_(std::move(slot)), registry_(std::move(registry)), executor_(std::move(executor)) {}

namespace {

// Callers pass no temporaries inside a co_await expression: GCC 12 destroys a lambda or a
// std::function passed by value there twice.
asio::awaitable<void> leave_as_member(SharedSlot slot, std::shared_ptr<RoomRegistry> registry,
                                      std::function<asio::awaitable<void>()> before) {
  if (before) co_await before();
  const bool last = co_await leave_room(slot);
  if (last) co_await release_room(registry, slot);
}

}  // namespace

RoomMembership& RoomMembership::operator=(RoomMembership&& other) noexcept {
  if (this != &other) {
    leave_later();
    slot_ = std::move(other.slot_);
    registry_ = std::move(other.registry_);
    executor_ = std::move(other.executor_);
    before_ = std::move(other.before_);
  }
  return *this;
}

RoomMembership::~RoomMembership() {
  leave_later();
}

void RoomMembership::leave_later() {
  if (!slot_) return;
  SharedSlot slot = std::move(slot_);
  slot_.reset();
  try {
    rt::spawn_detached(executor_,
                       leave_as_member(std::move(slot), std::move(registry_), std::move(before_)));
  } catch (...) {
    // The runtime is going down: its rooms go with it.
  }
}

asio::awaitable<void> RoomMembership::leave() {
  SharedSlot slot = std::move(slot_);
  slot_.reset();
  if (!slot) co_return;
  auto registry = std::move(registry_);
  auto before = std::move(before_);
  if (before) co_await before();
  const bool last = co_await leave_room(slot);
  if (last) co_await release_room(registry, slot);
}

asio::awaitable<Result<RoomMembership, RoomOpenError>> join_room(
    RoomKey key, std::shared_ptr<RoomRegistry> registry, std::shared_ptr<const BoardOffice> office,
    std::shared_ptr<PersistenceFlag> flag, std::shared_ptr<RoomAdmission> admission) {
  auto opened = co_await open_room(key, registry, office, flag, /*as_connection=*/true, admission);
  if (!opened.ok()) co_return Err{std::move(opened).error()};
  auto ex = rt::base_executor(co_await asio::this_coro::executor);
  co_return RoomMembership(std::move(opened).value(), std::move(registry), std::move(ex));
}

asio::awaitable<void> acquire_room(SharedSlot slot) {
  auto fields = co_await slot->lock();
  ++fields->connection_count;
  slot->connections.set(fields->connection_count);
  abort_pending(*fields);
}

asio::awaitable<bool> leave_room(SharedSlot slot) {
  auto fields = co_await slot->lock();
  const std::size_t previous = fields->connection_count;
  if (previous > 0) --fields->connection_count;
  slot->connections.set(fields->connection_count);
  const bool last = previous <= 1;
  if (last) abort_pending(*fields);
  co_return last;
}

asio::awaitable<void> schedule_room_release(std::shared_ptr<RoomRegistry> registry, SharedSlot slot,
                                            std::chrono::steady_clock::duration delay) {
  const auto ex = co_await asio::this_coro::executor;
  {
    auto rooms = co_await registry->rooms().read();
    auto fields = co_await slot->lock();
    auto it = rooms->find(slot->key);
    if (it == rooms->end() || it->second != slot || fields->connection_count != 0) co_return;
    const auto due = std::chrono::steady_clock::now() + delay;
    const std::uint64_t id = start_release(registry, slot, *fields, delay, ex);
    fields->waiting = registry->waiting().add(slot, id, due);
  }
  // No slot's lock is held here: the rooms due first are locked one at a time.
  co_await release_excess_rooms(std::move(registry));
}

asio::awaitable<void> delayed_room_release(std::chrono::steady_clock::duration delay,
                                           SharedSlot slot, std::shared_ptr<RoomRegistry> registry,
                                           std::uint64_t pending_id) {
  co_await rt::sleep_for(delay);
  {
    auto fields = co_await slot->lock();
    // Replaced while this task woke up (its abort and the lock crossed): the newer task decides.
    if (fields->pending_id != pending_id) co_return;
    fields->pending_task.detach();  // this task's own handle: let go, do not abort
    fields->release_pending = false;
    fields->waiting.reset();  // released now, no longer waiting
  }
  co_await release_room(std::move(registry), std::move(slot));
}

asio::awaitable<void> release_room(std::shared_ptr<RoomRegistry> registry, SharedSlot slot) {
  std::shared_ptr<Room> room;
  std::shared_ptr<AwarenessLock> awareness;
  {
    auto fields = co_await slot->lock();
    room = fields->room;
    awareness = fields->awareness;
  }
  co_await compact_room(room, awareness);

  auto rooms = co_await registry->rooms().write();
  auto fields = co_await slot->lock();
  if (fields->connection_count != 0) co_return;  // a connection joined during the snapshot
  abort_pending(*fields);
  fields->persist_subscription.reset();
  room->retire();
  auto it = rooms->find(slot->key);
  if (it != rooms->end() && it->second == slot) {
    rooms->erase(it);
    log::module("websocket")->info("Evicted idle room {}", room->name);
  }
}

asio::awaitable<RoomClosure> close_room(std::shared_ptr<RoomRegistry> registry,
                                        std::string folder_id) {
  auto key = RoomKey::board(folder_id);
  if (!key) co_return RoomClosure();
  SharedSlot slot;
  std::shared_ptr<Room> room;
  RoomClosure closure;
  std::shared_ptr<RoomOpening> opening;
  {
    auto rooms = co_await registry->rooms().write();
    closure = registry->hold_closed(*key);
    auto it = rooms->find(*key);
    if (it == rooms->end()) {
      // A room being opened finds itself closed when it is done, and closes its database.
      auto& openings = registry->openings_locked();
      if (auto o = openings.find(*key); o != openings.end()) opening = o->second;
    }
  }
  if (opening) (void)co_await opening->outcome.wait_value();
  // Held closed now, so no reading starts; the ones begun before are let finish.
  co_await registry->readings_ended(*key);
  {
    auto rooms = co_await registry->rooms().write();
    auto it = rooms->find(*key);
    if (it == rooms->end()) co_return std::move(closure);
    slot = it->second;
    auto fields = co_await slot->lock();
    abort_pending(*fields);
    fields->persist_subscription.reset();
    room = fields->room;
    room->retire();
    rooms->erase(it);
  }

  // Every connection of the room ends its session and leaves; its own release of the room
  // finds it retired and writes nothing.
  slot->closing.cancel();
  for (;;) {
    auto seen = slot->connections.snapshot();
    if (seen.value.value_or(0) == 0) break;
    co_await slot->connections.changed(seen.version);
  }
  co_await room->writes.settled();
  { auto snapshot_done = co_await room->snapshot_lock.lock(); }
  auto close_db = [room] { return room->db->close(); };
  auto closed = co_await blocking_job(std::move(close_db));
  const std::string why = !closed.ok() ? closed.error() : !closed->ok() ? closed->error() : "";
  if (!why.empty()) {
    log::module("websocket")->error("Room {}: cannot close its database: {}", room->name, why);
  }
  co_return std::move(closure);
}

}  // namespace pavlet
