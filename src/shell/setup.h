// The setup step of the program, run once on the main thread when the window "main" exists:
// the log first, then the paths of the host (data directory, register, web root) and the office
// named on the command line, handed to the start-up task that opens the first office. It
// returns at once; the office opens on the async runtime.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/async/runtime.h"
#include "src/base/result.h"
#include "src/host/app_handle.h"
#include "src/host/server_state.h"
#include "src/shell/user_dirs.h"

namespace pavlet {

// What setup reads of the process: its command line, the user's environment, the installed
// resource directory and the executable's path.
struct SetupInputs {
  std::vector<std::string> args;
  UserEnvironment env = UserEnvironment::real();
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> executable;
  // Where "Open http://..." lines go when a host starts (standard output in the program).
  std::function<void(const std::string&)> print;

  static SetupInputs of_process(int argc, char** argv);
};

// Installs the log (its failure is the answer), sets `AppPaths` when they are unset (a value set
// already wins), reads the command-line office and spawns the start-up task detached, with the
// watcher that prints the host's addresses each time a host starts.
Status<std::string> setup_app(std::shared_ptr<AppHandle> app, rt::Runtime& runtime,
                              const SetupInputs& inputs);

// Until the process ends: each time a host starts (a new context on the host-state channel),
// one line "Open http://<address>:<port>/ in a browser on this network" per local IPv4 address
// of the machine (the loopback address when it has none).
boost::asio::awaitable<void> announce_host_addresses(
    ServerState& state, std::function<std::vector<std::string>()> local_addresses,
    std::function<void(const std::string&)> print);

}  // namespace pavlet
