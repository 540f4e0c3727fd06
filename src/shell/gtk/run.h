// The application entry: builds the state, the runtime, the compiled-in context (on a thread of
// its own with an 8 MiB stack) and the window shell, and runs the event loop until the process
// ends.
#pragma once

#include "src/host/server_state.h"
#include "src/shell/gtk/desktop_shell.h"

namespace pavlet {

// The stack of the thread that builds the application context.
inline constexpr std::size_t kContextThreadStack = 8'388'608;

struct RunOptions {
  HostOptions host;
  ShellHooks hooks;
};

// Never returns: the process ends in the exit task or in a fatal error.
[[noreturn]] void run(int argc, char** argv, RunOptions options = {});

}  // namespace pavlet
