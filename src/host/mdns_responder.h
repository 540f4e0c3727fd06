// What the host's responder says about the services registered with it: the records of each
// service, the answer to a query heard on an interface, and the unsolicited announcement and
// goodbye. No sockets and no clock here; the daemon (mdns_daemon.h) sends what this gives.
//
// Every host names the same host, "pavlet.local.", so that name is never probed or defended;
// its address records are shared ones (no cache-flush bit), and a browser pairs them with the
// sender that gave the service (mdns_browser.h). The service's own records are unique to its
// instance name and carry the cache-flush bit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/host/mdns_codec.h"
#include "src/host/mdns_net.h"

namespace pavlet::mdns {

inline constexpr std::uint32_t kPtrTtl = 4500;
inline constexpr std::uint32_t kSrvTtl = 120;
inline constexpr std::uint32_t kTxtTtl = 4500;
inline constexpr std::uint32_t kATtl = 120;
// Answers to a legacy query (not from port 5353) live at most this long in its cache.
inline constexpr std::uint32_t kLegacyTtl = 10;

// "_services._dns-sd._udp.local.": the list of service types on the link.
const Name& services_enumeration_name();

struct ServiceInfo {
  Name type;             // "_pavlet._tcp.local."
  std::string instance;  // the first label of the full name
  Name host;             // the target of the service record
  std::vector<Ipv4> addresses;
  std::uint16_t port = 0;
  std::vector<std::string> txt;  // "key=value" strings, already checked

  Name full_name() const { return type.prefixed(instance); }
};

class ServiceResponder {
 public:
  // Refuses a second service of the same full name and a service whose records the wire cannot
  // hold (a label over 63 bytes, a name over 255, a TXT string over 255, an empty label).
  support::Status<std::string> add(ServiceInfo service);
  // The service, taken out; none when no service has that full name.
  std::optional<ServiceInfo> remove(const Name& full_name);
  bool has(const Name& full_name) const;
  const std::vector<ServiceInfo>& services() const { return services_; }

  // The reply to `query` heard on an interface with `nets`, or none when it asks for nothing
  // registered here. A legacy reply echoes the query's id and questions, caps every TTL at
  // `kLegacyTtl` and sets no cache-flush bit.
  std::optional<Message> answer(const Message& query, std::span<const Ipv4Net> nets,
                                bool legacy) const;

  // Every record of `service` for an interface with `nets`, unsolicited, the service type's
  // entry in the enumeration too.
  static Message announcement(const ServiceInfo& service, std::span<const Ipv4Net> nets);
  // The same with TTL 0, for a service just removed; records that a service still registered
  // shares with it (its address records, its type's enumeration entry) are left out.
  Message goodbye(const ServiceInfo& removed, std::span<const Ipv4Net> nets) const;

 private:
  std::vector<ServiceInfo> services_;
};

}  // namespace pavlet::mdns
