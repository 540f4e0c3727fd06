/*
 * Computes per-user paths from the two lookups of a UserEnvironment, without creating or probing
 * the directories it names. user_dirs settles the data directory first, because outside_data then
 * measures the log and web view candidates against it with path_within. Base directories come from
 * base_dir, which prefers an absolute variable and otherwise builds on home_dir. An unresolved
 * base travels as nullopt: data_dir turns it into a relative fallback, user_dirs passes it on as
 * an unset directory.
 */
#include "src/shell/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace pavlet {
namespace fs = std::filesystem;

UserEnvironment UserEnvironment::real() {
  return UserEnvironment{
      [](std::string_view name) -> std::optional<std::string> {
        // A string_view need not end in a null byte, which getenv requires, hence the temporary
        // string.
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
      },
      []() -> std::optional<std::string> {
        // sysconf answers -1 when the system states no limit; the buffer then gets 16384 bytes.
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
        passwd pw{};
        passwd* found = nullptr;
        // A return of 0 with `found` null means the user has no entry, so both are tested.
        // `pw_dir` points into `buf`, so the path is copied before the buffer goes.
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found ||
            !found->pw_dir || !*found->pw_dir) {
          return std::nullopt;
        }
        return std::string(found->pw_dir);
      },
  };
}

std::optional<fs::path> home_dir(const UserEnvironment& env) {
  if (auto home = env.variable("HOME"); home && !home->empty()) return fs::path(*home);
  if (auto home = env.account_home(); home && !home->empty()) return fs::path(*home);
  return std::nullopt;
}

namespace {

// The base directory named by `variable` when it is absolute, else `fallback` under the home
// directory; none without either.
std::optional<fs::path> base_dir(const UserEnvironment& env, std::string_view variable,
                                 const fs::path& fallback) {
  // A relative or empty value counts as unset: XDG_STATE_HOME=state still leads to the home-based
  // directory.
  if (auto v = env.variable(variable); v && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto home = home_dir(env)) return *home / fallback;
  return std::nullopt;
}

std::optional<fs::path> home_base_dir(const UserEnvironment& env, const fs::path& fallback) {
  if (auto home = home_dir(env)) return *home / fallback;
  return std::nullopt;
}

fs::path normal_absolute(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) abs = p;
  // Works on the text alone, so "/d/x/../y/" becomes "/d/y/" and then "/d/y"; symbolic links are
  // not resolved.
  abs = abs.lexically_normal();
  // "a/b/" and "a/b" are the same directory.
  if (!abs.empty() && !abs.has_filename() && abs != abs.root_path()) abs = abs.parent_path();
  return abs;
}

// `leaf` under the first of the two bases that keeps it outside the data directory.
std::optional<fs::path> outside_data(const fs::path& data, std::optional<fs::path> chosen,
                                     std::optional<fs::path> home_based, const fs::path& leaf) {
  // With XDG_STATE_HOME=/h/.local/share and data in /h/.local/share/zz.pavlet.desktop, the chosen
  // log directory would lie inside the data, so /h/.local/state/zz.pavlet.desktop/logs is taken.
  for (const auto& base : {chosen, home_based}) {
    if (!base) continue;
    fs::path dir = *base / kAppIdentifier / leaf;
    if (!path_within(dir, data)) return dir;
  }
  return std::nullopt;
}

}  // namespace

bool path_within(const fs::path& inner, const fs::path& outer) {
  const fs::path a = normal_absolute(inner);
  const fs::path b = normal_absolute(outer);
  auto ai = a.begin();
  // Running out of outer components means equal or below. Whole components are compared, so
  // "/a/bc" is not within "/a/b".
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

fs::path data_dir(const UserEnvironment& env) {
  if (auto base = base_dir(env, "XDG_DATA_HOME", ".local/share")) return *base / kAppIdentifier;
  return fs::path(kFallbackDataDir);
}

UserDirs user_dirs(const UserEnvironment& env) {
  UserDirs dirs;
  dirs.data_dir = data_dir(env);
  const fs::path state_leaf = ".local/state";
  const fs::path cache_leaf = ".cache";
  const auto state = base_dir(env, "XDG_STATE_HOME", state_leaf);
  const auto cache = base_dir(env, "XDG_CACHE_HOME", cache_leaf);
  dirs.log_dir = outside_data(dirs.data_dir, state, home_base_dir(env, state_leaf), "logs");
  dirs.webview_data_dir =
      outside_data(dirs.data_dir, state, home_base_dir(env, state_leaf), "webview");
  dirs.webview_cache_dir =
      outside_data(dirs.data_dir, cache, home_base_dir(env, cache_leaf), "webview");
  return dirs;
}

}  // namespace pavlet
