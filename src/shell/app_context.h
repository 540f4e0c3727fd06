// The application context the program carries from its build: the configuration of the
// application and of its one window, the window icon, the package facts, the shell commands the
// window's pages may call, and the web client itself (the file table).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "src/base/result.h"
#include "src/base/version.h"
#include "src/shell/asset_table.h"

namespace pavlet {

// The window "main", as the shell creates it when the event loop is ready.
struct WindowConfig {
  std::string_view label = "main";
  // The first page, from the file table.
  std::string_view url = "index.html";
  std::string_view title = "Pavlet";
  int width = 1200;
  int height = 800;
  int min_width = 800;
  int min_height = 600;
  bool center = true;
  // No title bar or frame from the desktop: the client draws its own.
  bool decorations = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool focus = true;
  bool fullscreen = false;
  bool maximized = false;
  // The web view keeps its storage between runs.
  bool incognito = false;
  bool zoom_hotkeys = false;
};

struct AppConfig {
  std::string_view product_name = "Pavlet";
  std::string_view version = kAppVersion;
  std::string_view identifier = "zz.pavlet.desktop";
  WindowConfig window;
};

struct PackageFacts {
  std::string_view name = "Pavlet";
  std::string_view version = kAppVersion;
  std::string_view authors = "";
  std::string_view description = "A local-network board for grassroots organizing";
  std::string_view package_name = "app";
};

// One shell command the window's pages may call: "plugin:" + module + "|" + command.
struct GrantedCommand {
  std::string_view module;
  std::string_view command;
};

inline constexpr std::size_t kIconSide = 32;
inline constexpr std::size_t kIconBytes = kIconSide * kIconSide * 4;

struct AppContext {
  AppConfig config;
  EmbeddedAssetTable files;
  // kIconSide x kIconSide RGBA pixels, rows top to bottom.
  std::span<const std::uint8_t> icon_rgba;
  PackageFacts package;
  std::span<const GrantedCommand> permissions;
};

// The 99 shell commands granted to the pages of the window "main" loaded from the file table.
std::span<const GrantedCommand> granted_shell_commands();

// Whether `name` ("plugin:window|minimize") is one of the granted commands; byte for byte.
bool shell_command_granted(std::string_view name);

// The context over a bundle blob and an icon that live as long as the process. Fails when the
// blob is no bundle, lacks "/index.html", or the icon is not kIconBytes long.
Result<AppContext, std::string> app_context_from(std::span<const std::uint8_t> bundle,
                                                 std::span<const std::uint8_t> icon);

// The context over the bundle and icon linked into this program (a web client bundle object:
// the program's own, or a test's fixture).
Result<AppContext, std::string> build_app_context();

}  // namespace pavlet
