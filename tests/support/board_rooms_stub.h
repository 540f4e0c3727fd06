// A stand-in for the board server's room closing: records each close and each reopening with
// whether the board's directory existed at that moment, so tests can see the order of events.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "src/board/board_rooms.h"

namespace pavlet::testing {

class RecordingRooms : public BoardRooms {
 public:
  explicit RecordingRooms(std::filesystem::path office_dir) : office_dir_(std::move(office_dir)) {}

  boost::asio::awaitable<BoardClosure> close_room(std::string folder_id) override {
    record("close " + folder_id, folder_id);
    co_return BoardClosure([this, folder_id] { record("reopen " + folder_id, folder_id); });
  }

  // "close <id> (dir)" / "close <id> (no dir)", "reopen ..." in the order they happened.
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  void record(const std::string& what, const std::string& folder_id) {
    bool dir = std::filesystem::exists(office_dir_ / "boards" / folder_id);
    std::lock_guard lock(mu_);
    events_.push_back(what + (dir ? " (dir)" : " (no dir)"));
  }

  std::filesystem::path office_dir_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

}  // namespace pavlet::testing
