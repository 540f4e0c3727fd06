// The one application state of the process, created empty before the window shell is built and
// kept until the process ends.
#pragma once

#include <memory>

#include "src/board/board_server.h"
#include "src/board/room_registry.h"

namespace pavlet {

class ServerState {
 public:
  explicit ServerState(RoomOptions rooms = {});
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  // The board server: its rooms, the health flag and the registry outlive every office switch.
  const std::shared_ptr<BoardServer> board_server;

  // Members that come with the later steps of the host (each starts empty):
  // - the host-state channel (a watch cell over an optional HostContext);
  // - the HTTP server slot;
  // - the mDNS responder slot;
  // - the open office (an OfficeHandle behind an async readers-writer lock);
  // - AppPaths (set once);
  // - the office switch lock.
};

}  // namespace pavlet
