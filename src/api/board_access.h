// How the office API reaches the board server of a request: the rooms that deleting a case file
// closes, and the host-wide persistence flag the session reports. The routes take it as a value
// so that tests hand them a stand-in and the program wires in the real board server.
#pragma once

#include <functional>

#include "src/api/api_state.h"
#include "src/board/board_rooms.h"

namespace pavlet {

struct BoardAccess {
  // The room service of the request's board server; none when the host runs without one (a
  // wiring fault: changes that must close rooms are then refused).
  std::function<BoardRooms*(const ApiState&)> rooms;
  // The `persistence_degraded` flag, read once (one atomic load) per call.
  std::function<bool(const ApiState&)> persistence_degraded;
};

// The board server as the program's routes reach it.
BoardAccess program_board_access();

}  // namespace pavlet
