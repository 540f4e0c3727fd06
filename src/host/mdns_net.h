// The network side of the host's mDNS responder: which interfaces it speaks on and which of a
// service's addresses belong to each of them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "src/host/mdns_codec.h"

namespace pavlet::mdns {

inline constexpr Ipv4 kGroup = {224, 0, 0, 251};
inline constexpr std::uint16_t kPort = 5353;

// An IPv4 address with the length of its network prefix.
struct Ipv4Net {
  Ipv4 address{};
  std::uint8_t prefix = 32;

  bool contains(const Ipv4& other) const;
  friend bool operator==(const Ipv4Net&, const Ipv4Net&) = default;
};

// An interface the responder joins the group on: up, able to multicast, with IPv4 addresses.
struct NetInterface {
  unsigned index = 0;
  std::string name;
  std::vector<Ipv4Net> nets;
  friend bool operator==(const NetInterface&, const NetInterface&) = default;
};

// The interfaces that are up and multicast-capable and have an IPv4 address, by index. Empty when
// the list cannot be read.
std::vector<NetInterface> multicast_interfaces();

// True when `source` lies in one of `nets`: only such senders share a link with the interface.
bool on_link(std::span<const Ipv4Net> nets, const Ipv4& source);

// The addresses of `addresses` that lie in one of `nets`; all of them when none does, so a host
// whose registered addresses match no subnet of an interface still names itself there.
std::vector<Ipv4> addresses_for(std::span<const Ipv4> addresses, std::span<const Ipv4Net> nets);

}  // namespace pavlet::mdns
