// Writer identities and the identity of one unit of content.
#pragma once

#include <cstdint>
#include <functional>

namespace crdt {

// A writer of one document: 53 bits, so it survives a trip through a JavaScript number.
using ClientID = uint64_t;
inline constexpr ClientID kClientIdMask = (uint64_t{1} << 53) - 1;

// Clocks count the content units a writer created; arithmetic on them wraps at 32 bits.
using Clock = uint32_t;

struct ID {
  ClientID client = 0;
  Clock clock = 0;
  friend bool operator==(const ID&, const ID&) = default;
};

}  // namespace crdt

template <>
struct std::hash<crdt::ID> {
  size_t operator()(const crdt::ID& id) const noexcept {
    return static_cast<size_t>(id.client * 0x9E3779B97F4A7C15ull) ^ id.clock;
  }
};
