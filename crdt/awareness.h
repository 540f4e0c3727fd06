// Presence ("awareness") of the clients of one document: who is there and what they show of
// themselves, as JSON text the engine neither parses nor checks when it comes from a peer.
//
// One record per client ever seen, never deleted: removing a presence only drops its state, so
// the record's clock keeps turning away stale messages about that client. Changes are accepted
// only with a greater clock (with the exceptions spelled out in apply_awareness_update).
//
// Thread safety: the records live in a sharded map, each shard behind its own mutex, so an access
// locks only the part that holds its key. Observers are called on the thread that made the
// change, after every shard lock has been released, one notification at a time; they may read
// the awareness and even change it. Builds with PAVLET_SINGLE_THREADED (WebAssembly) use no locks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#ifndef PAVLET_SINGLE_THREADED
#include <mutex>
#endif

#include "crdt/clock.h"
#include "crdt/ids.h"
#include "crdt/observer.h"
#include "crdt/result.h"

namespace crdt {

// The state text that stands for "no state" in an AwarenessUpdate.
inline constexpr std::string_view kNullState = "null";

struct ClientPresence {
  // The client's presence as JSON text; absent after removal or when a peer sent "null".
  std::optional<std::string> state;
  // Presence counter: a change is taken only with a greater clock.
  Clock clock = 0;
  // Wall-clock milliseconds of the last change made by an update.
  uint64_t last_updated = 0;

  friend bool operator==(const ClientPresence&, const ClientPresence&) = default;
};

struct AwarenessUpdateEntry {
  Clock clock = 0;
  // JSON text, or exactly "null" for no state.
  std::string state;

  friend bool operator==(const AwarenessUpdateEntry&, const AwarenessUpdateEntry&) = default;
};

// A presence change set as exchanged with peers: each client at most once. Applied and written
// in the map's own order, which carries no meaning.
struct AwarenessUpdate {
  std::unordered_map<ClientID, AwarenessUpdateEntry, ClientIdHash> clients;

  friend bool operator==(const AwarenessUpdate&, const AwarenessUpdate&) = default;
};

// What one call changed, each list in the order the call handled its clients. Update observers
// find in `updated` every client that took a newer state; change observers find there only the
// clients whose state text differs from the one they had.
struct AwarenessChange {
  std::vector<ClientID> added;
  std::vector<ClientID> updated;
  std::vector<ClientID> removed;

  bool empty() const { return added.empty() && updated.empty() && removed.empty(); }
  // added, then updated, then removed: the clients a relay sends on.
  std::vector<ClientID> all() const;

  friend bool operator==(const AwarenessChange&, const AwarenessChange&) = default;
};

struct AwarenessError {
  enum class Kind : uint8_t {
    ClientNotFound,  // `client` was never seen
    SerializeState,  // `detail` holds the JSON error
  };

  Kind kind = Kind::ClientNotFound;
  ClientID client = 0;
  std::string detail;

  static AwarenessError client_not_found(ClientID client) {
    return {Kind::ClientNotFound, client, {}};
  }
  static AwarenessError serialize_state(std::string why) {
    return {Kind::SerializeState, 0, std::move(why)};
  }

  friend bool operator==(const AwarenessError&, const AwarenessError&) = default;
};

// "client ID `{}` not found" / "couldn't serialize awareness state: {}".
std::string awareness_error_message(const AwarenessError& error);

class Awareness;
void apply_awareness_update(Awareness& awareness, const AwarenessUpdate& update);
void remove_awareness_state(Awareness& awareness, ClientID client);
// As remove_awareness_state for each client, in order, with one notification that names every
// removed client (a departed peer's clients go to the other peers as one message).
void remove_awareness_states(Awareness& awareness, std::span<const ClientID> clients);
Result<AwarenessUpdate, AwarenessError> awareness_update_all(const Awareness& awareness);
Result<AwarenessUpdate, AwarenessError> awareness_update_for(const Awareness& awareness,
                                                             std::span<const ClientID> clients);

class Awareness {
 public:
  using Observer = std::function<void(Awareness&, const AwarenessChange&)>;

  // `client_id` is the awareness's own client: the document's writer identity. `now` gives
  // milliseconds since the Unix epoch and is called from whichever thread makes a change.
  explicit Awareness(ClientID client_id, TimeSource now = clock_now_ms);
  Awareness(const Awareness&) = delete;
  Awareness& operator=(const Awareness&) = delete;

  ClientID client_id() const { return client_id_; }

  // A copy of the client's record, or nothing for a client never seen.
  std::optional<ClientPresence> presence(ClientID client) const;

  // Update observers hear of every client that was added, took a newer state or was removed;
  // change observers only of those whose presence visibly changed. Both get the awareness and
  // what changed; a change reaches the change observers first.
  Subscription observe_update(Observer observer);
  Subscription observe_change(Observer observer);

  // ---- The local side: this replica's own presence (a client, not the host's relay) ----

  // Publishes the own client's state: JSON text, or nothing (or the JSON null) to withdraw it.
  // Every call counts as a change, a renewal with the same text included, and raises the own
  // clock by one, so peers accept it; a first call starts the record at clock 0. Observers are
  // told as for an update received from a peer. Fails only with SerializeState when the text is
  // not JSON, which would otherwise be relayed to every peer.
  Status<AwarenessError> set_local_state(std::optional<std::string_view> json);
  std::optional<std::string> local_state() const;

 private:
  friend void apply_awareness_update(Awareness&, const AwarenessUpdate&);
  friend void remove_awareness_states(Awareness&, std::span<const ClientID>);
  friend Result<AwarenessUpdate, AwarenessError> awareness_update_all(const Awareness&);
  friend Result<AwarenessUpdate, AwarenessError> awareness_update_for(const Awareness&,
                                                                      std::span<const ClientID>);

#ifdef PAVLET_SINGLE_THREADED
  struct NoLock {
    void lock() {}
    void unlock() {}
  };
  using ShardMutex = NoLock;
  using ObserverMutex = NoLock;
#else
  using ShardMutex = std::mutex;
  // Recursive: an observer may subscribe, or change the awareness, from inside its call.
  using ObserverMutex = std::recursive_mutex;
#endif

  struct Shard {
    mutable ShardMutex mu;
    std::unordered_map<ClientID, ClientPresence, ClientIdHash> records;
  };
  static constexpr size_t kShardBits = 4;

  Shard& shard_for(ClientID client) {
    return shards_[shard_index(client)];
  }
  const Shard& shard_for(ClientID client) const {
    return shards_[shard_index(client)];
  }
  static size_t shard_index(ClientID client) {
    // Fibonacci hashing: ids from tests and counters are sequential, random ones are not.
    return static_cast<size_t>((client * 0x9E3779B97F4A7C15ull) >> (64 - kShardBits));
  }

  // Whether any observer is subscribed to the update list, or to either list.
  bool has_change_observers();
  bool has_any_observers();
  // Calls the change observers when `change` is not empty, then the update observers when
  // `update` is not empty. Called with no shard lock held.
  void notify(const AwarenessChange& change, const AwarenessChange& update);

  const ClientID client_id_;
  const TimeSource now_;
  std::array<Shard, size_t{1} << kShardBits> shards_;

  ObserverMutex observers_mu_;
  ObserverList<Awareness&, const AwarenessChange&> update_observers_;
  ObserverList<Awareness&, const AwarenessChange&> change_observers_;
};

}  // namespace crdt
