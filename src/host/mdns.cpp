/*
 * Announces this host as a DNS-SD service over multicast DNS, takes the announcement back, and
 * browses for other hosts. The functions that do so share one `MdnsSlot`, which holds a
 * `MdnsResponder` while the host is announced and is empty otherwise. Announcing fills it,
 * withdrawing empties it, and discovery borrows its daemon or starts one of its own. These three
 * return no errors; what fails is at most logged. The helpers before them build the names and TXT
 * strings and turn a resolved service into a `DiscoveredHost` and its JSON.
 */
#include "src/host/mdns.h"

#include <arpa/inet.h>
#include <sys/utsname.h>

#include <cstring>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "src/api/host_session.h"
#include "src/base/log.h"
#include "src/base/utf8.h"
#include "src/base/version.h"

namespace pavlet {
namespace {

constexpr std::string_view kLocalSuffix = ".local";
constexpr std::size_t kMaxTxtEntry = 255;

std::optional<mdns::Ipv4> parse_ipv4(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  mdns::Ipv4 out{};
  std::memcpy(out.data(), &a.s_addr, 4);
  return out;
}

mdns::Name service_type_name() {
  return mdns::Name::from_text(kMdnsServiceType);
}

}  // namespace

ServiceType split_service_type(std::string_view service_type) {
  constexpr std::string_view kSub = "._sub.";
  // The subtype stands in front: "_printer._sub._http._tcp.local." gives the type
  // "_http._tcp.local." and the subtype "_printer".
  const auto at = service_type.find(kSub);
  if (at == std::string_view::npos) return {std::string(service_type), std::nullopt};
  return {std::string(service_type.substr(at + kSub.size())),
          std::string(service_type.substr(0, at))};
}

std::string instance_name(std::string_view office_id) {
  std::string name = std::string(kMdnsInstancePrefix) + std::string(office_id);
  if (name.size() > mdns::kMaxLabel) {
    std::size_t cut = mdns::kMaxLabel;
    // `name[cut]` is the first byte to be dropped. While it is a UTF-8 continuation byte the cut
    // lies inside a character, so it moves back to that character's first byte and the character
    // goes as a whole.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
      --cut;
    name.resize(cut);
  }
  return name;
}

std::string full_service_name(std::string_view instance) {
  return mdns::Name::from_text(kMdnsServiceType).prefixed(std::string(instance)).text();
}

std::string host_display_name() {
  utsname u{};
  if (::uname(&u) != 0) return host_display_name_from("");
  return host_display_name_from(u.nodename);
}

std::string host_display_name_from(std::string_view node_name) {
  std::string name = utf8::trim(utf8::lossy(node_name));
  // Repeated suffixes go too: "desk.local.local" becomes "desk". A name of just ".local" ends up
  // empty and gets the default, as does the empty text passed when `uname` fails.
  while (name.ends_with(kLocalSuffix))
    name.resize(name.size() - kLocalSuffix.size());
  return name.empty() ? std::string(kDefaultDisplayName) : name;
}

TxtEntries announcement_txt(std::uint16_t ws_port, std::string_view office_id,
                            std::string display_name) {
  return TxtEntries{
      {"ver", std::string(kAppVersion)},
      {"ws", std::to_string(ws_port)},
      {"host", std::move(display_name)},
      {"oid", std::string(office_id)},
  };
}

mdns::Result<std::vector<std::string>> txt_strings(const TxtEntries& entries) {
  std::vector<std::string> out;
  for (const auto& [key, value] : entries) {
    if (key.empty()) return support::Err{std::string("TXT key is empty")};
    for (char c : key) {
      // Bytes from 0x80 up fail in either case: as a signed `char` they are negative and so below
      // 0x20, as an unsigned one they are above 0x7E. "=" is refused since it ends the key in
      // "key=value".
      if (c < 0x20 || c > 0x7E || c == '=')
        return support::Err{
            fmt::format("TXT key \"{}\" is not printable ASCII without \"=\"", key)};
    }
    // The length of a TXT string is sent in one byte. For "oid" that leaves 255 - 3 - 1 = 251
    // bytes of value; a longer office id makes the announcement fail, since only the instance name
    // is shortened.
    if (key.size() + 1 + value.size() > kMaxTxtEntry)
      return support::Err{fmt::format("TXT entry \"{}\" is longer than 255 bytes", key)};
    out.push_back(key + "=" + value);
  }
  return out;
}

std::optional<std::uint16_t> parse_ws_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so `value` is at most 65535 before the next step and cannot
    // overflow 32 bits. "65536" reaches 6553 * 10 + 6 and gives none; "+080" gives 80.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

DiscoveredHost discovered_host_from(const mdns::ServiceResolved& service) {
  DiscoveredHost host;
  if (auto name = mdns::txt_value(service.txt, "host")) {
    host.name = std::move(*name);
  } else {
    host.name = service.host_name;
    while (host.name.ends_with('.'))
      host.name.pop_back();
  }
  host.full_name = service.full_name;
  for (const auto& a : service.addresses)
    host.ips.push_back(mdns::ipv4_text(a));
  host.port = service.port;
  if (auto ws = mdns::txt_value(service.txt, "ws")) host.ws_port = parse_ws_port(*ws);
  host.version = mdns::txt_value(service.txt, "ver");
  return host;
}

json::Value discovered_host_value(const DiscoveredHost& host) {
  json::Value v = json::Value::object();
  v["name"] = host.name;
  v["fullName"] = host.full_name;
  v["ips"] = host.ips;
  v["port"] = host.port;
  v["wsPort"] = host.ws_port ? json::Value(*host.ws_port) : json::Value(nullptr);
  v["version"] = host.version ? json::Value(*host.version) : json::Value(nullptr);
  return v;
}

void announce_host(MdnsSlot& slot, std::string_view office_id, std::uint16_t http_port,
                   std::uint16_t ws_port) {
  announce_host(slot, office_id, http_port, ws_port, lan_ipv4_addresses());
}

void announce_host(MdnsSlot& slot, std::string_view office_id, std::uint16_t http_port,
                   std::uint16_t ws_port, const std::vector<std::string>& addresses) {
  // Holds the reason of a failure so that the one warning at the end is logged after the slot's
  // lock is released. The paths that return early inside the block are not failures.
  std::string failure;
  {
    auto guard = slot.lock();
    if (guard.broken()) {
      failure = "mDNS responder mutex poisoned";
    } else {
      if (guard->has_value()) return;
      std::vector<mdns::Ipv4> ips;
      for (const auto& text : addresses) {
        if (auto ip = parse_ipv4(text)) ips.push_back(*ip);
      }
      if (ips.empty()) {
        log::module("mdns")->info("mDNS: no non-loopback IPs available, skipping registration");
        return;
      }
      auto daemon = mdns::MdnsDaemon::create();
      if (!daemon.ok()) {
        failure = fmt::format("Failed to create mDNS daemon: {}", daemon.error());
      } else if (auto txt = txt_strings(announcement_txt(ws_port, office_id, host_display_name()));
                 !txt.ok()) {
        failure = fmt::format("Failed to build mDNS ServiceInfo: {}", txt.error());
      } else {
        mdns::ServiceInfo info{service_type_name(),
                               instance_name(office_id),
                               mdns::Name::from_text(kMdnsHostName),
                               ips,
                               http_port,
                               std::move(txt).value()};
        // Read before `info` is moved away. The slot keeps it because withdrawing unregisters by
        // this name and discovery uses it to leave out the own service.
        const std::string full_name = info.full_name().text();
        if (auto registered = (*daemon)->register_service(std::move(info)); !registered.ok()) {
          failure = fmt::format("Failed to register mDNS service: {}", registered.error());
        } else {
          log::module("mdns")->info("mDNS: advertising {} on port {} ({} IPs)", kMdnsHostName,
                                    http_port, ips.size());
          *guard = MdnsResponder{full_name, std::move(daemon).value()};
          return;
        }
      }
    }
  }
  log::module("host")->warn("mDNS responder not started: {}", failure);
}

void withdraw_announcement(MdnsSlot& slot, std::chrono::milliseconds wait) {
  auto guard = slot.lock();
  if (guard.broken() || !guard->has_value()) return;
  // The slot is emptied first, whatever fails below, so a later announcement can start afresh.
  // `guard` lives to the end of the function, so other users of the slot wait until then.
  MdnsResponder responder = std::move(**guard);
  guard->reset();
  auto goodbye = responder.daemon->unregister(mdns::Name::from_text(responder.full_name));
  if (!goodbye.ok()) {
    log::module("mdns")->warn("mDNS unregister failed: {}", goodbye.error());
  } else {
    goodbye->wait_for(wait);
  }
  if (auto down = responder.daemon->shutdown(); !down.ok())
    log::module("mdns")->warn("mDNS daemon shutdown failed: {}", down.error());
  // Drops only this share of the daemon; a discovery under way may hold another.
  responder.daemon.reset();
}

support::Status<std::string> stop_service_browse(mdns::MdnsDaemon& daemon,
                                                 const mdns::Browse& browse) {
  return daemon.stop_browse(browse);
}

std::vector<DiscoveredHost> discover_hosts_on_lan(MdnsSlot& slot) {
  std::shared_ptr<mdns::MdnsDaemon> daemon;
  // Set only when the daemon is borrowed from the slot; below it also decides whether the daemon
  // may be shut down.
  std::optional<mdns::Name> own;
  {
    auto guard = slot.lock();
    if (guard.broken()) return {};
    if (guard->has_value()) {
      // The shared pointer keeps the daemon alive after the lock is released, so browsing does not
      // block the slot for the whole window.
      daemon = (*guard)->daemon;
      own = mdns::Name::from_text((*guard)->full_name);
    } else {
      auto made = mdns::MdnsDaemon::create();
      if (!made.ok()) {
        log::module("mdns")->warn("mDNS discover: failed to create daemon: {}", made.error());
        return {};
      }
      daemon = std::move(made).value();
    }
  }
  auto browse = daemon->browse(service_type_name());
  if (!browse.ok()) {
    log::module("mdns")->warn("mDNS browse failed: {}", browse.error());
    if (!own) (void)daemon->shutdown();
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + kDiscoveryWindow;
  std::map<std::string, DiscoveredHost> found;  // by the full name's key
  mdns::BrowseEvent event;
  while (browse->events->next(deadline, event) == mdns::BrowseEvents::Wait::kEvent) {
    const auto* resolved = std::get_if<mdns::ServiceResolved>(&event);
    if (resolved == nullptr) continue;
    const mdns::Name name = mdns::Name::from_text(resolved->full_name);
    if (own && name == *own) continue;
    // A service can be resolved more than once; the latest record replaces the earlier one.
    found.insert_or_assign(name.key(), discovered_host_from(*resolved));
  }
  if (own) {
    (void)stop_service_browse(*daemon, *browse);
  } else {
    (void)daemon->shutdown();
  }
  std::vector<DiscoveredHost> hosts;
  // The map's order makes the list sorted by name key, not by time of arrival.
  for (auto& [key, host] : found)
    hosts.push_back(std::move(host));
  return hosts;
}

}  // namespace pavlet
