/*
 * Builds the RunOptions that run() consumes; building them starts nothing, since the work sits in
 * closures that fire later. Those closures share two holders: a command table handed to the shell
 * while still empty, and an optional executor. on_built fills both once the shell and the runtime
 * exist, before the event loop starts. After that a page's close, SIGINT and SIGTERM all reach
 * request_close.
 */
#include "src/shell/gtk/program.h"

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/host/mdns.h"
#include "src/shell/commands.h"
#include "src/shell/exit_request.h"
#include "src/shell/gtk/main_thread.h"
#include "src/shell/gtk/plugins.h"
#include "src/shell/second_instance.h"
#include "src/shell/user_dirs.h"
#include "src/shell/window_state.h"

namespace pavlet {

RunOptions program_run_options() {
  RunOptions options;
  options.host.announcer = std::make_shared<MdnsAnnouncer>();
  auto commands = std::make_shared<LateCommands>();
  options.hooks.program = commands;
  // Known once the runtime exists; every hook below runs after that.
  auto executor = std::make_shared<std::optional<asio::any_io_executor>>();

  options.hooks.on_second_instance = [](DesktopShell& shell, std::vector<std::string> args,
                                        std::filesystem::path cwd) {
    // With no main window the three callbacks stay unset, and the launch is still handed on.
    WindowRaise raise;
    if (GtkWindow* w = shell.main_window()) {
      raise.unminimize = [w] { gtk_window_deiconify(w); };
      raise.show = [w] { gtk_widget_show(GTK_WIDGET(w)); };
      raise.focus = [w] { gtk_window_present(w); };
    }
    handle_second_instance(shell, raise, args, cwd);
  };

  const UserEnvironment env = UserEnvironment::real();
  const std::optional<std::filesystem::path> state_file = window_state_path(env);
  std::vector<std::filesystem::path> asset_roots{data_dir(env)};
  if (auto home = home_dir(env)) asset_roots.push_back(*home);

  options.hooks.add_shell_commands = [](DesktopShell& shell, ShellCommands& commands) {
    add_plugin_commands(shell, commands);
  };
  // The path and the roots are captured by value because the hook runs after this function's
  // locals are gone.
  options.hooks.on_window_made = [state_file, asset_roots](DesktopShell& shell) {
    attach_window_plugins(shell.main_window(), shell.main_view(), state_file, asset_roots);
  };

  options.hooks.on_close_requested = [executor, state_file](DesktopShell& shell) {
    // The state is kept, then the window goes at once; the application is held until the exit
    // task ends the process.
    if (GtkWindow* w = shell.main_window()) {
      // Saving must precede the hide below. A second close request then finds the window hidden
      // and leaves the kept state alone.
      if (state_file && gtk_widget_get_visible(GTK_WIDGET(w)))
        save_main_window_state(w, *state_file);
      gtk_widget_hide(GTK_WIDGET(w));
    }
    RunEvent event = RunEvent::exit_requested();
    // The double dereference needs the optional to hold a value, which on_built has stored by
    // then.
    handle_exit_request(event, [&] {
      start_exit_task(std::static_pointer_cast<AppHandle>(shell.shared_from_this()), **executor);
    });
  };

  options.on_built = [commands, executor](const std::shared_ptr<DesktopShell>& shell,
                                          rt::Runtime& runtime) {
    *executor = runtime.executor();
    auto env =
        std::make_shared<CommandEnv>(shell->state(), std::static_pointer_cast<AppHandle>(shell));
    commands->set(std::make_shared<CommandTable>(runtime.executor(), env));
    // The signal watch holds the shell weakly, so it does not keep it alive. GTK belongs to the
    // main thread, hence the hop before the pointer is locked and used.
    std::weak_ptr<DesktopShell> weak = shell;
    watch_stop_signals(runtime.executor(), [weak] {
      post_to_main([weak] {
        if (auto s = weak.lock()) s->request_close();
      });
    });
  };
  return options;
}

}  // namespace pavlet
