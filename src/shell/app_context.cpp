/*
 * Holds the allow-list of shell commands for the window's pages and builds the AppContext from a
 * bundle blob and an icon. The list is one constant array: shell_command_granted searches it for a
 * full command name, while granted_shell_commands and the context's permissions are views of the
 * same storage. app_context_from parses the blob, then checks the start page and the icon size,
 * and returns the first failure as text. On success the context still points into the caller's
 * bytes.
 */
#include "src/shell/app_context.h"

#include <fmt/format.h>

namespace pavlet {

namespace {

// A grant is the pair, not the command alone: "close" stands under both window and resources, and
// "new" under image, menu and tray. Row order does not affect the lookup, which scans the array.
// Adding or removing a row also outdates the group counts here and the 99 in the header.
constexpr GrantedCommand kGranted[] = {
    // window (32)
    {"window", "activity_name"},
    {"window", "available_monitors"},
    {"window", "close"},
    {"window", "current_monitor"},
    {"window", "cursor_position"},
    {"window", "get_all_windows"},
    {"window", "inner_position"},
    {"window", "inner_size"},
    {"window", "internal_toggle_maximize"},
    {"window", "is_always_on_top"},
    {"window", "is_closable"},
    {"window", "is_decorated"},
    {"window", "is_enabled"},
    {"window", "is_focused"},
    {"window", "is_fullscreen"},
    {"window", "is_maximizable"},
    {"window", "is_maximized"},
    {"window", "is_minimizable"},
    {"window", "is_minimized"},
    {"window", "is_resizable"},
    {"window", "is_visible"},
    {"window", "minimize"},
    {"window", "monitor_from_point"},
    {"window", "outer_position"},
    {"window", "outer_size"},
    {"window", "primary_monitor"},
    {"window", "scale_factor"},
    {"window", "scene_identifier"},
    {"window", "start_dragging"},
    {"window", "theme"},
    {"window", "title"},
    {"window", "toggle_maximize"},
    // webview (4)
    {"webview", "get_all_webviews"},
    {"webview", "internal_toggle_devtools"},
    {"webview", "webview_position"},
    {"webview", "webview_size"},
    // app (8)
    {"app", "bundle_type"},
    {"app", "identifier"},
    {"app", "name"},
    {"app", "register_listener"},
    {"app", "remove_listener"},
    {"app", "supports_multiple_windows"},
    {"app", "version"},
    {"app", "shell_version"},
    // event (4)
    {"event", "emit"},
    {"event", "emit_to"},
    {"event", "listen"},
    {"event", "unlisten"},
    // path (8)
    {"path", "basename"},
    {"path", "dirname"},
    {"path", "extname"},
    {"path", "is_absolute"},
    {"path", "join"},
    {"path", "normalize"},
    {"path", "resolve"},
    {"path", "resolve_directory"},
    // image (5)
    {"image", "from_bytes"},
    {"image", "from_path"},
    {"image", "new"},
    {"image", "rgba"},
    {"image", "size"},
    // resources (1)
    {"resources", "close"},
    // menu (22)
    {"menu", "append"},
    {"menu", "create_default"},
    {"menu", "get"},
    {"menu", "insert"},
    {"menu", "is_checked"},
    {"menu", "is_enabled"},
    {"menu", "items"},
    {"menu", "new"},
    {"menu", "popup"},
    {"menu", "prepend"},
    {"menu", "remove"},
    {"menu", "remove_at"},
    {"menu", "set_accelerator"},
    {"menu", "set_as_app_menu"},
    {"menu", "set_as_help_menu_for_nsapp"},
    {"menu", "set_as_window_menu"},
    {"menu", "set_as_windows_menu_for_nsapp"},
    {"menu", "set_checked"},
    {"menu", "set_enabled"},
    {"menu", "set_icon"},
    {"menu", "set_text"},
    {"menu", "text"},
    // tray (12)
    {"tray", "get_by_id"},
    {"tray", "new"},
    {"tray", "remove_by_id"},
    {"tray", "set_icon"},
    {"tray", "set_icon_as_template"},
    {"tray", "set_icon_with_as_template"},
    {"tray", "set_menu"},
    {"tray", "set_show_menu_on_left_click"},
    {"tray", "set_temp_dir_path"},
    {"tray", "set_title"},
    {"tray", "set_tooltip"},
    {"tray", "set_visible"},
    // dialog (2)
    {"dialog", "open"},
    {"dialog", "save"},
    // opener (1); its own scope (http and https addresses only) is checked by the opener
    {"opener", "open_url"},
};

}  // namespace

std::span<const GrantedCommand> granted_shell_commands() {
  return kGranted;
}

// Both halves must equal one row. "plugin:window|minimize" loses its 7-byte prefix, the bar is
// then at index 6, and the halves are "window" and "minimize".
bool shell_command_granted(std::string_view name) {
  constexpr std::string_view kPrefix = "plugin:";
  if (name.substr(0, kPrefix.size()) != kPrefix) return false;
  name.remove_prefix(kPrefix.size());
  const auto bar = name.find('|');
  if (bar == std::string_view::npos) return false;
  // Only the first bar splits, so "plugin:window|close|x" asks for the command "close|x" and
  // matches no row. A bar at the very end gives an empty command, which no row has either.
  const std::string_view module = name.substr(0, bar), command = name.substr(bar + 1);
  for (const auto& g : kGranted) {
    if (g.module == module && g.command == command) return true;
  }
  return false;
}

Result<AppContext, std::string> app_context_from(std::span<const std::uint8_t> bundle,
                                                 std::span<const std::uint8_t> icon) {
  auto table = EmbeddedAssetTable::from_blob(bundle);
  if (!table.ok()) return Err{std::move(table).error()};
  // lookup_bundle_file falls back to this page for unknown paths, so a bundle without it is
  // refused up front. Only the index is consulted here; the page is not decompressed, so a damaged
  // stream surfaces later, in get.
  if (!table->contains("/index.html")) {
    return Err{std::string("The compiled-in web client has no /index.html.")};
  }
  // 32 x 32 pixels of 4 bytes each make 4096 bytes.
  if (icon.size() != kIconBytes) {
    return Err{fmt::format("The window icon has {} bytes instead of {}.", icon.size(), kIconBytes)};
  }
  AppContext context;
  context.files = std::move(*table);
  // The icon is borrowed, not copied, just as the table borrows the bundle, so both buffers must
  // outlive the context.
  context.icon_rgba = icon;
  context.permissions = kGranted;
  return context;
}

}  // namespace pavlet
