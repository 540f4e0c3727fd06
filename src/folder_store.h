// The store of the open office's case-file list "folders.json": its path and the one-permit
// lock that every read-change-write of the file holds from its read to the end of its write.
// The list's own reading and writing live with the case-file API.
#pragma once

#include <filesystem>
#include <utility>

#include "src/runtime/mutex.h"

namespace pavlet {

struct FolderStore {
  explicit FolderStore(std::filesystem::path file) : path(std::move(file)) {}

  const std::filesystem::path path;
  rt::AsyncMutex lock;
};

}  // namespace pavlet
