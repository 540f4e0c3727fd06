/*
 * Picks the office out of a command line in one pass, sending flag values and plain arguments
 * alike through as_given, which applies the base directory.
 */
#include "src/shell/office_arg.h"

#include <sys/stat.h>

#include <string_view>

#include "src/base/utf8.h"

namespace pavlet {
namespace fs = std::filesystem;

namespace {

fs::path as_given(const std::string& arg, const fs::path& base) {
  fs::path p(arg);
  // An empty path stays empty: joining it would turn an empty "--office=" into the base directory.
  if (base.empty() || p.empty() || p.is_absolute()) return p;
  return base / p;
}

bool names_directory(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<fs::path> scan_office_argument(std::span<const std::string> args,
                                             const fs::path& base) {
  constexpr std::string_view kFlag = "--office";
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (utf8::valid(arg)) {
      if (arg == kFlag) {
        if (i + 1 >= args.size()) return std::nullopt;
        return as_given(args[i + 1], base);
      }
      // The '=' test keeps a longer flag such as "--offices" from matching; it falls to the '-'
      // rule below.
      if (arg.size() > kFlag.size() && arg.compare(0, kFlag.size(), kFlag) == 0 &&
          arg[kFlag.size()] == '=') {
        return as_given(arg.substr(kFlag.size() + 1), base);
      }
      if (!arg.empty() && arg[0] == '-') continue;
    }
    const fs::path candidate = as_given(arg, base);
    if (names_directory(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace pavlet
