// The one application state of the process, created empty before the window shell is built and
// kept until the process ends.
#pragma once

#include <cstdint>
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

// Raises the soft limit of open descriptors to the hard limit. Every open room holds about six
// descriptors (ten more at most for its table files), and the statistics of an office open every
// board at once: the usual soft limit of 1024 would run out at a few hundred case files. The
// program entry calls it once; it gives the limit in force afterwards.
std::uint64_t raise_open_file_limit();

}  // namespace pavlet
