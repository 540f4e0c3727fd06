/*
 * Builds the session description a client needs and writes it as JSON. build_host_session copies
 * the manifest, awaits the network facts from NetworkCache, then lists the machine's addresses and
 * hands the parts to assemble_host_session, which only combines them. The cache runs probe_network
 * on the blocking pool, so the two external commands don't hold up the coroutine's own thread. Its
 * stored value is guarded by a plain mutex held briefly, and refreshes are serialized by a
 * separate async mutex that is taken first.
 */
#include "src/api/host_session.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "src/async/blocking.h"
#include "src/base/process.h"
#include "src/base/utf8.h"

namespace pavlet {
namespace asio = boost::asio;

namespace {

// An absent text becomes an explicit null, so the key stays in the object and its shape does not
// depend on which values are set.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value(nullptr);
}

// Output of a command that ran and exited with status 0; none otherwise.
std::optional<std::string> successful_output(const std::string& program,
                                             const std::vector<std::string>& args,
                                             std::chrono::milliseconds timeout) {
  auto ran = run_process(program, args, ProcessOptions{.timeout = timeout});
  if (!ran || ran->exit_code != 0) return std::nullopt;
  return std::move(ran->out);
}

}  // namespace

json::Value host_session_value(const HostSession& s) {
  json::Value network = json::Value::object();
  network["kind"] = s.network.kind;
  network["ssid"] = optional_text(s.network.ssid);
  json::Value ips = json::Value::array();
  for (const auto& ip : s.local_ips)
    ips.push_back(ip);
  json::Value v = json::Value::object();
  v["wsUrl"] = s.ws_url;
  v["wsPort"] = s.ws_port;
  v["httpPort"] = s.http_port;
  v["persistenceDegraded"] = s.persistence_degraded;
  v["network"] = std::move(network);
  v["localIps"] = std::move(ips);
  v["officeId"] = s.office_id;
  v["officeName"] = s.office_name;
  v["officeShade"] = optional_text(s.office_shade);
  v["officeCabinet"] = optional_text(s.office_cabinet);
  return v;
}

std::string host_session_json(const HostSession& session) {
  return json::compact(host_session_value(session));
}

std::string session_host_name(std::optional<std::string_view> host_header) {
  if (!host_header) return "localhost";
  for (char ch : *host_header) {
    auto c = static_cast<unsigned char>(ch);
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return "localhost";
  }
  return std::string(host_header->substr(0, host_header->find(':')));
}

OfficeManifest manifest_snapshot(const SharedManifest& manifest) {
  return manifest.snapshot();
}

HostSession assemble_host_session(const OfficeManifest& manifest, std::string office_id,
                                  std::uint16_t http_port, std::uint16_t ws_port,
                                  std::string_view host_name, bool persistence_degraded,
                                  NetworkInfo network, std::vector<std::string> local_ips) {
  HostSession s;
  s.ws_url = fmt::format("ws://{}:{}", host_name, ws_port);
  s.ws_port = ws_port;
  s.http_port = http_port;
  s.persistence_degraded = persistence_degraded;
  s.network = std::move(network);
  s.local_ips = std::move(local_ips);
  s.office_id = std::move(office_id);
  s.office_name = manifest.name;
  s.office_shade = manifest.shade;
  s.office_cabinet = manifest.cabinet;
  return s;
}

// --- The network -------------------------------------------------------------------------------

std::optional<std::string> ssid_from_iwgetid(std::string_view output) {
  // Decoding comes before trimming, so the trim works on valid UTF-8 whatever bytes the command
  // printed.
  std::string ssid = utf8::trim(utf8::lossy(output));
  if (ssid.empty()) return std::nullopt;
  return ssid;
}

std::optional<std::string> ssid_from_nmcli(std::string_view output) {
  const std::string text = utf8::lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A last line without a newline leaves rest empty, which ends the loop after that line has
    // been checked.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The size test passes over a bare "yes:", an active entry with no name, and the search goes
    // on. "no:Cafe" followed by "yes:Home" gives "Home".
    if (line.size() > 4 && line.starts_with("yes:")) return std::string(line.substr(4));
  }
  return std::nullopt;
}

NetworkInfo probe_network(std::chrono::milliseconds command_timeout) {
  // A command that succeeds but names no network falls through to the next one, just like a failed
  // command. Each has its own time limit, so the two together can take about twice
  // command_timeout.
  if (auto out = successful_output("iwgetid", {"-r"}, command_timeout)) {
    if (auto ssid = ssid_from_iwgetid(*out)) return NetworkInfo::wifi(std::move(*ssid));
  }
  if (auto out = successful_output("nmcli", {"-t", "-f", "ACTIVE,SSID", "device", "wifi"},
                                   command_timeout)) {
    if (auto ssid = ssid_from_nmcli(*out)) return NetworkInfo::wifi(std::move(*ssid));
  }
  return NetworkInfo::lan();
}

