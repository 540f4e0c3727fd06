// What the host's browser learns from the answers it hears: a cache of the records that belong
// to the service types it browses, kept per sender, and the services that resolve from it. No
// sockets and no clock here; the daemon (mdns_daemon.h) feeds it packets and the time.
//
// A service resolves when one sender has given its PTR, SRV and TXT records; it takes that
// sender's address records of the SRV target. Every host of ours names the same target
// ("pavlet.local."), so addresses are only ever paired with the sender that gave the service.
// The cache is bounded, so a flood of answers cannot exhaust the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "src/host/mdns_codec.h"

namespace pavlet::mdns {

// A service whose PTR was heard but which has not resolved yet.
struct ServiceFound {
  std::string full_name;
  Ipv4 sender{};
  friend bool operator==(const ServiceFound&, const ServiceFound&) = default;
};
struct ServiceResolved {
  std::string full_name;  // the instance's name as text, "pavlet-k3.._pavlet._tcp.local."
  std::string host_name;  // the SRV target as text, "pavlet.local."
  std::uint16_t port = 0;
  std::vector<Ipv4> addresses;   // the sender's A records of the target
  std::vector<std::string> txt;  // the TXT strings as the sender wrote them
  Ipv4 sender{};
  friend bool operator==(const ServiceResolved&, const ServiceResolved&) = default;
};
// A resolved service whose records have expired or were withdrawn.
struct ServiceRemoved {
  std::string full_name;
  Ipv4 sender{};
  friend bool operator==(const ServiceRemoved&, const ServiceRemoved&) = default;
};
using BrowseEvent = std::variant<ServiceFound, ServiceResolved, ServiceRemoved>;

// An event for the browses of one service type (the key of its name).
struct TypedEvent {
  std::string type_key;
  BrowseEvent event;
};

// The value of `key` among DNS-SD TXT strings: keys compared without regard to ASCII case, the
// first match counts; a string without "=" or with a value that is not UTF-8 gives empty text.
// None when no string has the key.
std::optional<std::string> txt_value(const std::vector<std::string>& strings, std::string_view key);

class ServiceBrowser {
 public:
  using Clock = std::chrono::steady_clock;

  // At most this many records are cached; further ones are dropped until some expire.
  static constexpr std::size_t kMaxRecords = 2048;
  // A record whose TTL is 0 (a goodbye), or that a cache-flush record from the same sender
  // replaces, lives on for this long.
  static constexpr std::chrono::seconds kGrace{1};
  // Follow-up questions for one name and kind are asked at most this often, at most
  // `kMaxFollowUps` times.
  static constexpr std::chrono::seconds kFollowUpSpacing{1};
  static constexpr int kMaxFollowUps = 3;
  // At most this many questions per round, so that they fit in one packet; the rest wait for the
  // next round.
  static constexpr std::size_t kMaxQuestions = 32;

  // Starts or ends one interest in a service type; types are counted, and the cache is emptied
  // when the last interest ends.
  void watch(const Name& type);
  void unwatch(const Name& type);
  bool watching() const { return !types_.empty(); }

  // Takes the records of one response from `sender` that belong to a watched type.
  std::vector<TypedEvent> on_response(const Message& response, const Ipv4& sender,
                                      Clock::time_point now);
  // Drops the records that have expired by `now`.
  std::vector<TypedEvent> expire(Clock::time_point now);
  // The questions that would complete services heard of but not resolved.
  std::vector<Question> follow_ups(Clock::time_point now);
  // The services of `type` resolved now.
  std::vector<ServiceResolved> resolved(const Name& type) const;

  std::size_t cached_records() const { return count_; }

 private:
  struct Entry {
    Record record;
    Clock::time_point received;
    Clock::time_point expires;
  };
  // Sender, name key, kind.
  using Key = std::tuple<std::uint32_t, std::string, std::uint16_t>;
  // Sender and the instance's name key.
  using Instance = std::pair<std::uint32_t, std::string>;
  struct Watched {
    Name type;
    int count = 0;
  };

  const Watched* watched_type_of(const Record& r) const;
  bool wanted(const Record& r, std::uint32_t sender) const;
  void insert(const Record& r, std::uint32_t sender, Clock::time_point now);
  const std::vector<Entry>* entries(std::uint32_t sender, const Name& name,
                                    std::uint16_t type) const;
  std::optional<ServiceResolved> resolve(std::uint32_t sender, const Name& instance) const;
  // Brings `last_` in line with the cache for every instance of the given senders (all when
  // none), giving the events of what changed.
  std::vector<TypedEvent> settle(std::optional<std::uint32_t> sender);

  std::map<std::string, Watched> types_;
  std::map<Key, std::vector<Entry>> cache_;
  std::size_t count_ = 0;
  // What was last told about each instance: resolved, or only found.
  struct Told {
    std::string type_key;
    std::optional<ServiceResolved> resolved;
  };
  std::map<Instance, Told> last_;
  std::map<std::pair<std::string, std::uint16_t>, std::pair<Clock::time_point, int>> asked_;
};

}  // namespace pavlet::mdns
