// Where the engine's trace tests find the recorded editing traces: PAVLET_TRACES_DIR, else next to
// the repository (PAVLET_SOURCE_DIR/../shared/data/editing-traces).
#pragma once

#include <cstdlib>
#include <filesystem>

namespace crdt::testkit {

inline std::filesystem::path traces_dir() {
  if (const char* dir = std::getenv("PAVLET_TRACES_DIR")) return dir;
  const char* source = std::getenv("PAVLET_SOURCE_DIR");
  return std::filesystem::path(source == nullptr ? "." : source) / ".." / "shared" / "data" /
         "editing-traces";
}

}  // namespace crdt::testkit
