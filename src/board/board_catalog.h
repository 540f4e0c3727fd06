// Which boards the WebSocket side may open: the board of a case file of the served office, or of
// one being seeded. Without this check any well-formed board id a peer names would make a room
// and a database directory, and a browser still open on a deleted case file would bring its
// directory back.
//
// The office API answers `BoardCatalog` from "folders.json" (folder_catalog.h); the seeding of a
// new case file holds its id in `SeedingBoards` (the board server's `seeding`) while its board is
// written and before the case file is listed:
//
//   SeedingBoards::Hold seeding = board_server.seeding->hold(folder_id);
//   ... write the board, add the case file to "folders.json" ...
//   // the hold goes out of scope: from now on the list answers for the board
//
// The host's own readers (statistics, seeding, export) open rooms without this check.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "src/base/result.h"
#include "src/board/room_key.h"

namespace pavlet {

class BoardCatalog {
 public:
  virtual ~BoardCatalog() = default;
  // Whether the served office lists a case file `folder_id`. A list that cannot be read lists
  // nothing.
  // (A reference: GCC 12 destroys a by-value argument made inside a co_await expression twice.)
  virtual boost::asio::awaitable<bool> lists(const std::string& folder_id) = 0;
};

// The ids of the case files being seeded now. Made shared (`make`): its holds refer to it.
class SeedingBoards : public std::enable_shared_from_this<SeedingBoards> {
 public:
  // Keeps its id counted as being seeded while it lives. Move-only.
  class Hold {
   public:
    Hold() = default;
    Hold(std::shared_ptr<SeedingBoards> owner, std::string folder_id);
    Hold(Hold&& other) noexcept = default;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold() { release(); }
    void release();

   private:
    std::shared_ptr<SeedingBoards> owner_;
    std::string folder_id_;
  };

  static std::shared_ptr<SeedingBoards> make() { return std::make_shared<SeedingBoards>(); }

  // Holds may nest: an id stays counted until its last hold goes.
  Hold hold(std::string folder_id);
  bool contains(std::string_view folder_id) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::size_t> held_;  // guarded by mu_
};

// Decides whether a room may be opened; an error text refuses it.
class RoomAdmission {
 public:
  virtual ~RoomAdmission() = default;
  virtual boost::asio::awaitable<Status<std::string>> admit(const RoomKey& key) = 0;
};

// The refusal's text when a board is neither listed nor being seeded.
inline constexpr std::string_view kNotACaseFile = "not a case file of this office";

// Admits the index, and a board whose case file `catalog` lists or is being seeded; without a
// catalog, no board.
class CaseFileAdmission final : public RoomAdmission {
 public:
  CaseFileAdmission(std::shared_ptr<BoardCatalog> catalog,
                    std::shared_ptr<const SeedingBoards> seeding)
      : catalog_(std::move(catalog)), seeding_(std::move(seeding)) {}
  boost::asio::awaitable<Status<std::string>> admit(const RoomKey& key) override;

 private:
  const std::shared_ptr<BoardCatalog> catalog_;
  const std::shared_ptr<const SeedingBoards> seeding_;
};

}  // namespace pavlet
