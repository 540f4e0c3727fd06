// What the program puts into the window shell: its mDNS announcer, its command table, the
// second-launch handler, and the exit requests (closing the window, SIGINT, SIGTERM) turned
// into the exit task.
#pragma once

#include "src/shell/gtk/run.h"

namespace pavlet {

RunOptions program_run_options();

}  // namespace pavlet
