// What the running host servers share (`HostContext`) and what every office API handler gets,
// one copy per request (`ApiState`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "src/api/folder.h"
#include "src/office/office.h"

namespace pavlet {

// The board server of the open office (the rooms); defined by the board-sync side.
class BoardServer;

// Published while the host servers run. A copy copies the texts and ports and shares
// `manifest`, so a rename of the office is seen by every copy.
struct HostContext {
  std::filesystem::path web_root;  // the web client's files (absolute or relative to the cwd)
  std::filesystem::path office_dir;
  std::string office_id;
  std::shared_ptr<SharedManifest> manifest;  // the same object the office handle holds
  std::uint16_t http_port = 0;               // as bound (3883 or the fallback)
  std::uint16_t ws_port = 0;                 // as bound (8080 or the fallback)
};

struct ApiState {
  HostContext context;
  std::shared_ptr<FolderStore> folders;  // "folders.json" of `context.office_dir`
  std::shared_ptr<BoardServer> board_server;
};

}  // namespace pavlet
