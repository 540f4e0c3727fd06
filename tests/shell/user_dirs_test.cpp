/*
 * Checks where the program puts its data, logs and web view files for a given environment. A
 * single table feeds variables and an account home through fake_env() into user_dirs(), and the
 * four resulting directories are compared as text. An absolute XDG directory is preferred, then a
 * place below HOME, then one below the account's home. State and cache places that would fall
 * inside the data directory are passed over.
 */
#include "src/shell/user_dirs.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pavlet {
namespace {

namespace fs = std::filesystem;

// Both callbacks hold copies, so the environment stays valid after the arguments are gone. A
// variable missing from the map gives nullopt, while an empty one gives an empty text; user_dirs()
// has to cope with both.
UserEnvironment fake_env(std::map<std::string, std::string> vars,
                         std::optional<std::string> account_home) {
  return UserEnvironment{
      [vars](std::string_view name) -> std::optional<std::string> {
        auto it = vars.find(std::string(name));
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
      [account_home] { return account_home; },
  };
}

// Gives an absent directory a visible text, so that the table can expect it like any path.
std::string shown(const std::optional<fs::path>& p) {
  return p ? p->string() : "(none)";
}

TEST(UserDirs, FollowTheEnvironmentAndKeepOutOfTheDataDirectory) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::optional<std::string> account_home;
    // `data` has a value in every row, falling back to a relative directory, whereas the other
    // three may be "(none)".
    std::string data, log, webview, cache;
  };
  // The containment rows need care. "/d/zz.pavlet.desktop/../zz.pavlet.desktop/c" counts as inside
  // once its ".." is resolved. "/x/zz.pavlet.desktop2" shares only leading letters with the data
  // directory, so whole path components have to be compared. Where XDG_DATA_HOME ends in "..", the
  // data directory is really /home/ana/.local/state/zz.pavlet.desktop. Both places for state lie
  // in it and give "(none)", while the cache is unaffected.
  const std::vector<Case> cases = {
      {"home only",
       {{"HOME", "/home/ana"}},
       std::nullopt,
       "/home/ana/.local/share/zz.pavlet.desktop",
       "/home/ana/.local/state/zz.pavlet.desktop/logs",
       "/home/ana/.local/state/zz.pavlet.desktop/webview",
       "/home/ana/.cache/zz.pavlet.desktop/webview"},
      {"absolute XDG directories",
       {{"HOME", "/home/ana"},
        {"XDG_DATA_HOME", "/xdg/data"},
        {"XDG_STATE_HOME", "/xdg/state"},
        {"XDG_CACHE_HOME", "/xdg/cache"}},
       std::nullopt,
       "/xdg/data/zz.pavlet.desktop",
       "/xdg/state/zz.pavlet.desktop/logs",
       "/xdg/state/zz.pavlet.desktop/webview",
       "/xdg/cache/zz.pavlet.desktop/webview"},
      {"relative XDG directories are ignored",
       {{"HOME", "/home/ana"},
        {"XDG_DATA_HOME", "data"},
        {"XDG_STATE_HOME", "./state"},
        {"XDG_CACHE_HOME", ""}},
       std::nullopt,
       "/home/ana/.local/share/zz.pavlet.desktop",
       "/home/ana/.local/state/zz.pavlet.desktop/logs",
       "/home/ana/.local/state/zz.pavlet.desktop/webview",
       "/home/ana/.cache/zz.pavlet.desktop/webview"},
      {"empty HOME falls back to the user database",
       {{"HOME", ""}},
       "/srv/ana",
       "/srv/ana/.local/share/zz.pavlet.desktop",
       "/srv/ana/.local/state/zz.pavlet.desktop/logs",
       "/srv/ana/.local/state/zz.pavlet.desktop/webview",
       "/srv/ana/.cache/zz.pavlet.desktop/webview"},
      {"no home at all", {}, std::nullopt, "./pavlet-data", "(none)", "(none)", "(none)"},
      {"no home, but absolute XDG directories",
       {{"XDG_STATE_HOME", "/xdg/state"}, {"XDG_CACHE_HOME", "/xdg/cache"}},
       std::nullopt,
       "./pavlet-data",
       "/xdg/state/zz.pavlet.desktop/logs",
       "/xdg/state/zz.pavlet.desktop/webview",
       "/xdg/cache/zz.pavlet.desktop/webview"},
      {"state and cache inside the data directory fall back to the home",
       {{"HOME", "/home/ana"},
        {"XDG_DATA_HOME", "/d"},
        {"XDG_STATE_HOME", "/d/zz.pavlet.desktop/state"},
        {"XDG_CACHE_HOME", "/d/zz.pavlet.desktop/../zz.pavlet.desktop/c"}},
       std::nullopt,
       "/d/zz.pavlet.desktop",
       "/home/ana/.local/state/zz.pavlet.desktop/logs",
       "/home/ana/.local/state/zz.pavlet.desktop/webview",
       "/home/ana/.cache/zz.pavlet.desktop/webview"},
      {"the home-based place inside the data directory too: nothing is written",
       {{"HOME", "/home/ana"},
        {"XDG_DATA_HOME", "/home/ana/.local/state/zz.pavlet.desktop/.."},
        {"XDG_STATE_HOME", "/home/ana/.local/state"}},
       std::nullopt,
       "/home/ana/.local/state/zz.pavlet.desktop/../zz.pavlet.desktop",
       "(none)",
       "(none)",
       "/home/ana/.cache/zz.pavlet.desktop/webview"},
      {"a sibling whose name begins with the data directory's is outside it",
       {{"HOME", "/h"}, {"XDG_DATA_HOME", "/x"}, {"XDG_STATE_HOME", "/x/zz.pavlet.desktop2"}},
       std::nullopt,
       "/x/zz.pavlet.desktop",
       "/x/zz.pavlet.desktop2/zz.pavlet.desktop/logs",
       "/x/zz.pavlet.desktop2/zz.pavlet.desktop/webview",
       "/h/.cache/zz.pavlet.desktop/webview"},
  };
  for (const auto& c : cases) {
    const UserDirs dirs = user_dirs(fake_env(c.vars, c.account_home));
    // Comparing text and not resolved paths shows that the data directory is returned as spelled,
    // with any ".." left in it.
    EXPECT_EQ(dirs.data_dir.string(), c.data) << c.name;
    EXPECT_EQ(shown(dirs.log_dir), c.log) << c.name;
    EXPECT_EQ(shown(dirs.webview_data_dir), c.webview) << c.name;
    EXPECT_EQ(shown(dirs.webview_cache_dir), c.cache) << c.name;
  }
}

}  // namespace
}  // namespace pavlet
