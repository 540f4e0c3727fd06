// The program: the renderer workaround, before anything touches GTK, then the application.
#include <cstdio>

#include "src/shell/gtk/run.h"
#include "src/shell/renderer.h"

int main(int argc, char** argv) {
  if (!pavlet::apply_renderer_workaround()) {
    std::fprintf(stderr, "pavlet: cannot set %s\n", pavlet::kDmabufRendererVariable);
    return 1;
  }
  pavlet::run(argc, argv);
}
