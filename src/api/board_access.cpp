#include "src/api/board_access.h"

#include "src/board/board_server.h"

namespace pavlet {
namespace {

// A router built without a board server (the HTTP frame's own tests) has no rooms: closing one
// finds nothing to close, and nothing can have degraded persistence.
class NoOpenRooms final : public BoardRooms {
 public:
  boost::asio::awaitable<BoardClosure> close_room(std::string) override {
    co_return BoardClosure();
  }
};

}  // namespace

BoardAccess program_board_access() {
  static NoOpenRooms no_rooms;
  return BoardAccess{[](const ApiState& state) -> BoardRooms& {
                       if (state.board_server) return *state.board_server;
                       return no_rooms;
                     },
                     [](const ApiState& state) {
                       return state.board_server &&
                              state.board_server->persistence_degraded->load();
                     }};
}

}  // namespace pavlet
