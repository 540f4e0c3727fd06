// The desktop program with a fixture page instead of the web client, for the window's tests
// (window_test.py). The page asks "probe_config" for where to report and runs its checks; the
// program commands here are the test's own:
//   probe_config   {"reportUrl": $PAVLET_PROBE_REPORT, "phase": $PAVLET_PROBE_PHASE,
//                  "windowMade": what the window-made hook saw of the window and its view}
//   echo           answers its arguments unchanged, from another thread
//   ping           answers null at once (the benchmark's round trip)
//   ping_gaps      the times between the arrivals of consecutive pings since the last ask, in
//                  microseconds: with one ping sent as soon as the last was answered, each is
//                  one whole round trip page - host - page (the page's clock counts whole
//                  milliseconds only)
//   drop           takes the call and never answers it
//   emit_back      {"name", "payload"}: emits the event through the application handle, from
//                  another thread; its failure is the answer
//   set_title      {"title"}: sets the window's title through the application handle
//   resize_window  {"width", "height"}: resizes the window "main" as a desktop would
//   second_launch_depths
//                  for each second launch handed over so far, the depth of the main loop's
//                  dispatch it was handled in (1 unless some handler runs a loop of its own)
// Everything else is the program's own: its plugins (dialogs, opener, the asset scheme, the kept
// window state), its second-launch handler and its exit; only its command table is left out, so
// the page sees the program's names as unknown. The host runs as in the program (the data
// directory becomes the office), on loopback ports the system chooses, announcing nothing.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/base/json_reader.h"
#include "src/shell/gtk/program.h"
#include "src/shell/gtk/run.h"

namespace {

using namespace pavlet;

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class ProbeCommands final : public CommandDispatcher {
 public:
  DesktopShell* shell = nullptr;
  std::string window_made = "never called";
  // Arrival times of "ping" (calls arrive on the main thread, one at a time).
  std::vector<std::chrono::steady_clock::time_point> pings;
  // Main thread only.
  std::vector<int> second_launch_depths;

  bool dispatch(std::string_view name, std::string args, const CallReply& reply) override {
    if (name == "probe_config") {
      json::Value v = json::Value::object();
      v["reportUrl"] = env_or_empty("PAVLET_PROBE_REPORT");
      v["phase"] = env_or_empty("PAVLET_PROBE_PHASE");
      v["windowMade"] = window_made;
      reply.resolve(json::compact(v));
      return true;
    }
    if (name == "echo") {
      std::thread([reply, args = std::move(args)] { reply.resolve(args); }).detach();
      return true;
    }
    if (name == "ping") {
      pings.push_back(std::chrono::steady_clock::now());
      reply.resolve("null");
      return true;
    }
    if (name == "ping_gaps") {
      json::Value gaps = json::Value::array();
      for (std::size_t i = 1; i < pings.size(); ++i) {
        gaps.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(pings[i] - pings[i - 1]).count());
      }
      pings.clear();
      reply.resolve(json::compact(gaps));
      return true;
    }
    if (name == "second_launch_depths") {
      reply.resolve(json::compact(json::Value(second_launch_depths)));
      return true;
    }
    if (name == "drop") return true;
    auto parsed = json::parse_strict(args);
    if (!parsed.ok() || !parsed->is_object()) {
      reply.reject("arguments are not an object");
      return true;
    }
    const json::Value a = *parsed;
    if (name == "emit_back") {
      auto app = shell->shared_from_this();
      std::thread([app, a, reply] {
        auto sent = app->emit(a.value("name", ""), a.value("payload", ""));
        if (sent.ok()) {
          reply.resolve("null");
        } else {
          reply.reject(sent.error());
        }
      }).detach();
      return true;
    }
    if (name == "resize_window") {
      // Calls arrive on the main thread.
      if (shell->main_window() == nullptr) {
        reply.reject("no window");
        return true;
      }
      gtk_window_resize(shell->main_window(), a.value("width", 0), a.value("height", 0));
      reply.resolve("null");
      return true;
    }
    if (name == "set_title") {
      auto app = shell->shared_from_this();
      std::thread([app, a, reply] {
        (void)app->set_window_title("main", a.value("title", ""));
        reply.resolve("null");
      }).detach();
      return true;
    }
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  auto commands = std::make_shared<ProbeCommands>();
  RunOptions options = program_run_options();
  options.host = HostOptions{};
  options.host.http_port = 0;
  options.host.ws_port = 0;
  options.host.bind_address = boost::asio::ip::address_v4::loopback();
  options.hooks.program = commands;
  options.hooks.add_shell_commands = [commands, plugins = options.hooks.add_shell_commands](
                                         DesktopShell& shell, ShellCommands& shell_commands) {
    commands->shell = &shell;
    plugins(shell, shell_commands);
  };
  options.hooks.on_window_made = [commands,
                                  plugins = options.hooks.on_window_made](DesktopShell& shell) {
    GtkWindow* window = shell.main_window();
    WebKitWebView* view = shell.main_view();
    if (!window || !view) {
      commands->window_made = "no window or view";
    } else {
      const char* uri = webkit_web_view_get_uri(view);
      commands->window_made =
          std::string(gtk_widget_get_visible(GTK_WIDGET(window)) ? "shown" : "hidden") +
          (uri ? std::string(", loading ") + uri : ", nothing loaded");
    }
    plugins(shell);
  };
  options.hooks.on_second_instance = [commands, program = options.hooks.on_second_instance](
                                         DesktopShell& shell, std::vector<std::string> args,
                                         std::filesystem::path cwd) {
    commands->second_launch_depths.push_back(g_main_depth());
    program(shell, std::move(args), std::move(cwd));
  };
  run(argc, argv, std::move(options));
}
