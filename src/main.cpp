#include <cstdio>

#include "src/base/log.h"

int main() {
  // The desktop shell and the host servers are built in later steps; until then the program
  // only says so.
  pavlet::log::module("main")->info("Pavlet {}: the host program is not assembled yet.",
                                    PAVLET_APP_VERSION);
  return 0;
}
