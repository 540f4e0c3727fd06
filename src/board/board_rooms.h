// What deleting a case file needs of the board server: its board's room closed for good before
// the board's files go. A room whose database is open while its directory is removed would keep
// writing into a deleted directory (or fail and mark the whole host's persistence degraded), and
// its peers would go on editing a board that no longer exists.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace pavlet {

// Keeps a closed board from being opened again while it lives; dropping it lets the board open
// again (a later peer then finds a fresh, empty room).
class BoardClosure {
 public:
  BoardClosure() = default;
  explicit BoardClosure(std::function<void()> reopen) : reopen_(std::move(reopen)) {}
  BoardClosure(BoardClosure&& other) noexcept : reopen_(std::exchange(other.reopen_, nullptr)) {}
  BoardClosure& operator=(BoardClosure&& other) noexcept {
    if (this != &other) {
      release();
      reopen_ = std::exchange(other.reopen_, nullptr);
    }
    return *this;
  }
  BoardClosure(const BoardClosure&) = delete;
  BoardClosure& operator=(const BoardClosure&) = delete;
  ~BoardClosure() { release(); }

  void release() {
    if (auto f = std::exchange(reopen_, nullptr)) f();
  }

 private:
  std::function<void()> reopen_;
};

class BoardRooms {
 public:
  virtual ~BoardRooms() = default;

  // Closes the board room of case file `folder_id`: every connected peer is disconnected, the
  // room's pending release and persistence are cancelled, its database is closed and the room is
  // dropped; nothing of it is written to disk any more. Until the returned closure is dropped no
  // room of that board opens (a peer that tries is refused). A board with no open room gives a
  // closure at once. Never fails.
  virtual boost::asio::awaitable<BoardClosure> close_room(std::string folder_id) = 0;
};

}  // namespace pavlet
