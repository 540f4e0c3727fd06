// The window's size, position and maximised state, kept across runs in ".window-state.json" of
// the application's configuration directory. Nothing else of the window is kept (visibility,
// decorations and full screen are not). A file that cannot be read or makes no sense gives the
// window's defaults.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.h"
#include "src/shell/user_dirs.h"

namespace pavlet {

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";

struct WindowState {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  bool maximized = false;
  friend bool operator==(const WindowState&, const WindowState&) = default;
};

// "$XDG_CONFIG_HOME" when absolute, else "~/.config", joined with the identifier and the file
// name; none without a home.
std::optional<std::filesystem::path> window_state_path(const UserEnvironment& env);

// The state kept for `window`; none when there is none or it cannot be read (sizes must be
// positive).
std::optional<WindowState> load_window_state(const std::filesystem::path& file,
                                             std::string_view window);

// Records the state of `window`, keeping other windows' entries; replaces the file whole.
Status<std::string> save_window_state(const std::filesystem::path& file, std::string_view window,
                                      const WindowState& state);

}  // namespace pavlet
