/*
 * Reads the variable, settles from it and a hardware probe whether it needs a value, and writes
 * that value to the environment. The probe is handed to the rule as a callback, so the file system
 * is looked at only when the variable is unset. The probe tries the driver paths first and reads
 * the vendor files of the DRM entries only when none of those paths exists.
 */
#include "src/shell/renderer.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

namespace pavlet {
namespace fs = std::filesystem;

namespace {

// Metadata readable, following symbolic links.
bool exists_following_links(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

bool is_nvidia_vendor(std::string text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  // Text that is empty or all white space has no first character to keep and is refused here,
  // before the index arithmetic below.
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return false;
  // For " 0x10DE\n", first is 1 and the last kept index is 6, so 6 - 1 + 1 = 6 characters remain,
  // the length of the wanted id.
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  constexpr std::string_view kNvidia = "0x10de";
  if (text.size() != kNvidia.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kNvidia[i]) return false;
  }
  return true;
}

}  // namespace

bool nvidia_gpu_present(const fs::path& root) {
  for (const char* marker :
       {"proc/driver/nvidia/version", "sys/module/nvidia", "sys/module/nvidia_drm"}) {
    if (exists_following_links(root / marker)) return true;
  }
  std::error_code ec;
  fs::directory_iterator it(root / "sys/class/drm", ec);
  if (ec) return false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    std::ifstream vendor(it->path() / "device/vendor", std::ios::binary);
    if (!vendor) continue;
    std::ostringstream text;
    text << vendor.rdbuf();
    if (vendor.bad()) continue;
    if (is_nvidia_vendor(text.str())) return true;
  }
  return false;
}

std::optional<std::string> renderer_override(const std::optional<std::string>& current,
                                             const std::function<bool()>& nvidia) {
  if (current.has_value()) return std::nullopt;
  if (nvidia()) return std::string("1");
  return std::nullopt;
}

bool apply_renderer_workaround() {
  const char* now = std::getenv(kDmabufRendererVariable);
  // A null pointer becomes an empty optional while an empty string stays a value, which keeps
  // unset and set-to-nothing apart.
  const auto value = renderer_override(now ? std::optional<std::string>(now) : std::nullopt,
                                       [] { return nvidia_gpu_present(); });
  if (!value) return true;
  return ::setenv(kDmabufRendererVariable, value->c_str(), 1) == 0;
}

}  // namespace pavlet
