/*
 * Ties a room's lifetime to the persistence flag, turns the number of unfinished writes into a
 * state that coroutines can await, and encodes each document or presence change once into an
 * immutable buffer shared through the broadcast channel.
 */
#include "src/board/room.h"

#include <utility>
#include <vector>

#include "crdt/sync_message.h"
#include "src/base/log.h"

namespace pavlet {

void WritesInFlight::add() {
  std::lock_guard lock(mu_);
  // Set while the mutex is held, so `busy_` changes in the same order as the count when one thread
  // adds as another finishes.
  if (count_++ == 0) busy_.set(true);
}

void WritesInFlight::done() {
  std::lock_guard lock(mu_);
  // Each call needs an earlier `add`: the count is unsigned and would wrap below 0.
  if (--count_ == 0) busy_.set(false);
}

std::size_t WritesInFlight::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

std::size_t WritesInFlight::waiting() const {
  return busy_.waiting();
}

asio::awaitable<void> WritesInFlight::settled() const {
  for (;;) {
    auto snap = busy_.snapshot();
    if (!snap.value.value_or(false)) co_return;
    // Waits from the version read together with the value, so a change made after that read still
    // ends the wait.
    co_await busy_.changed(snap.version);
  }
}

crdt::ReadResult<crdt::Bytes> encode_whole_document(const crdt::DocStore& store) {
  return crdt::encode_update_since(store, crdt::StateVector{});
}

// `name` is formatted from `this->key` because the parameter has been moved from by then; this
// relies on `key` being declared before `name`.
Room::Room(std::shared_ptr<RoomDb> db, RoomKey key, std::shared_ptr<PersistenceFlag> flag,
           bool partial, asio::any_io_executor executor, rt::BlockingPool& pool,
           RoomTimings timings, StateEncoder encode_state)
    : db(std::move(db)),
      key(std::move(key)),
      name(fmt_room_key(this->key)),
      persistence_degraded(std::move(flag)),
      partial(partial),
      executor(std::move(executor)),
      blocking_pool(pool),
      timings(timings),
      encode_state(std::move(encode_state)) {
  persistence_degraded->room_opened(health, partial);
}

Room::~Room() {
  persistence_degraded->room_closed(health);
}

void on_doc_update(const RoomSender& sender, crdt::ByteView update) {
  crdt::Bytes message;
  // Two kind bytes plus at most ten for a 64-bit length in 7-bit groups, so appending needs no
  // reallocation.
  message.reserve(update.size() + 12);
  message.push_back(crdt::kMessageSync);
  message.push_back(crdt::kSyncUpdate);
  crdt::put_var_uint(message, update.size());
  message.insert(message.end(), update.begin(), update.end());
  sender.send(std::make_shared<const crdt::Bytes>(std::move(message)));
}

void on_awareness_change(const RoomSender& sender, const crdt::Awareness& awareness,
                         const crdt::AwarenessChange& change) {
  std::vector<crdt::ClientID> clients = change.all();
  auto update = crdt::awareness_update_for(awareness, clients);
  if (!update.ok()) {
    log::module("doc_sync")
        ->warn("sync: awareness encode failed: {}", crdt::awareness_error_message(update.error()));
    return;
  }
  crdt::Bytes message =
      crdt::encode_sync_message(crdt::AwarenessMessage{std::move(update).value()});
  sender.send(std::make_shared<const crdt::Bytes>(std::move(message)));
}

}  // namespace pavlet
