/*
 * Renders client ids and clocks as text for messages, cutting client ids to 53 bits.
 */
#include "crdt/ids.h"

#include <fmt/format.h>

namespace crdt {

std::string client_text(ClientID client) {
  return fmt::format("{}", client & kClientIdMask);
}

// Client 7 at clock 42 prints as <7#42>.
std::string id_text(const ID& id) {
  return fmt::format("<{}#{}>", id.client & kClientIdMask, id.clock);
}

std::string invalid_parent_message(const ID& parent, uint8_t type_ref) {
  return fmt::format("block parent {} must be deleted or shared ref type. Type: {}",
                     id_text(parent), type_ref);
}

}  // namespace crdt
