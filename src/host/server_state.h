// The one application state of the process (`ServerState`), created empty before the window
// shell is built and kept until the process ends, with what it is made from: the host's
// limits and ports (`HostOptions`) and the paths the shell finds at start-up (`AppPaths`).
//
// Lock order: the office switch lock, then the open-office slot (taken briefly, never while the
// servers stop or start), then the board server's slots; the HTTP server slot is taken alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address_v4.hpp>

#include "src/api/api_state.h"
#include "src/async/keyed_mutex.h"
#include "src/async/kit.h"
#include "src/board/board_server.h"
#include "src/board/room_registry.h"
#include "src/board/websocket.h"
#include "src/host/announcer.h"
#include "src/http/http_server.h"
#include "src/office/office.h"

namespace pavlet {

inline constexpr std::uint16_t kPreferredHttpPort = 3883;
inline constexpr std::uint16_t kPreferredWsPort = 8080;
// How long stopping the host servers may take (an office switch, the exit).
inline constexpr std::chrono::seconds kStopLimit{8};
// How long the exit task waits for the host before the process ends anyway.
inline constexpr std::chrono::seconds kExitLimit{10};

// The host's ports, limits and parts. The program uses the defaults; tests shorten the limits,
// pass port 0 and listen on loopback only.
struct HostOptions {
  std::uint16_t http_port = kPreferredHttpPort;
  std::uint16_t ws_port = kPreferredWsPort;
  // Where both listeners bind: every IPv4 interface.
  boost::asio::ip::address_v4 bind_address = boost::asio::ip::address_v4::any();
  std::chrono::steady_clock::duration stop_limit = kStopLimit;
  std::chrono::steady_clock::duration exit_limit = kExitLimit;
  RoomOptions rooms;
  WsOptions ws;
  ServeOptions http;
  // The program entry installs the real one.
  std::shared_ptr<Announcer> announcer = std::make_shared<NullAnnouncer>();
};

// The paths the shell finds at start-up; every office operation waits for them.
struct AppPaths {
  std::filesystem::path register_path;  // `data_dir` / "offices.json"
  std::filesystem::path data_dir;       // also the default office
  std::filesystem::path web_root;

  static AppPaths for_data_dir(std::filesystem::path data_dir, std::filesystem::path web_root);
};

inline constexpr std::string_view kRegisterFileName = "offices.json";

class ServerState {
 public:
  explicit ServerState(HostOptions options = {});
  ServerState(const ServerState&) = delete;
  ServerState& operator=(const ServerState&) = delete;

  const HostOptions& options() const { return options_; }
  Announcer& announcer() const { return *options_.announcer; }

  // The board server: its rooms, the health flag and the registry outlive every office switch.
  const std::shared_ptr<BoardServer> board_server;

  // The context of the running host servers, from the moment they are ready until they stop.
  rt::WatchCell<HostContext> host_state;
  // Filled while the HTTP server runs.
  rt::Mutex<std::optional<WsServerHandle>> http_server;
  // The open office; empty while none is open and between stopping one and starting the next.
  rt::RwLock<std::optional<OfficeHandle>> office;
  // Held for the whole of an open, switch or create, so that one runs at a time.
  rt::AsyncMutex switch_lock;
  // By office id: a change of an office's "office.json" and the open office's record of it are
  // made under it, so two changes racing leave the sessions showing what the file holds.
  rt::KeyedMutex manifest_changes;

  // The end of the latest stop of the host servers: cancelled once it has stopped both servers
  // and emptied `host_state`, none before the first stop. A stop that ran past its limit goes on
  // in the background; the next stop waits for it before its own.
  rt::Mutex<std::optional<rt::CancellationToken>> stopped;

  // Sets the paths once; false (and nothing changes) when they are set already.
  bool set_app_paths(AppPaths paths);
  // The paths, or null until they are set. Does not wait.
  const AppPaths* app_paths() const;

 private:
  const HostOptions options_;
  std::mutex paths_mu_;
  std::optional<AppPaths> paths_;  // written once under paths_mu_, before paths_set_
  std::atomic<bool> paths_set_{false};
};

}  // namespace pavlet
