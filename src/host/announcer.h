// How the host makes itself known on the local network and finds other hosts there: one small
// interface, so that the host runtime runs (and is tested) without a network responder.
//
// The host calls `announce` once its HTTP and board servers run for an office, `withdraw` first
// when it stops them, and `discover` for the desktop command that lists the other hosts. The
// program entry installs the real implementation (DNS-SD over multicast DNS) in `HostOptions`;
// without one the host uses `NullAnnouncer`, which does nothing and finds nobody.
//
// Every call blocks and may take its time (the responder runs on a thread of its own): the host
// calls them on a blocking worker, never on an async worker. An implementation is shared by the
// whole process and must accept calls from any thread; `discover` may run while the host
// announces, withdraws or starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pavlet {

// What an announcement carries besides what the announcer finds itself (the machine's name and
// its LAN addresses): the running host's office and ports.
struct Announcement {
  std::string office_id;        // TXT "oid"
  std::uint16_t http_port = 0;  // the service's port, as bound
  std::uint16_t ws_port = 0;    // TXT "ws", as bound

  friend bool operator==(const Announcement&, const Announcement&) = default;
};

// One other host found on the network; fields in the order the desktop command writes them as
// JSON keys ("name", "fullName", "ips", "port", "wsPort", "version").
struct DiscoveredHost {
  std::string name;                      // its TXT "host", else its host name without trailing dots
  std::string full_name;                 // the full name of its service; one record per full name
  std::vector<std::string> ips;          // IPv4 addresses in dotted decimal, in no fixed order
  std::uint16_t port = 0;                // the service's port: that host's HTTP port
  std::optional<std::uint16_t> ws_port;  // TXT "ws" as a 16-bit decimal number, else none
  std::optional<std::string> version;    // TXT "ver" unchanged, else none

  friend bool operator==(const DiscoveredHost&, const DiscoveredHost&) = default;
};

class Announcer {
 public:
  virtual ~Announcer() = default;

  // Announces the host that has just started for `announcement.office_id`. Never fails the
  // start: the implementation logs its own failures and the host runs on unannounced. While an
  // earlier announcement is still held, it is kept unchanged and nothing is logged.
  virtual void announce(const Announcement& announcement) = 0;

  // Takes the announcement back, if one is held: asks the responder to unregister it, waits at
  // most 0.5 s for the answer (its absence is accepted alike) and shuts the responder down
  // without waiting for that. Never fails; failures are logged. Returns at once when nothing is
  // announced. The host's stop limit starts after it returns.
  virtual void withdraw() = 0;

  // Browses for other hosts for the discovery window (3 s) and gives one record per service
  // resolved, leaving out this host's own announcement. Never fails: failures give an empty list.
  virtual std::vector<DiscoveredHost> discover() = 0;
};

// The announcer of a host that does not announce itself: every call returns at once.
class NullAnnouncer final : public Announcer {
 public:
  void announce(const Announcement&) override {}
  void withdraw() override {}
  std::vector<DiscoveredHost> discover() override { return {}; }
};

}  // namespace pavlet
