/*
 * Sets up the process-wide state and publishes its paths once, for readers that take no lock.
 */
#include "src/host/server_state.h"

#include <utility>

namespace pavlet {

AppPaths AppPaths::for_data_dir(std::filesystem::path data_dir, std::filesystem::path web_root) {
  AppPaths paths;
  // Has to come before data_dir is moved from.
  paths.register_path = data_dir / kRegisterFileName;
  paths.data_dir = std::move(data_dir);
  paths.web_root = std::move(web_root);
  return paths;
}

namespace {

HostOptions with_announcer(HostOptions options) {
  // announcer() dereferences this pointer, so null is replaced.
  if (!options.announcer) options.announcer = std::make_shared<NullAnnouncer>();
  return options;
}

}  // namespace

// board_server is declared before options_, so it reads options.rooms before the move.
ServerState::ServerState(HostOptions options)
    : board_server(std::make_shared<BoardServer>(options.rooms)),
      options_(with_announcer(std::move(options))) {}

bool ServerState::set_app_paths(AppPaths paths) {
  std::lock_guard lock(paths_mu_);
  if (paths_set_.load(std::memory_order_relaxed)) return false;
  paths_.emplace(std::move(paths));
  // Pairs with the acquire load in app_paths, which then sees paths_ filled.
  paths_set_.store(true, std::memory_order_release);
  return true;
}

const AppPaths* ServerState::app_paths() const {
  if (!paths_set_.load(std::memory_order_acquire)) return nullptr;
  return &*paths_;
}

}  // namespace pavlet
