// The application entry: builds the state, the runtime, the compiled-in context (on a thread of
// its own with an 8 MiB stack) and the window shell, and runs the event loop until the process
// ends.
#pragma once

#include <functional>
#include <memory>

#include "src/async/runtime.h"
#include "src/host/server_state.h"
#include "src/shell/gtk/desktop_shell.h"

namespace pavlet {

// The stack of the thread that builds the application context.
inline constexpr std::size_t kContextThreadStack = 8'388'608;

struct RunOptions {
  HostOptions host;
  ShellHooks hooks;
  // Called once the shell and the runtime exist, before the event loop runs: where the program
  // attaches what needs both (its command table, the stop signals).
  std::function<void(const std::shared_ptr<DesktopShell>&, rt::Runtime&)> on_built;
};

// Never returns: the process ends in the exit task or in a fatal error.
[[noreturn]] void run(int argc, char** argv, RunOptions options = {});

}  // namespace pavlet
