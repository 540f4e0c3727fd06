// The case files of the open office as the board server asks for them: a board may be opened by
// a peer only when "folders.json" lists its case file (or it is being seeded, which the board
// server knows itself). The host's start hands one to `start_board_server`.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/api/folder.h"
#include "src/board/board_catalog.h"

namespace pavlet {

class FolderCatalog final : public BoardCatalog {
 public:
  explicit FolderCatalog(std::shared_ptr<FolderStore> folders) : folders_(std::move(folders)) {}

  // Read under the store's lock, so a change in progress is seen whole. A list that cannot be
  // read lists nothing; that is logged ("Cannot read folders.json: {}", target
  // "app_lib::http_server").
  boost::asio::awaitable<bool> lists(const std::string& folder_id) override;

 private:
  const std::shared_ptr<FolderStore> folders_;
};

}  // namespace pavlet
