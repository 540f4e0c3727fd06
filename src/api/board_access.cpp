/*
 * Both accessors check for a null board server on each call, answering a null room service and an
 * undegraded flag when there is none.
 */
#include "src/api/board_access.h"

#include "src/board/board_server.h"

namespace pavlet {

BoardAccess program_board_access() {
  return BoardAccess{[](const ApiState& state) -> BoardRooms* { return state.board_server.get(); },
                     [](const ApiState& state) {
                       return state.board_server &&
                              state.board_server->persistence_degraded->load();
                     }};
}

}  // namespace pavlet
