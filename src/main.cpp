// The program: the renderer workaround, before anything touches GTK, then the application with
// the program's commands and the host announcing itself on the local network.
#include <cstdio>

#include "src/shell/gtk/program.h"
#include "src/shell/gtk/run.h"
#include "src/shell/renderer.h"
#include "src/shell/update_check.h"

int main(int argc, char** argv) {
  if (!pavlet::apply_renderer_workaround()) {
    std::fprintf(stderr, "pavlet: cannot set %s\n", pavlet::kDmabufRendererVariable);
    return 1;
  }
  // Before any thread exists: the HTTP client's global set-up is not thread-safe.
  pavlet::init_update_client();
  pavlet::run(argc, argv, pavlet::program_run_options());
}