NetworkCache::NetworkCache()
    : NetworkCache([] { return std::chrono::steady_clock::now(); },
                   [] { return probe_network(kNetworkCommandTimeout); }) {}

NetworkCache::NetworkCache(Clock clock, Probe probe)
    : clock_(std::move(clock)), probe_(std::move(probe)) {}

NetworkCache& NetworkCache::process() {
  // A function-local static is constructed on first use, and the language makes that safe when
  // several threads arrive at once.
  static NetworkCache cache;
  return cache;
}

std::optional<NetworkInfo> NetworkCache::fresh() {
  std::lock_guard lock(mu_);
  if (!value_) return std::nullopt;
  // The cast drops the fraction: an age of 59.9 seconds counts as 59 and is still fresh, while
  // exactly 60 is stale.
  auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_() - value_->second);
  if (age < kNetworkCacheValidity) return value_->first;
  return std::nullopt;
}

asio::awaitable<NetworkInfo> NetworkCache::read() {
  // A fresh value is returned without touching refresh_, so these readers don't queue behind one
  // another's refresh.
  if (auto cached = fresh()) co_return std::move(*cached);
  // The guard lives in the coroutine frame until co_return, so it stays held while the probe runs.
  // Waiting here suspends the coroutine instead of blocking its thread. The plain mutex mu_ must
  // not be held across a co_await, which is why it is locked only in short scopes.
  rt::MutexGuard refreshing = co_await refresh_.lock();
  // Whoever held the refresh before us may have just stored a fresh value.
  if (auto cached = fresh()) co_return std::move(*cached);
  NetworkInfo info;
  try {
    info = co_await rt::run_blocking([this] { return probe_(); });
  } catch (const std::exception&) {
    // The blocking pool stopped under us (shutdown): no network facts, and nothing cached.
    co_return NetworkInfo::lan();
  }
  {
    std::lock_guard lock(mu_);
    // The clock is read after the probe, so the time the commands took does not count towards the
    // value's age. info is copied because it is still returned below.
    value_.emplace(info, clock_());
  }
  co_return info;
}

asio::awaitable<NetworkInfo> read_network_info(NetworkCache& cache) {
  co_return co_await cache.read();
}

// --- The running host --------------------------------------------------------------------------

asio::awaitable<HostSession> build_host_session(HostContext context, std::string host_name,
                                                bool persistence_degraded, NetworkCache& cache) {
  // With no manifest in the context, the default-constructed one supplies the name, shade and
  // cabinet.
  OfficeManifest manifest;
  if (context.manifest) manifest = manifest_snapshot(*context.manifest);
  // This may suspend for as long as a refresh takes. context and host_name are taken by value so
  // that they live in the coroutine frame meanwhile; cache is a reference and must outlive the
  // call.
  NetworkInfo network = co_await read_network_info(cache);
  co_return assemble_host_session(manifest, std::move(context.office_id), context.http_port,
                                  context.ws_port, host_name, persistence_degraded,
                                  std::move(network), lan_ipv4_addresses());
}

std::optional<HostContext> current_host_context(const rt::WatchCell<HostContext>& host_state) {
  return host_state.get();
}

// --- Addresses ---------------------------------------------------------------------------------

std::vector<std::string> lan_ipv4_texts(const std::vector<std::array<std::uint8_t, 4>>& addresses) {
  std::vector<std::string> texts;
  for (const auto& a : addresses) {
    if (a[0] == 127) continue;
    texts.push_back(fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]));
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

std::vector<std::string> lan_ipv4_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::vector<std::array<std::uint8_t, 4>> addresses;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface entry may have no address at all, so the null test must precede the family
    // test. Only AF_INET entries may be read as sockaddr_in below.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in in{};
    std::memcpy(&in, i->ifa_addr, sizeof in);
    std::array<std::uint8_t, 4> octets{};
    // s_addr is stored in network byte order, so copying its bytes puts the first octet in
    // octets[0] on any machine.
    std::memcpy(octets.data(), &in.sin_addr.s_addr, 4);
    addresses.push_back(octets);
  }
  ::freeifaddrs(list);
  return lan_ipv4_texts(addresses);
}

}  // namespace pavlet
