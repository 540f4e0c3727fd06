// Writer identities and the identity of one unit of content.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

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

// Client ids are drawn at random, so maps keyed by them use the id itself as the hash.
struct ClientIdHash {
  size_t operator()(ClientID client) const noexcept { return static_cast<size_t>(client); }
};

// Decimal digits of the low 53 bits.
std::string client_text(ClientID client);
// "<client#clock>", the way IDs appear in every message of the engine.
std::string id_text(const ID& id);
// Text of the failure of applying an update whose block names a parent that is neither deleted
// nor a shared type; `type_ref` is the wire content reference of the parent's content.
std::string invalid_parent_message(const ID& parent, uint8_t type_ref);

}  // namespace crdt

template <>
struct std::hash<crdt::ID> {
  size_t operator()(const crdt::ID& id) const noexcept {
    return static_cast<size_t>(id.client * 0x9E3779B97F4A7C15ull) ^ id.clock;
  }
};
