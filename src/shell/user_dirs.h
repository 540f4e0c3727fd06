// Where the program keeps its things for this user: the data directory (the register and the
// default office), the log directory, and the web view's own storage and cache.
//
// The web view's files and the log never go inside the data directory: that is also the default
// office, whose directory a user may copy, back up or hand to someone else.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pavlet {

inline constexpr std::string_view kAppIdentifier = "zz.pavlet.desktop";
// The data directory when no home directory can be found, relative to the working directory.
inline constexpr std::string_view kFallbackDataDir = "./pavlet-data";

// What the directories are computed from: the environment and the home directory of the user
// database. Tests give fakes; `UserEnvironment::real()` reads the process's.
struct UserEnvironment {
  // The value of an environment variable, none when unset.
  std::function<std::optional<std::string>(std::string_view)> variable;
  // The home directory from the user database (used when HOME is unset or empty).
  std::function<std::optional<std::string>()> account_home;

  static UserEnvironment real();
};

struct UserDirs {
  std::filesystem::path data_dir;
  // None when no place outside the data directory can be found (then nothing is written).
  std::optional<std::filesystem::path> log_dir;
  std::optional<std::filesystem::path> webview_data_dir;
  std::optional<std::filesystem::path> webview_cache_dir;
};

// The home directory: HOME when set and not empty, else the user database's.
std::optional<std::filesystem::path> home_dir(const UserEnvironment& env);

// The per-user data directory joined with the identifier: XDG_DATA_HOME when it holds an
// absolute path, else ".local/share" under the home directory; "./pavlet-data" without a home.
std::filesystem::path data_dir(const UserEnvironment& env);

// Every directory above. The log goes to "<state>/zz.pavlet.desktop/logs" and the web view's
// storage to "<state>/zz.pavlet.desktop/webview", its cache to "<cache>/zz.pavlet.desktop/webview",
// where <state> is XDG_STATE_HOME when absolute, else "~/.local/state", and <cache>
// XDG_CACHE_HOME when absolute, else "~/.cache". A choice that lies inside the data directory
// falls back to the home-based one, and to none when that lies inside it too (or there is no
// home).
UserDirs user_dirs(const UserEnvironment& env);

// Whether `inner` is `outer` or lies below it, compared component by component after both are
// made absolute and lexically normal (no file-system access).
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

}  // namespace pavlet
