/*
 * Finds the web client directory by testing candidates in order of preference and settling on a
 * fixed relative path when none exists; the executable's path feeds both the candidates and the
 * installed resource directory.
 */
#include "src/shell/web_root.h"

#include <sys/stat.h>

#include <system_error>
#include <vector>

namespace pavlet {
namespace fs = std::filesystem;

std::filesystem::path resolve_web_root(const std::optional<fs::path>& resource_dir,
                                       const std::optional<fs::path>& executable) {
  std::vector<fs::path> candidates;
  if (resource_dir) candidates.push_back(*resource_dir / kWebRootName);
  if (executable) {
    const fs::path dir = executable->parent_path();
    candidates.push_back(dir / kWebRootName);
    // For "/opt/p/bin/pavlet" this adds "/opt/p/pavlet-web".
    candidates.push_back(dir.parent_path() / kWebRootName);
  }
  for (const auto& c : candidates) {
    struct stat st;
    // A dangling link fails here, and the search moves on.
    if (::stat(c.c_str(), &st) == 0) return c;
  }
  return fs::path(kLastWebRoot);
}

std::optional<fs::path> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::optional<fs::path> installed_resource_dir(const std::optional<fs::path>& executable) {
  if (!executable) return std::nullopt;
  const fs::path dir = executable->parent_path();
  if (dir.filename() != "bin") return std::nullopt;
  // "/usr/bin/pavlet" gives "/usr/share/pavlet"; its existence is not tested here.
  return dir.parent_path() / "share" / "pavlet";
}

}  // namespace pavlet
