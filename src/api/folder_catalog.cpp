/*
 * Answers whether a case file is listed by reading the list afresh on each call, so a deletion
 * counts at once; a failed read answers no.
 */
#include "src/api/folder_catalog.h"

#include <algorithm>

#include "src/base/log.h"

namespace pavlet {

boost::asio::awaitable<bool> FolderCatalog::lists(const std::string& folder_id) {
  auto folders = co_await list_folders(*folders_);
  if (!folders) {
    log::module("http_server")->error("Cannot read folders.json: {}", folders.error().message());
    co_return false;
  }
  // The id must match exactly, and archived case files and templates count as listed too.
  co_return std::any_of(folders->begin(), folders->end(),
                        [&folder_id](const Folder& f) { return f.id == folder_id; });
}

}  // namespace pavlet
