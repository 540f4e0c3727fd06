// The kept window state: where it lives, what a broken file gives, and a round trip.
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "src/shell/window_state.h"
#include "tests/support/test_support.h"

namespace pavlet::testing {
namespace {

namespace fs = std::filesystem;

// Checks path choice against environments built from plain maps, and loading and saving against
// real files under a temporary directory. The lookup keeps its own copy of the map, so it stays
// valid after this function returns. A name missing from the map gives none, and the second
// callable gives none in every case, so a test sees only the variables it lists.
UserEnvironment env_of(std::map<std::string, std::string> vars) {
  return UserEnvironment{[vars](std::string_view name) -> std::optional<std::string> {
                           auto it = vars.find(std::string(name));
                           if (it == vars.end()) return std::nullopt;
                           return it->second;
                         },
                         []() -> std::optional<std::string> { return std::nullopt; }};
}

TEST(WindowStateTest, ThePlaceOfTheFile) {
  EXPECT_EQ(window_state_path(env_of({{"XDG_CONFIG_HOME", "/cfg"}, {"HOME", "/home/u"}})),
            fs::path("/cfg/zz.pavlet.desktop/.window-state.json"));
  // A relative XDG_CONFIG_HOME is passed over, and the path falls back to .config under HOME.
  EXPECT_EQ(window_state_path(env_of({{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/u"}})),
            fs::path("/home/u/.config/zz.pavlet.desktop/.window-state.json"));
  EXPECT_EQ(window_state_path(env_of({})), std::nullopt);
}

TEST(WindowStateTest, UnreadableStateGivesTheDefaults) {
  TempDir dir;
  const fs::path file = dir / "cfg" / ".window-state.json";
  // Neither the file nor its directory exists yet, and a missing file also loads as none.
  EXPECT_EQ(load_window_state(file, "main"), std::nullopt);
  fs::create_directories(file.parent_path());
  // Each text fails at a different depth: no complete JSON, a wrong outer type, an entry that is
  // no object, then a zero, quoted, absent or far too large field.
  for (const std::string text :
       {"", "{", "[]", R"({"main":1})",
        R"({"main":{"width":0,"height":5,"x":1,"y":1,"maximized":false}})",
        R"({"main":{"width":"9","height":5,"x":1,"y":1,"maximized":false}})",
        R"({"main":{"width":9,"height":5,"x":1,"y":1}})",
        R"({"main":{"width":9e99,"height":5,"x":1,"y":1,"maximized":false}})"}) {
    put_file(file, text);
    EXPECT_EQ(load_window_state(file, "main"), std::nullopt) << text;
  }
  // A broken file is replaced whole by the next save.
  const WindowState s{1000, 700, -20, 40, true};
  // The file still holds the 9e99 text here. The negative x of -20 must survive the round trip.
  ASSERT_TRUE(save_window_state(file, "main", s).ok());
  EXPECT_EQ(load_window_state(file, "main"), s);
}

TEST(WindowStateTest, SavingKeepsOtherWindowsAndMakesTheDirectory) {
  TempDir dir;
  const fs::path file = dir / "new" / "zz.pavlet.desktop" / ".window-state.json";
  ASSERT_TRUE(save_window_state(file, "other", {300, 200, 5, 6, false}).ok());
  ASSERT_TRUE(save_window_state(file, "main", {1200, 800, 10, 20, false}).ok());
  // The second save of "main" replaces its first entry, while "other" must outlast both.
  ASSERT_TRUE(save_window_state(file, "main", {900, 650, 11, 21, true}).ok());
  EXPECT_EQ(load_window_state(file, "main"), (WindowState{900, 650, 11, 21, true}));
  EXPECT_EQ(load_window_state(file, "other"), (WindowState{300, 200, 5, 6, false}));
}

}  // namespace
}  // namespace pavlet::testing
