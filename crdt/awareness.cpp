#include "crdt/awareness.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <utility>

#include "crdt/json.h"

namespace crdt {
namespace {

// A presence clock only moves forward. At the top of its range it stays put instead of wrapping
// to 0, which would let every stale message about the client in again.
Clock next_clock(Clock clock) {
  return clock == std::numeric_limits<Clock>::max() ? clock : clock + 1;
}

}  // namespace

std::vector<ClientID> AwarenessChange::all() const {
  std::vector<ClientID> clients;
  clients.reserve(added.size() + updated.size() + removed.size());
  clients.insert(clients.end(), added.begin(), added.end());
  clients.insert(clients.end(), updated.begin(), updated.end());
  clients.insert(clients.end(), removed.begin(), removed.end());
  return clients;
}

std::string awareness_error_message(const AwarenessError& error) {
  switch (error.kind) {
    case AwarenessError::Kind::ClientNotFound:
      return fmt::format("client ID `{}` not found", client_text(error.client));
    case AwarenessError::Kind::SerializeState:
      return fmt::format("couldn't serialize awareness state: {}", error.detail);
  }
  return {};
}

Awareness::Awareness(ClientID client_id, TimeSource now)
    : client_id_(client_id & kClientIdMask), now_(std::move(now)) {}

std::optional<ClientPresence> Awareness::presence(ClientID client) const {
  const Shard& shard = shard_for(client);
  std::lock_guard lock(shard.mu);
  auto it = shard.records.find(client);
  if (it == shard.records.end()) return std::nullopt;
  return it->second;
}

Subscription Awareness::observe_update(Observer observer) {
  std::lock_guard lock(observers_mu_);
  return update_observers_.subscribe(std::move(observer));
}

Subscription Awareness::observe_change(Observer observer) {
  std::lock_guard lock(observers_mu_);
  return change_observers_.subscribe(std::move(observer));
}

bool Awareness::has_change_observers() {
  std::lock_guard lock(observers_mu_);
  return !change_observers_.empty();
}

bool Awareness::has_any_observers() {
  std::lock_guard lock(observers_mu_);
  return !change_observers_.empty() || !update_observers_.empty();
}

void Awareness::notify(const AwarenessChange& change, const AwarenessChange& update) {
  // Held across the calls so that concurrent changes reach each observer one at a time and in
  // the same order for both lists.
  std::lock_guard lock(observers_mu_);
  if (!change.empty()) change_observers_.call(*this, change);
  if (!update.empty()) update_observers_.call(*this, update);
}

void apply_awareness_update(Awareness& awareness, const AwarenessUpdate& update) {
  const uint64_t now = awareness.now_();
  // Asked once, before any shard is locked: the observer lock is never taken inside a shard's.
  const bool observed = awareness.has_any_observers();

  // `report.updated` is for the update observers; `changed` replaces it for the change observers.
  AwarenessChange report;
  std::vector<ClientID> changed;

  for (const auto& [client, entry] : update.clients) {
    const bool is_null = entry.state == kNullState;
    Awareness::Shard& shard = awareness.shard_for(client);
    std::lock_guard lock(shard.mu);
    auto it = shard.records.find(client);
    if (it == shard.records.end()) {
      ClientPresence fresh;
      if (!is_null) fresh.state = entry.state;
      fresh.clock = entry.clock;
      fresh.last_updated = now;
      shard.records.emplace(client, std::move(fresh));
      if (!is_null && observed) report.added.push_back(client);
      continue;
    }

    ClientPresence& record = it->second;
    if (is_null && record.clock == entry.clock && record.state) {
      // An explicit removal at the same clock wins over the state that clock carried.
    } else if (record.clock >= entry.clock) {
      continue;  // stale or repeated
    } else if (!is_null) {
      if (observed) {
        report.updated.push_back(client);
        if (record.state && *record.state != entry.state) changed.push_back(client);
      }
      record.state = entry.state;
      record.clock = entry.clock;
      record.last_updated = now;
      continue;
    }

    // Removal.
    if (client == awareness.client_id_ && record.state) {
      // A peer believes this replica has gone; it has not. Keep the state and move past the
      // clock the peer used, so the next renewal of the own state wins everywhere.
      record.clock = next_clock(entry.clock);
      record.last_updated = now;
      continue;
    }
    record.state.reset();
    record.clock = entry.clock;
    record.last_updated = now;
    if (observed) report.removed.push_back(client);
  }

  if (!observed || report.empty()) return;
  AwarenessChange change{report.added, std::move(changed), report.removed};
  awareness.notify(change, report);
}

void remove_awareness_state(Awareness& awareness, ClientID client) {
  remove_awareness_states(awareness, std::span<const ClientID>(&client, 1));
}

void remove_awareness_states(Awareness& awareness, std::span<const ClientID> clients) {
  // Both questions are asked before a shard is locked (see apply_awareness_update).
  const bool change_observed = awareness.has_change_observers();
  const bool observed = change_observed || awareness.has_any_observers();
  AwarenessChange change;
  for (const ClientID client : clients) {
    bool report = false;
    {
      Awareness::Shard& shard = awareness.shard_for(client);
      std::lock_guard lock(shard.mu);
      auto it = shard.records.find(client);
      if (it == shard.records.end()) {
        ClientPresence gone;
        gone.clock = 1;
        gone.last_updated = awareness.now_();
        shard.records.emplace(client, std::move(gone));
        report = change_observed;
      } else {
        // last_updated keeps the time of the last update the client itself made.
        it->second.state.reset();
        it->second.clock = next_clock(it->second.clock);
        report = observed;
      }
    }
    if (report) change.removed.push_back(client);
  }
  if (change.removed.empty()) return;
  awareness.notify(change, change);
}

Result<AwarenessUpdate, AwarenessError> awareness_update_all(const Awareness& awareness) {
  // One pass, shard by shard: a record is never deleted, so every client found here can be
  // written, and no second lookup is needed.
  AwarenessUpdate update;
  for (const Awareness::Shard& shard : awareness.shards_) {
    std::lock_guard lock(shard.mu);
    for (const auto& [client, record] : shard.records) {
      if (!record.state) continue;
      update.clients[client] = AwarenessUpdateEntry{record.clock, *record.state};
    }
  }
  return update;
}

Result<AwarenessUpdate, AwarenessError> awareness_update_for(const Awareness& awareness,
                                                             std::span<const ClientID> clients) {
  AwarenessUpdate update;
  update.clients.reserve(clients.size());
  for (ClientID client : clients) {
    const Awareness::Shard& shard = awareness.shard_for(client);
    std::lock_guard lock(shard.mu);
    auto it = shard.records.find(client);
    if (it == shard.records.end()) return Err{AwarenessError::client_not_found(client)};
    const ClientPresence& record = it->second;
    update.clients[client] =
        AwarenessUpdateEntry{record.clock, record.state ? *record.state : std::string(kNullState)};
  }
  return update;
}

Status<AwarenessError> Awareness::set_local_state(std::optional<std::string_view> json) {
  std::optional<std::string> state;
  if (json) {
    auto parsed = parse_json_text(*json);
    if (!parsed.ok()) return Err{AwarenessError::serialize_state(json_error_text(parsed.error()))};
    if (!parsed->is(DocValue::Kind::Null)) state = std::string(*json);
  }

  const uint64_t now = now_();
  const bool observed = has_any_observers();
  AwarenessChange report;
  std::vector<ClientID> changed;
  {
    Shard& shard = shard_for(client_id_);
    std::lock_guard lock(shard.mu);
    auto it = shard.records.find(client_id_);
    if (it == shard.records.end()) {
      ClientPresence fresh;
      fresh.state = state;
      fresh.clock = 0;
      fresh.last_updated = now;
      shard.records.emplace(client_id_, std::move(fresh));
      if (state && observed) report.added.push_back(client_id_);
    } else {
      // The same rules as a peer's update with the next clock, so every replica (this one
      // included) reports the change alike.
      ClientPresence& record = it->second;
      if (observed) {
        if (state) {
          report.updated.push_back(client_id_);
          if (record.state && *record.state != *state) changed.push_back(client_id_);
        } else if (record.state) {
          report.removed.push_back(client_id_);
        }
      }
      record.state = std::move(state);
      record.clock = next_clock(record.clock);
      record.last_updated = now;
    }
  }
  if (observed && !report.empty()) {
    AwarenessChange change{report.added, std::move(changed), report.removed};
    notify(change, report);
  }
  return Unit{};
}

std::optional<std::string> Awareness::local_state() const {
  auto record = presence(client_id_);
  if (!record) return std::nullopt;
  return record->state;
}

}  // namespace crdt
