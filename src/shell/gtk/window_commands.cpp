// The shell commands of the window "main" and of the application that this program carries
// out. They run on the main thread, inside the page's call.
#include <gtk/gtk.h>

#include <string>

#include <fmt/format.h>

#include "src/base/json_reader.h"
#include "src/shell/gtk/desktop_shell.h"

namespace pavlet {

namespace {

std::string json_text(const json::Value& v) {
  return json::compact(v);
}

// Resolved replies are JSON text, so a boolean can be written out directly.
std::string bool_json(bool b) {
  return b ? "true" : "false";
}

// The window a call names ("label"; the calling window "main" when it names none), or a failure
// text.
Result<GtkWindow*, std::string> target_window(DesktopShell& shell, const std::string& args_json) {
  // Arguments that do not parse, are no object or carry a label that is no string fall back to the
  // configured window instead of failing. So {"label":5} means the main window, while
  // {"label":"other"} is rejected with "There is no window other."
  std::string label(shell.context().config.window.label);
  auto args = json::parse_strict(args_json);
  if (args.ok() && args->is_object()) {
    auto it = args->find("label");
    if (it != args->end() && it->is_string()) label = it->get<std::string>();
  }
  // The right label gets the same failure text while the main window does not exist.
  if (label != shell.context().config.window.label || shell.main_window() == nullptr) {
    return Err{fmt::format("There is no window {}.", label)};
  }
  return shell.main_window();
}

using WindowFn = std::function<std::string(DesktopShell&, GtkWindow*)>;

// Registers one command whose window is looked up again on each call, so no stale pointer is kept.
// The handler holds `shell` by reference, so the shell must outlive the table. Whatever `fn`
// returns is sent as it is and must already be valid JSON.
void add(DesktopShell& shell, ShellCommands& commands, std::string_view name, WindowFn fn) {
  commands.add("window", name, [&shell, fn](std::string args, const CallReply& reply) {
    auto window = target_window(shell, args);
    if (!window.ok()) {
      reply.reject(window.error());
      return;
    }
    reply.resolve(fn(shell, *window));
  });
}

// GTK measures in logical pixels and the page is given device pixels: 800 by 600 at scale 2
// becomes 1600 by 1200.
json::Value size_of(int width, int height, int scale) {
  json::Value v = json::Value::object();
  v["width"] = width * scale;
  v["height"] = height * scale;
  return v;
}

json::Value position_of(int x, int y, int scale) {
  json::Value v = json::Value::object();
  v["x"] = x * scale;
  v["y"] = y * scale;
  return v;
}

// Reads the flags the shell keeps, for states that GtkWindow in GTK 3 has no getter for, such as
// fullscreen and iconified.
bool has_state(DesktopShell& shell, GdkWindowState flag) {
  return (shell.window_state() & flag) != 0;
}

// A window that cannot be resized is left as it is, and the calling command still succeeds.
void toggle_maximize(GtkWindow* w) {
  if (!gtk_window_get_resizable(w)) return;
  if (gtk_window_is_maximized(w)) {
    gtk_window_unmaximize(w);
  } else {
    gtk_window_maximize(w);
  }
}

}  // namespace

// Registering touches no window, so this can run before one is made. The shell's context must be
// there already, because the application's facts are read from it here.
void add_window_commands(DesktopShell& shell, ShellCommands& commands) {
  // Read-outs.
  add(shell, commands, "is_fullscreen", [](DesktopShell& s, GtkWindow*) {
    return bool_json(has_state(s, GDK_WINDOW_STATE_FULLSCREEN));
  });
  add(shell, commands, "is_maximized",
      [](DesktopShell&, GtkWindow* w) { return bool_json(gtk_window_is_maximized(w)); });
  add(shell, commands, "is_minimized", [](DesktopShell& s, GtkWindow*) {
    return bool_json(has_state(s, GDK_WINDOW_STATE_ICONIFIED));
  });
  add(shell, commands, "is_focused",
      [](DesktopShell&, GtkWindow* w) { return bool_json(gtk_window_is_active(w)); });
  add(shell, commands, "is_visible",
      [](DesktopShell&, GtkWindow* w) { return bool_json(gtk_widget_get_visible(GTK_WIDGET(w))); });
  add(shell, commands, "is_decorated",
      [](DesktopShell&, GtkWindow* w) { return bool_json(gtk_window_get_decorated(w)); });
  add(shell, commands, "is_resizable",
      [](DesktopShell&, GtkWindow* w) { return bool_json(gtk_window_get_resizable(w)); });
  // These answers are fixed, yet they still pass through target_window, so a wrong label is
  // rejected here too.
  for (const char* always : {"is_maximizable", "is_minimizable", "is_closable", "is_enabled"}) {
    add(shell, commands, always, [](DesktopShell&, GtkWindow*) { return bool_json(true); });
  }
  add(shell, commands, "is_always_on_top",
      [](DesktopShell& s, GtkWindow*) { return bool_json(has_state(s, GDK_WINDOW_STATE_ABOVE)); });
  add(shell, commands, "title", [](DesktopShell&, GtkWindow* w) {
    // GTK returns null when no title was set; the page then gets an empty JSON string.
    const char* title = gtk_window_get_title(w);
    return json_text(json::Value(title ? title : ""));
  });
  add(shell, commands, "scale_factor", [](DesktopShell&, GtkWindow* w) {
    // The scale is a whole number in GTK 3, and its bare digits are already valid JSON.
    return std::to_string(gtk_widget_get_scale_factor(GTK_WIDGET(w)));
  });
  add(shell, commands, "inner_size", [](DesktopShell&, GtkWindow* w) {
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w), &a);
    return json_text(size_of(a.width, a.height, gtk_widget_get_scale_factor(GTK_WIDGET(w))));
  });
  add(shell, commands, "outer_size", [](DesktopShell&, GtkWindow* w) {
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    return json_text(size_of(width, height, gtk_widget_get_scale_factor(GTK_WIDGET(w))));
  });
  // Both names share one handler, so a page reads the same point from either.
  for (const char* which : {"inner_position", "outer_position"}) {
    add(shell, commands, which, [](DesktopShell&, GtkWindow* w) {
      int x = 0, y = 0;
      gtk_window_get_position(w, &x, &y);
      return json_text(position_of(x, y, gtk_widget_get_scale_factor(GTK_WIDGET(w))));
    });
  }
  add(shell, commands, "theme", [](DesktopShell&, GtkWindow*) {
    gboolean dark = FALSE;
    // g_object_get writes an int-sized value through the pointer, so `dark` has to be a gboolean
    // and not a bool. The closing null pointer ends the argument list.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return json_text(json::Value(dark ? "dark" : "light"));
  });

  // The client's own title bar: minimise, maximise, close, and dragging from its drag region.
  add(shell, commands, "minimize", [](DesktopShell&, GtkWindow* w) {
    gtk_window_iconify(w);
    // Commands without a result resolve with JSON null.
    return std::string("null");
  });
  for (const char* toggle : {"toggle_maximize", "internal_toggle_maximize"}) {
    add(shell, commands, toggle, [](DesktopShell&, GtkWindow* w) {
      toggle_maximize(w);
      return std::string("null");
    });
  }
  add(shell, commands, "close", [](DesktopShell& s, GtkWindow*) {
    // Closing takes the same request path as the stop signals instead of destroying the window
    // here, so the close hook can keep the window state and start the exit.
    s.request_close();
    return std::string("null");
  });
  add(shell, commands, "start_dragging", [](DesktopShell&, GtkWindow* w) {
    // The pointer is down on the page's drag region now; the move follows it.
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    // Without a pointer device, or before the window is realised, no drag starts and the call
    // still resolves.
    if (pointer && gw) {
      int x = 0, y = 0;
      // The position is in root window coordinates, which is what the move call expects. Button 1
      // is the primary one, and the current time stands in because the page's press event is not
      // at hand.
      gdk_device_get_position(pointer, nullptr, &x, &y);
      gdk_window_begin_move_drag_for_device(gw, pointer, 1, x, y, GDK_CURRENT_TIME);
    }
    return std::string("null");
  });
  // Registered without target_window, so a label is ignored and a missing window gives [] rather
  // than a failure.
  commands.add("window", "get_all_windows", [&shell](std::string, const CallReply& reply) {
    json::Value list = json::Value::array();
    if (shell.main_window()) list.push_back(std::string(shell.context().config.window.label));
    reply.resolve(json_text(list));
  });

  // The application's facts.
  const auto fact = [&commands](std::string_view name, std::string value) {
    // The value is encoded once, at registration, and each call repeats that text. For example, a
    // name Pavlet is stored with its JSON quotes.
    commands.add("app", name,
                 [value = json_text(json::Value(value))](std::string, const CallReply& reply) {
                   reply.resolve(value);
                 });
  };
  fact("name", std::string(shell.context().package.name));
  fact("version", std::string(shell.context().config.version));
  fact("identifier", std::string(shell.context().config.identifier));
  commands.add("app", "supports_multiple_windows",
               [](std::string, const CallReply& reply) { reply.resolve("false"); });
}

}  // namespace pavlet
