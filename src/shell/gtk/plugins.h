// The program's window plugins over GTK and WebKit: native open and save dialogs for the pages
// (and native alert and confirm boxes), the opener for web addresses and for links a click
// sends out, the kept window state, and the `pavlet-asset` scheme for local files.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "src/shell/bridge.h"
#include "src/shell/gtk/desktop_shell.h"

namespace pavlet {

// "plugin:dialog|open", "plugin:dialog|save" and "plugin:opener|open_url".
void add_plugin_commands(DesktopShell& shell, ShellCommands& commands);

// Restores the kept state of `window` (over centring) and attaches the view's handlers: the
// asset scheme answering files of `asset_roots`, links opened outside, message boxes.
void attach_window_plugins(GtkWindow* window, WebKitWebView* view,
                           std::optional<std::filesystem::path> state_file,
                           std::vector<std::filesystem::path> asset_roots);

// Records the size, position and maximised state of `window` in `state_file`.
void save_main_window_state(GtkWindow* window, const std::filesystem::path& state_file);

}  // namespace pavlet
