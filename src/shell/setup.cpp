/*
 * Gathers what start-up needs from the process, prepares the log and the host's paths, and leaves
 * the rest to two detached tasks. One opens the first office; the other loops on the host-state
 * channel and turns its snapshots into address lines. The paths are set before either task is
 * spawned.
 */
#include "src/shell/setup.h"

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "src/api/host_session.h"
#include "src/base/log.h"
#include "src/host/office_runtime.h"
#include "src/shell/office_arg.h"
#include "src/shell/shell_log.h"
#include "src/shell/web_root.h"

namespace pavlet {
namespace fs = std::filesystem;

SetupInputs SetupInputs::of_process(int argc, char** argv) {
  SetupInputs inputs;
  inputs.args.assign(argv, argv + argc);
  inputs.executable = current_executable();
  inputs.resource_dir = installed_resource_dir(inputs.executable);
  // The flush makes a line appear at once even when standard output is a pipe, which is otherwise
  // buffered in blocks.
  inputs.print = [](const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
  };
  return inputs;
}

Status<std::string> setup_app(std::shared_ptr<AppHandle> app, rt::Runtime& runtime,
                              const SetupInputs& inputs) {
  const UserDirs dirs = user_dirs(inputs.env);
  // A log failure returns here, before any path is set or task spawned. A missing log directory is
  // no failure: install_logging then only sets the formatter, which the warning below relies on.
  if (auto logged = install_logging(dirs.log_dir); !logged.ok()) return logged;
  if (!dirs.log_dir) {
    log::module("shell")->warn(
        "No directory outside {} for the log file; logging to standard "
        "output only",
        dirs.data_dir.string());
  }

  ServerState& state = app->state();
  const fs::path web_root = resolve_web_root(inputs.resource_dir, inputs.executable);
  state.set_app_paths(AppPaths::for_data_dir(dirs.data_dir, web_root));

  std::optional<fs::path> office = scan_office_argument(inputs.args);

  // This task keeps a reference to the state, not a share of app, so the state must outlive it.
  runtime.spawn_detached([&state, print = inputs.print]() {
    return announce_host_addresses(state, lan_ipv4_addresses, print);
  });
  runtime.spawn_detached([app, office = std::move(office)]() -> boost::asio::awaitable<void> {
    (void)co_await open_startup_office(app, office);
  });
  return Unit{};
}

boost::asio::awaitable<void> announce_host_addresses(
    ServerState& state, std::function<std::vector<std::string>()> local_addresses,
    std::function<void(const std::string&)> print) {
  std::uint64_t seen = 0;
  bool printed_one = false;
  HostContext last;
  for (;;) {
    auto snap = co_await state.host_state.changed(seen);
    seen = snap.version;
    if (!snap.value) {
      // Forgetting the last print makes a stop count: port 8080 with office A, then no host, then
      // the same pair prints twice, but without the gap only once.
      printed_one = false;
      continue;
    }
    // The same host published again (nothing restarted) is not news.
    if (printed_one && snap.value->http_port == last.http_port &&
        snap.value->office_id == last.office_id) {
      continue;
    }
    last = *snap.value;
    printed_one = true;
    std::vector<std::string> addresses = local_addresses();
    if (addresses.empty()) addresses.push_back("127.0.0.1");
    for (const auto& a : addresses) {
      print(fmt::format("Open http://{}:{}/ in a browser on this network", a, last.http_port));
    }
  }
}

}  // namespace pavlet
