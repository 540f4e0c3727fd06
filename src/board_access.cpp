#include "src/board_access.h"

namespace pavlet {
namespace {

// No board server is part of the program yet, so no board ever has an open room: closing one
// finds nothing to close, and nothing can have degraded persistence. The board server's unit
// replaces this with its own rooms and flag.
class NoOpenRooms final : public BoardRooms {
 public:
  boost::asio::awaitable<BoardClosure> close_room(std::string) override {
    co_return BoardClosure();
  }
};

}  // namespace

BoardAccess program_board_access() {
  static NoOpenRooms rooms;
  return BoardAccess{[](const ApiState&) -> BoardRooms& { return rooms; },
                     [](const ApiState&) { return false; }};
}

}  // namespace pavlet
