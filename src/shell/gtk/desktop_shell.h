// The desktop window shell over GTK 3 and WebKitGTK 4.1: the application "zz.pavlet.desktop"
// (one instance per session bus), its window "main" with the web client from the compiled-in
// files under the scheme pavlet-app, the page bridge, and the application handle the host
// runtime drives.
//
// Threads: GTK and WebKit are touched on the main thread only. The application handle's
// operations may be called from any thread and hand their window work to the main loop; answers
// to the page always go through the main loop.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"
#include "src/host/app_handle.h"
#include "src/shell/app_context.h"
#include "src/shell/bridge.h"
#include "src/shell/user_dirs.h"

namespace pavlet {

class DesktopShell;

// Where the program plugs into the shell.
struct ShellHooks {
  // The program's own commands; by default none (every name but the shell's is unknown).
  std::shared_ptr<CommandDispatcher> program = std::make_shared<NoProgramCommands>();
  // Adds shell commands beyond the window's, the application's and the events' (dialogs, the
  // opener). Their handlers run on the main thread and may answer later from any thread.
  std::function<void(DesktopShell&, ShellCommands&)> add_shell_commands;
  // The window "main" and its web view exist, on the main thread, before the window is shown
  // and before the view loads its first page: the place to restore a saved size and place,
  // to register further schemes on the view's web context and to connect the view's signals.
  std::function<void(DesktopShell&)> on_window_made;
  // A second launch handed over to this instance, on the main thread: its arguments (the
  // program path first) and working directory. By default the window "main" is shown.
  std::function<void(DesktopShell&, std::vector<std::string> args, std::filesystem::path cwd)>
      on_second_instance;
  // The window "main" asked to close (the page's close command or the desktop's), on the main
  // thread. The program starts its exit task here; by default the process ends with status 0.
  std::function<void(DesktopShell&)> on_close_requested;
};

inline constexpr std::string_view kAppScheme = "pavlet-app";
inline constexpr std::string_view kFirstPage = "pavlet-app://localhost/";
// Sent to the pages on every change of the window's size or state; the payload is the inner
// size {"width","height"}.
inline constexpr std::string_view kWindowResizedEvent = "pavlet://window-resized";

class DesktopShell final : public AppHandle, public std::enable_shared_from_this<DesktopShell> {
 public:
  DesktopShell(ServerState& state, AppContext context, UserDirs dirs, ShellHooks hooks);
  ~DesktopShell() override;
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  // Runs the application until the process ends. `setup` runs once on the main thread, after the
  // window "main" is shown; its failure ends the program with a fatal error.
  [[noreturn]] void run(int argc, char** argv, std::function<Status<std::string>()> setup);

  // The application handle.
  ServerState& state() override { return state_; }
  Status<std::string> set_window_title(std::string_view window, std::string_view title) override;
  Status<std::string> emit(std::string_view name, std::string_view payload) override;
  void cleanup_before_exit() override;
  [[noreturn]] void exit(int status) override;

  // Main thread only. The window "main" and its web view; null before the window is made and
  // after the clean-up.
  GtkWindow* main_window() const { return window_; }
  WebKitWebView* main_view() const { return view_; }
  const AppContext& context() const { return context_; }
  // Whether the web view shows one of the program's own pages (calls and events are for those
  // alone: a link can take the view anywhere).
  bool shows_own_page() const;
  // The window's last reported state (maximised, full screen, minimised...).
  GdkWindowState window_state() const { return window_state_; }
  // Shows, raises and focuses the window "main".
  void present_main_window();
  // The window "main" asked to close.
  void request_close();

 private:
  static int on_command_line(GApplication* app, GApplicationCommandLine* line, gpointer self);
  static void on_app_scheme(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager* manager, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_delete(GtkWidget* window, GdkEvent* event, gpointer self);
  static gboolean on_configure(GtkWidget* window, GdkEvent* event, gpointer self);
  static gboolean on_window_state(GtkWidget* window, GdkEventWindowState* event, gpointer self);

  void make_main_window();
  WebKitWebView* make_web_view();
  void deliver_event(const std::string& name, const std::string& payload);
  void release_window();
  void add_own_shell_commands();

  ServerState& state_;
  const AppContext context_;
  const UserDirs dirs_;
  ShellHooks hooks_;
  ShellCommands shell_commands_;
  std::function<Status<std::string>()> setup_;

  GtkApplication* app_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  bool started_ = false;
  GdkWindowState window_state_ = GdkWindowState(0);
  int last_width_ = 0;
  int last_height_ = 0;
};

// Adds the window's commands (read-outs, minimise, maximise, close, dragging), the
// application's (name, version, identifier) and the list of windows.
void add_window_commands(DesktopShell& shell, ShellCommands& commands);

}  // namespace pavlet
