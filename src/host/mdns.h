// The host on the local network: its DNS-SD announcement while an office is served, its
// withdrawal when the host servers stop, and the discovery of other hosts for the desktop;
// `MdnsAnnouncer` gives them to the host as its `Announcer`.
//
// Every host announces the service type "_pavlet._tcp.local." with the host name
// "pavlet.local." (what the connect dialog shows). Its instance name is "pavlet-" followed by the
// open office's id, so that each host has a name of its own: a host leaves out only its own
// announcement when it lists others, and hosts on one network do not collapse into one.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/base/json_reader.h"
#include "src/host/announcer.h"
#include "src/host/mdns_daemon.h"

namespace pavlet {

inline constexpr std::string_view kMdnsServiceType = "_pavlet._tcp.local.";
inline constexpr std::string_view kMdnsHostName = "pavlet.local.";
inline constexpr std::string_view kMdnsInstancePrefix = "pavlet-";
inline constexpr std::chrono::seconds kDiscoveryWindow{3};
// How long the withdrawal waits for the responder to send its goodbye.
inline constexpr std::chrono::milliseconds kWithdrawalWait{500};
inline constexpr std::string_view kDefaultDisplayName = "Pavlet host";

// The service type and its sub-type, split at "._sub.".
struct ServiceType {
  std::string type;
  std::optional<std::string> subtype;
};
ServiceType split_service_type(std::string_view service_type);

// "pavlet-" and the office id, cut to the 63 bytes a label holds (never inside a character).
std::string instance_name(std::string_view office_id);
// "{instance}.{service type}".
std::string full_service_name(std::string_view instance);

// The machine's node name as the TXT entry "host" shows it.
std::string host_display_name();
// The same for a given node name: invalid UTF-8 shown as U+FFFD, white space trimmed, every
// trailing ".local" removed (case matters), "Pavlet host" when nothing is left.
std::string host_display_name_from(std::string_view node_name);

// The TXT entries of the announcement, in a hash map (so in no fixed order): "ver", "ws",
// "host", "oid".
using TxtEntries = std::unordered_map<std::string, std::string>;
TxtEntries announcement_txt(std::uint16_t ws_port, std::string_view office_id,
                            std::string display_name);
// The entries as TXT strings, or why DNS-SD refuses them: a key that is empty, not printable
// ASCII or holds "=", or an entry longer than 255 bytes.
mdns::Result<std::vector<std::string>> txt_strings(const TxtEntries& entries);

// "ws" read as a 16-bit unsigned decimal with an optional leading "+"; none otherwise.
std::optional<std::uint16_t> parse_ws_port(std::string_view text);
DiscoveredHost discovered_host_from(const mdns::ServiceResolved& service);
// The object the desktop command answers: "name", "fullName", "ips", "port", "wsPort",
// "version".
json::Value discovered_host_value(const DiscoveredHost& host);

// What the slot holds while the host is announced: the registered full name and the responder
// that answers for it (discovery browses through the same one).
struct MdnsResponder {
  std::string full_name;
  std::shared_ptr<mdns::MdnsDaemon> daemon;
};

// A mutex over the optional responder. A holder that leaves by an exception marks it broken:
// later holders see `broken()` and treat the slot as unusable.
class MdnsSlot {
 public:
  class Guard {
   public:
    explicit Guard(MdnsSlot& slot)
        : slot_(slot), lock_(slot.mu_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) slot_.broken_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool broken() const { return slot_.broken_; }
    std::optional<MdnsResponder>& operator*() { return slot_.value_; }
    std::optional<MdnsResponder>* operator->() { return &slot_.value_; }

   private:
    MdnsSlot& slot_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mu_;
  std::optional<MdnsResponder> value_;
  bool broken_ = false;
};

// Announces the host: a responder made for it, the service registered with the machine's LAN
// addresses, and the responder kept in the slot. Every failure is logged, none is returned; a
// slot that holds a responder already is left as it is.
void announce_host(MdnsSlot& slot, std::string_view office_id, std::uint16_t http_port,
                   std::uint16_t ws_port);
// The same with the addresses given.
void announce_host(MdnsSlot& slot, std::string_view office_id, std::uint16_t http_port,
                   std::uint16_t ws_port, const std::vector<std::string>& addresses);

// Takes the responder out of the slot, sends the goodbye (waiting at most `wait` for it) and
// shuts the responder down. Nothing happens when the slot is empty or broken.
void withdraw_announcement(MdnsSlot& slot, std::chrono::milliseconds wait = kWithdrawalWait);

// Browses for `kDiscoveryWindow` through the slot's responder (leaving out its own service) or a
// responder made for the call, and gives one host per full name, the later resolution winning.
// Blocking; never fails (failures give an empty list).
std::vector<DiscoveredHost> discover_hosts_on_lan(MdnsSlot& slot);

// Ends one browse of the service type on a responder; other browses of it (a discovery running
// at the same time) go on.
support::Status<std::string> stop_service_browse(mdns::MdnsDaemon& daemon,
                                                 const mdns::Browse& browse);

// The host's real announcer: the mdns slot and the three operations over it. Shared by the
// whole process; every call blocks (the host makes them on blocking workers).
class MdnsAnnouncer final : public Announcer {
 public:
  void announce(const Announcement& a) override {
    announce_host(slot_, a.office_id, a.http_port, a.ws_port);
  }
  void withdraw() override { withdraw_announcement(slot_); }
  std::vector<DiscoveredHost> discover() override { return discover_hosts_on_lan(slot_); }

  MdnsSlot& slot() { return slot_; }

 private:
  MdnsSlot slot_;
};

}  // namespace pavlet
