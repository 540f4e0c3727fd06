// The program: the renderer workaround, before anything touches GTK, then the application with
// the host announcing itself on the local network.
#include <cstdio>
#include <memory>

#include "src/host/mdns.h"
#include "src/shell/gtk/run.h"
#include "src/shell/renderer.h"

int main(int argc, char** argv) {
  if (!pavlet::apply_renderer_workaround()) {
    std::fprintf(stderr, "pavlet: cannot set %s\n", pavlet::kDmabufRendererVariable);
    return 1;
  }
  pavlet::RunOptions options;
  options.host.announcer = std::make_shared<pavlet::MdnsAnnouncer>();
  pavlet::run(argc, argv, std::move(options));
}
