#include "src/host/server_state.h"

#include <utility>

namespace pavlet {

ServerState::ServerState(RoomOptions rooms)
    : board_server(std::make_shared<BoardServer>(std::move(rooms))) {}

}  // namespace pavlet
