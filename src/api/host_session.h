// The facts a client needs to join the host (`HostSession`): where the board server listens,
// whether stored boards are at risk, the network the host is on, the addresses it can be reached
// at and the open office. Also the small readers of the running host's state other modules use:
// `manifest_snapshot` and the machine's LAN addresses.
//
// The Wi-Fi name comes from external commands, so it is cached for a minute and refreshed by one
// caller at a time on the blocking pool.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/api/api_state.h"
#include "src/async/mutex.h"
#include "src/async/watch.h"
#include "src/base/json_reader.h"
#include "src/office/office.h"

namespace pavlet {

// The network the host is on: "wifi" with its SSID, or "lan" without one.
struct NetworkInfo {
  std::string kind = "lan";
  std::optional<std::string> ssid;

  static NetworkInfo lan() { return NetworkInfo{}; }
  static NetworkInfo wifi(std::string ssid) { return NetworkInfo{"wifi", std::move(ssid)}; }
  friend bool operator==(const NetworkInfo&, const NetworkInfo&) = default;
};

struct HostSession {
  std::string ws_url;  // "wsUrl", "ws://{host name}:{ws_port}"
  std::uint16_t ws_port = 0;
  std::uint16_t http_port = 0;
  bool persistence_degraded = false;
  NetworkInfo network;
  std::vector<std::string> local_ips;  // "localIps"
  std::string office_id;
  std::string office_name;
  std::optional<std::string> office_shade;
  std::optional<std::string> office_cabinet;

  friend bool operator==(const HostSession&, const HostSession&) = default;
};

// The session as a JSON object, keys in member order, absent values as null. The desktop
// command appends "officePath" to it.
json::Value host_session_value(const HostSession& session);
// The same written compactly, as "/api/session" answers it.
std::string host_session_json(const HostSession& session);

// The host name a browser used, from its "host" header: the text before the first ":";
// "localhost" when the header is missing or holds a byte other than a tab or 0x20..0x7E.
std::string session_host_name(std::optional<std::string_view> host_header);

// A consistent copy of the open office's manifest, under its read lock.
OfficeManifest manifest_snapshot(const SharedManifest& manifest);

// The session from its parts: the manifest's name, shade and cabinet; "wsUrl" from `host_name`
// (used unchanged, even when empty) and `ws_port`.
HostSession assemble_host_session(const OfficeManifest& manifest, std::string office_id,
                                  std::uint16_t http_port, std::uint16_t ws_port,
                                  std::string_view host_name, bool persistence_degraded,
                                  NetworkInfo network, std::vector<std::string> local_ips);

// --- The network -------------------------------------------------------------------------------

// The SSID printed by "iwgetid -r": the output (not UTF-8 shown as U+FFFD) trimmed; none when
// nothing is left.
std::optional<std::string> ssid_from_iwgetid(std::string_view output);
// The SSID printed by "nmcli -t -f ACTIVE,SSID device wifi": the rest of the first line longer
// than four bytes that begins with "yes:", untrimmed and with nmcli's escapes kept.
std::optional<std::string> ssid_from_nmcli(std::string_view output);

// Asks "iwgetid", then "nmcli", each with a fixed argument list and `command_timeout`; "lan"
// when neither names a network. Blocking; never fails.
NetworkInfo probe_network(std::chrono::milliseconds command_timeout);

inline constexpr std::chrono::seconds kNetworkCacheValidity{60};
inline constexpr std::chrono::milliseconds kNetworkCommandTimeout{2000};

// The last network facts with the time they were found. A value is used while fewer than 60
// whole seconds have passed; a stale one is refreshed by one caller at a time, on the blocking
// pool, and callers that find it stale meanwhile wait for that refresh instead of starting the
// commands again.
class NetworkCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Probe = std::function<NetworkInfo()>;

  // The real clock and `probe_network` with the 2-second command limit.
  NetworkCache();
  NetworkCache(Clock clock, Probe probe);
  NetworkCache(const NetworkCache&) = delete;
  NetworkCache& operator=(const NetworkCache&) = delete;

  // The process-wide cache; it outlives office switches.
  static NetworkCache& process();

  boost::asio::awaitable<NetworkInfo> read();

 private:
  std::optional<NetworkInfo> fresh();

  Clock clock_;
  Probe probe_;
  std::mutex mu_;
  std::optional<std::pair<NetworkInfo, std::chrono::steady_clock::time_point>> value_;
  rt::AsyncMutex refresh_;
};

// The network facts from the process-wide cache.
boost::asio::awaitable<NetworkInfo> read_network_info(
    NetworkCache& cache = NetworkCache::process());

// --- The running host --------------------------------------------------------------------------

// The session of the running host as a client that reached it as `host_name` sees it: the
// office as its manifest is now, the network facts (from `cache`, refreshed when stale), the
// machine's LAN addresses (read anew) and `persistence_degraded` as given. Never fails.
boost::asio::awaitable<HostSession> build_host_session(
    HostContext context, std::string host_name, bool persistence_degraded,
    NetworkCache& cache = NetworkCache::process());

// A copy of the context the host servers published, or none while they do not run. Does not
// wait.
std::optional<HostContext> current_host_context(const rt::WatchCell<HostContext>& host_state);

// --- Addresses ---------------------------------------------------------------------------------

// The IPv4 addresses of every interface (up or down) but 127.x.x.x, in dotted decimal, sorted
// as text (10.0.0.10 before 10.0.0.9), each once; empty when the list cannot be read.
std::vector<std::string> lan_ipv4_addresses();
// The same rule over given addresses (octets in network order).
std::vector<std::string> lan_ipv4_texts(const std::vector<std::array<std::uint8_t, 4>>& addresses);

}  // namespace pavlet
