/*
 * Reads the system's IPv4 interfaces into one entry per interface index and matches addresses
 * against their subnets. The nets that multicast_interfaces gathers are the kind on_link and
 * addresses_for take, and both rest on Ipv4Net::contains. Nothing is kept between calls, so a
 * network change shows only in a new read.
 */
#include "src/host/mdns_net.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>

namespace pavlet::mdns {
namespace {

Ipv4 octets_of(const sockaddr* sa) {
  sockaddr_in in{};
  std::memcpy(&in, sa, sizeof in);
  Ipv4 out{};
  std::memcpy(out.data(), &in.sin_addr.s_addr, 4);
  return out;
}

}  // namespace

bool Ipv4Net::contains(const Ipv4& other) const {
  if (prefix == 0) return true;
  // Shifting a 32-bit value by 32 is undefined, so full-length prefixes get their own mask. For 24
  // the shift leaves 0x000000FF, and its complement is 0xFFFFFF00.
  const std::uint32_t mask = prefix >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefix);
  return (ipv4_number(address) & mask) == (ipv4_number(other) & mask);
}

std::vector<NetInterface> multicast_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::map<unsigned, NetInterface> by_index;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_MULTICAST) == 0) continue;
    const unsigned index = ::if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    Ipv4Net net{octets_of(i->ifa_addr), 32};
    if (i->ifa_netmask != nullptr) {
      const Ipv4 mask = octets_of(i->ifa_netmask);
      net.prefix = static_cast<std::uint8_t>(std::popcount(ipv4_number(mask)));
    }
    // getifaddrs gives one entry per address, so an interface with two addresses comes up twice
    // and is merged here.
    auto& iface = by_index[index];
    iface.index = index;
    iface.name = i->ifa_name;
    if (std::find(iface.nets.begin(), iface.nets.end(), net) == iface.nets.end())
      iface.nets.push_back(net);
  }
  ::freeifaddrs(list);
  std::vector<NetInterface> out;
  for (auto& [index, iface] : by_index)
    out.push_back(std::move(iface));
  return out;
}

bool on_link(std::span<const Ipv4Net> nets, const Ipv4& source) {
  return std::any_of(nets.begin(), nets.end(),
                     [&](const Ipv4Net& n) { return n.contains(source); });
}

std::vector<Ipv4> addresses_for(std::span<const Ipv4> addresses, std::span<const Ipv4Net> nets) {
  std::vector<Ipv4> out;
  for (const auto& a : addresses) {
    if (on_link(nets, a)) out.push_back(a);
  }
  // Empty `nets` end here too, since nothing is on link.
  if (out.empty()) out.assign(addresses.begin(), addresses.end());
  return out;
}

}  // namespace pavlet::mdns
