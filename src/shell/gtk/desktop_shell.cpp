/*
 * Runs the program's GTK window, shows the bundled web client in it and carries calls and events
 * between that page and the host. run() enters the application loop, where the first command line
 * builds the window and the web view and then runs the setup step; later launches arrive as remote
 * command lines. A page's call enters at on_script_message, is routed to a command and is answered
 * by a task on the main loop. Events leave through deliver_event. The window and view pointers are
 * null outside the window's life, so queued tasks test them when they run.
 */
#include "src/shell/gtk/desktop_shell.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "src/base/json_reader.h"
#include "src/base/log.h"
#include "src/shell/gtk/main_thread.h"

namespace pavlet {

namespace {

auto logger() {
  return log::module("shell");
}

// The one JavaScript context of the process for the values of answers: making one per answer
// and releasing it crashes the web view's engine some seconds later.
JSCContext* answer_context() {
  static JSCContext* context = jsc_context_new();
  return context;
}

// Uses up the reference that on_script_message took on the reply, so it must run once per message,
// and on the main thread, since it touches WebKit and the shared JavaScript context. A success
// hands the page a string, a failure an error message that rejects the page's promise.
void send_answer(WebKitScriptMessageReply* reply, bool ok, const std::string& text) {
  if (ok) {
    JSCValue* value = jsc_value_new_string(answer_context(), text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, text.c_str());
  }
  webkit_script_message_reply_unref(reply);
}

// Ends the process with status 1 when the setup step fails. ::_exit skips exit handlers and static
// destructors, which would otherwise write out buffered text, so the loggers and both C streams
// are flushed by hand first.
[[noreturn]] void fatal(const std::string& message) {
  logger()->error("{}", message);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fprintf(stderr, "pavlet: %s\n", message.c_str());
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

// The edges and corners of the undecorated window that resize it, each an input-only strip
// over the web view.
constexpr int kEdge = 5;
constexpr int kCorner = 12;

// One strip: the edge it drags, where it sits in the overlay and its size. A FILL alignment goes
// with -1 in the same direction, so the strip stretches with the window.
struct EdgeSpec {
  GdkWindowEdge edge;
  GtkAlign halign, valign;
  int width, height;  // -1: the whole side
  const char* cursor;
};

// The order matters, because later overlay children lie above earlier ones. A press at (3, 3)
// falls inside the north strip, the west strip and the 12 by 12 north-west corner, and the corner
// gets it because it was added last. With the sides last, a corner's outer 5 pixels would resize
// in one direction only.
constexpr EdgeSpec kEdges[] = {
    {GDK_WINDOW_EDGE_NORTH, GTK_ALIGN_FILL, GTK_ALIGN_START, -1, kEdge, "n-resize"},
    {GDK_WINDOW_EDGE_SOUTH, GTK_ALIGN_FILL, GTK_ALIGN_END, -1, kEdge, "s-resize"},
    {GDK_WINDOW_EDGE_WEST, GTK_ALIGN_START, GTK_ALIGN_FILL, kEdge, -1, "w-resize"},
    {GDK_WINDOW_EDGE_EAST, GTK_ALIGN_END, GTK_ALIGN_FILL, kEdge, -1, "e-resize"},
    {GDK_WINDOW_EDGE_NORTH_WEST, GTK_ALIGN_START, GTK_ALIGN_START, kCorner, kCorner, "nw-resize"},
    {GDK_WINDOW_EDGE_NORTH_EAST, GTK_ALIGN_END, GTK_ALIGN_START, kCorner, kCorner, "ne-resize"},
    {GDK_WINDOW_EDGE_SOUTH_WEST, GTK_ALIGN_START, GTK_ALIGN_END, kCorner, kCorner, "sw-resize"},
    {GDK_WINDOW_EDGE_SOUTH_EAST, GTK_ALIGN_END, GTK_ALIGN_END, kCorner, kCorner, "se-resize"},
};

// The callbacks capture nothing, so each strip carries its edge and its window as object data. The
// window pointer takes no reference: the strips sit in an overlay inside that same window.
void add_resize_edges(GtkOverlay* overlay, GtkWindow* window) {
  for (const auto& spec : kEdges) {
    GtkWidget* strip = gtk_event_box_new();
    // Without a visible window the box paints nothing and only catches input, so the page shows
    // through it.
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(strip), FALSE);
    gtk_event_box_set_above_child(GTK_EVENT_BOX(strip), TRUE);
    gtk_widget_set_halign(strip, spec.halign);
    gtk_widget_set_valign(strip, spec.valign);
    gtk_widget_set_size_request(strip, spec.width, spec.height);
    // GDK_WINDOW_EDGE_NORTH_WEST is 0 and is therefore stored as a null pointer. GPOINTER_TO_INT
    // turns it back into 0, so that corner needs no special case.
    g_object_set_data(G_OBJECT(strip), "pavlet-edge", GINT_TO_POINTER(static_cast<int>(spec.edge)));
    g_object_set_data(G_OBJECT(strip), "pavlet-window", window);
    // The cursor has to wait for this signal, because a widget has no GDK windows before it is
    // realized.
    g_signal_connect(strip, "realize", G_CALLBACK(+[](GtkWidget* w, gpointer cursor_name) {
                       // For a box without a visible window this is the parent's GDK window, so a
                       // cursor set on it would show over the parent's whole area. The strip's own
                       // input window is found among the children by its user data, which GTK sets
                       // to the owning widget.
                       GdkWindow* gw = gtk_widget_get_window(w);
                       GdkCursor* c = gdk_cursor_new_from_name(
                           gtk_widget_get_display(w), static_cast<const char*>(cursor_name));
                       // An input-only event box has a window of its own above its parent's.
                       for (GList* l = gdk_window_peek_children(gw); l; l = l->next) {
                         gpointer owner = nullptr;
                         gdk_window_get_user_data(GDK_WINDOW(l->data), &owner);
                         if (owner == w) gdk_window_set_cursor(GDK_WINDOW(l->data), c);
                       }
                       // The GDK window keeps its own reference. An unknown cursor name gives
                       // null, and the strip then shows its parent's cursor.
                       if (c) g_object_unref(c);
                     }),
                     const_cast<char*>(spec.cursor));
    g_signal_connect(strip, "button-press-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventButton* e, gpointer) -> gboolean {
                       auto* win =
                           static_cast<GtkWindow*>(g_object_get_data(G_OBJECT(w), "pavlet-window"));
                       // GTK reports double and triple clicks as further events of other types, so
                       // only the plain left press starts a drag. A maximized or fixed-size window
                       // has no edge to pull, and the press is left unhandled.
                       if (e->button != 1 || e->type != GDK_BUTTON_PRESS ||
                           gtk_window_is_maximized(win) || !gtk_window_get_resizable(win)) {
                         return FALSE;
                       }
                       const auto edge = static_cast<GdkWindowEdge>(
                           GPOINTER_TO_INT(g_object_get_data(G_OBJECT(w), "pavlet-edge")));
                       // From here the window manager runs the drag. It needs the button, the
                       // screen position and the time of the very press that started it.
                       gtk_window_begin_resize_drag(win, edge, static_cast<gint>(e->button),
                                                    static_cast<gint>(e->x_root),
                                                    static_cast<gint>(e->y_root), e->time);
                       return TRUE;
                     }),
                     nullptr);
    gtk_overlay_add_overlay(overlay, strip);
  }
}

}  // namespace

// Only registers commands; no window exists yet. The object must be owned by a std::shared_ptr
// before its operations are used, because set_window_title, emit and, off the main thread,
// cleanup_before_exit call shared_from_this.
DesktopShell::DesktopShell(ServerState& state, AppContext context, UserDirs dirs, ShellHooks hooks)
    : state_(state),
      context_(std::move(context)),
      dirs_(std::move(dirs)),
      hooks_(std::move(hooks)) {
  // on_script_message dereferences the dispatcher without a test, so a null one from the caller is
  // replaced here.
  if (!hooks_.program) hooks_.program = std::make_shared<NoProgramCommands>();
  add_window_commands(*this, shell_commands_);
  if (hooks_.add_shell_commands) hooks_.add_shell_commands(*this, shell_commands_);
}

DesktopShell::~DesktopShell() = default;

// The setup step is stored before the loop starts, because on_command_line picks it up from inside
// g_application_run. The application id is what lets a second launch find the running instance.
void DesktopShell::run(int argc, char** argv, std::function<Status<std::string>()> setup) {
  setup_ = std::move(setup);
  g_set_application_name(std::string(context_.package.name).c_str());
  app_ = gtk_application_new(std::string(context_.config.identifier).c_str(),
                             G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
  const int status = g_application_run(G_APPLICATION(app_), argc, argv);
  // Only a second launch gets here on its own (its command line went to the running
  // instance); the first ends in exit(). Static destructors must not race the runtime's threads.
  exit(status);
}

// Runs in the first instance, both for its own command line and for those that later launches hand
// over. For a later launch, the value returned becomes that process's exit status.
int DesktopShell::on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
  auto* self = static_cast<DesktopShell*>(data);
  if (g_application_command_line_get_is_remote(line)) {
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    // Copied out so that GLib's array can be freed before the hook runs; the hook then owns its
    // arguments. A missing working directory becomes an empty path.
    std::vector<std::string> args(argv, argv + argc);
    g_strfreev(argv);
    const gchar* cwd = g_application_command_line_get_cwd(line);
    std::filesystem::path dir = cwd ? cwd : "";
    if (self->hooks_.on_second_instance) {
      self->hooks_.on_second_instance(*self, std::move(args), std::move(dir));
    } else {
      self->present_main_window();
    }
    return 0;
  }
  // Keeps a further local command line from building a second window and running the setup again.
  if (self->started_) return 0;
  self->started_ = true;
  // Held for the life of the process: the exit task, not the last window, ends it.
  g_application_hold(G_APPLICATION(self->app_));
  // The window comes first, so the setup step can already reach it. A failed setup does not return
  // from fatal.
  self->make_main_window();
  if (self->setup_) {
    auto done = self->setup_();
    if (!done.ok()) fatal(fmt::format("The setup step failed: {}", done.error()));
  }
  return 0;
}

// Builds the window in an order that later steps rely on: the signals are connected and the
// on_window_made hook has run before the first page loads, and the window is shown after both. A
// size or place restored by the hook thus replaces the configured one before anything is visible.
void DesktopShell::make_main_window() {
  const WindowConfig& config = context_.config.window;
  GtkWidget* window = gtk_application_window_new(app_);
  window_ = GTK_WINDOW(window);
  gtk_window_set_title(window_, std::string(config.title).c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  GdkGeometry hints{};
  // Only the two minimum fields count, since GDK_HINT_MIN_SIZE is the only flag passed below.
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (config.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_resizable(window_, config.resizable);

  // The pixbuf borrows the pixels without copying them, so context_ must stay alive and unchanged
  // while the icon is in use. The row length is the side times four bytes of RGBA: a side of 64
  // would make rows of 256 bytes.
  GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                             kIconSide, kIconSide, kIconSide * 4, nullptr, nullptr);
  gtk_window_set_icon(window_, icon);
  g_object_unref(icon);

  view_ = make_web_view();
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view_));
  add_resize_edges(GTK_OVERLAY(overlay), window_);
  gtk_container_add(GTK_CONTAINER(window), overlay);

  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), this);
  // However the window comes to be destroyed, both pointers are cleared at once, so tasks still in
  // the queue find null instead of freed widgets.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* self = static_cast<DesktopShell*>(data);
                     self->window_ = nullptr;
                     self->view_ = nullptr;
                   }),
                   this);

  if (hooks_.on_window_made) hooks_.on_window_made(*this);
  webkit_web_view_load_uri(view_, std::string(kFirstPage).c_str());
  gtk_widget_show_all(window);
  if (config.focus) gtk_window_present(window_);
}

// Sets up storage, scheme and script bridge before the view exists, because its web context and
// content manager can only be given at construction.
WebKitWebView* DesktopShell::make_web_view() {
  WebKitWebsiteDataManager* data = nullptr;
  // Storage on disk needs both directories. If either is missing, cookies and local storage stay
  // in memory and end with the process.
  if (dirs_.webview_data_dir && dirs_.webview_cache_dir) {
    data = webkit_website_data_manager_new("base-data-directory", dirs_.webview_data_dir->c_str(),
                                           "base-cache-directory", dirs_.webview_cache_dir->c_str(),
                                           nullptr);
  } else {
    logger()->warn("No directory outside {} for the window's storage; it is kept for this run only",
                   dirs_.data_dir.string());
    data = webkit_website_data_manager_new_ephemeral();
  }
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  const std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_app_scheme, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Secure keeps the scheme from counting as mixed content; CORS-enabled lets cross-origin
  // requests that use CORS be made to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string handler(kBridgeHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         nullptr);
  // The handler's name is the signal's detail, so messages posted to other handlers do not arrive
  // here.
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), this);
  const std::string script =
      page_interface_script(context_.config.window.label, context_.config.version);
  const std::string own_pages = scheme + "://*/*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_user_agent_with_application_details(
      settings, std::string(context_.package.name).c_str(),
      std::string(context_.config.version).c_str());
  return view;
}

bool DesktopShell::shows_own_page() const {
  if (!view_) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  const std::string prefix = std::string(kAppScheme) + "://";
  return uri != nullptr && g_str_has_prefix(uri, prefix.c_str());
}

// Answers requests of the pavlet-app scheme from the compiled-in files. A failed lookup still gets
// a complete response, with status 500 and a plain text, so the request is finished either way.
void DesktopShell::on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<DesktopShell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto file = lookup_bundle_file(self->context_.files, path ? path : "");
  std::string body, type = "text/plain; charset=utf-8";
  int status = 200;
  if (file) {
    body = std::move(file->bytes);
    type = std::move(file->content_type);
  } else {
    status = 500;
    body = "The program's web client has no start page.";
  }
  // WebKit reads the stream after this function has returned. The string therefore moves to the
  // heap, the GBytes points into it without a copy, and the free function deletes it when the last
  // reference, by then the stream's, is dropped.
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer s) { delete static_cast<std::string*>(s); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Refusals and routed calls answer through the same CallReply, and each path returns TRUE to mark
// the message as handled.
gboolean DesktopShell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                         WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<DesktopShell*>(data);
  // WebKit may drop its own reference once this handler returns, while the answer is sent in a
  // later turn of the loop at the earliest. This one keeps the reply alive until send_answer
  // releases it.
  webkit_script_message_reply_ref(reply);
  // Exactly one answer, through the main loop, whichever thread gives it.
  CallReply answer([reply](bool ok, std::string text) {
    post_to_main([reply, ok, text = std::move(text)] { send_answer(reply, ok, text); });
  });
  if (!self->shows_own_page()) {
    answer.reject(std::string(kForeignPageMessage));
    return TRUE;
  }
  if (!jsc_value_is_string(value)) {
    answer.reject(std::string(kUnreadableCallMessage));
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  auto call = parse_page_call(text ? text : "");
  g_free(text);
  if (!call.ok()) {
    answer.reject(call.error());
    return TRUE;
  }
  route_call(*call, self->shell_commands_, *self->hooks_.program, answer);
  return TRUE;
}

// Succeeds without effect for a label other than the configured one. The title is copied because
// the caller's text may be gone when the task runs, and the window is tested inside the task
// because it belongs to the main thread.
Status<std::string> DesktopShell::set_window_title(std::string_view window,
                                                   std::string_view title) {
  if (window != context_.config.window.label) return Unit{};
  post_to_main([self = shared_from_this(), title = std::string(title)] {
    if (self->window_) gtk_window_set_title(self->window_, title.c_str());
  });
  return Unit{};
}

// Both checks run on the calling thread, so a bad name or payload is reported at once. Success
// only means that the event is queued; deliver_event may still drop it.
Status<std::string> DesktopShell::emit(std::string_view name, std::string_view payload) {
  if (!valid_event_name(name)) {
    return Err{fmt::format("Event name {} may only hold letters, digits, -, _, / and :.",
                           std::string(name))};
  }
  // The payload becomes part of a script that the page evaluates, so only text that parses as
  // strict JSON goes on.
  if (auto parsed = json::parse_strict(payload); !parsed.ok()) {
    return Err{fmt::format("The payload of {} is not JSON: {}", std::string(name),
                           parsed.error().message)};
  }
  post_to_main([self = shared_from_this(), name = std::string(name),
                payload = std::string(payload)] { self->deliver_event(name, payload); });
  return Unit{};
}

// Main thread only. An event that finds no own page in the view is dropped, not kept for later.
// With no callback given, an error in the page's script is not reported back.
void DesktopShell::deliver_event(const std::string& name, const std::string& payload) {
  if (!shows_own_page()) return;
  const std::string script = event_delivery_script(name, payload);
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// May be called again after the window is gone: the destroy signal clears the pointers, and then
// nothing is left to destroy.
void DesktopShell::release_window() {
  if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  window_ = nullptr;
  view_ = nullptr;
}

// On the main thread the release happens directly, since a posted task could not run while this
// very call waited for it. Other threads post the task and wait up to 3 seconds.
void DesktopShell::cleanup_before_exit() {
  if (on_main_thread()) {
    release_window();
    return;
  }
  // The main loop may be busy or gone; the exit goes on without the clean-up after a while.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  // The promise is shared because the task may run after the wait below has given up; its own copy
  // keeps the promise alive until then.
  post_to_main([self = shared_from_this(), done] {
    self->release_window();
    done->set_value();
  });
  if (finished.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
    logger()->warn("The window was not released before the exit");
  }
}

// Inside the class a plain exit() call means this method, not the C function, so exit handlers are
// skipped there too and buffered output has to be flushed here.
void DesktopShell::exit(int status) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(status);
}

// A minimized window still counts as shown to GTK, so showing it alone would not bring it back.
void DesktopShell::present_main_window() {
  if (!window_) return;
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

// With a hook set, nothing is released or ended here: the hook has to bring about the clean-up and
// the exit itself.
void DesktopShell::request_close() {
  if (hooks_.on_close_requested) {
    hooks_.on_close_requested(*this);
  } else {
    cleanup_before_exit();
    exit(0);
  }
}

gboolean DesktopShell::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<DesktopShell*>(data)->request_close();
  return TRUE;  // the window stays until the exit releases it
}

// GTK sends this event for moves as well, hence the comparison: moving an 800 by 600 window sends
// nothing, widening it to 801 sends {"width":801,"height":600}. Doubled braces in the format print
// as single ones. FALSE lets GTK continue with its own handling.
gboolean DesktopShell::on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* self = static_cast<DesktopShell*>(data);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  if (width != self->last_width_ || height != self->last_height_) {
    self->last_width_ = width;
    self->last_height_ = height;
    self->deliver_event(std::string(kWindowResizedEvent),
                        fmt::format(R"({{"width":{},"height":{}}})", width, height));
  }
  return FALSE;
}

// Keeps the state for window_state() and sends the size that on_configure last stored, without
// reading it anew.
gboolean DesktopShell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  auto* self = static_cast<DesktopShell*>(data);
  self->window_state_ = event->new_window_state;
  // Maximising and full screen change what the page's title bar shows even when the size
  // stays.
  self->deliver_event(
      std::string(kWindowResizedEvent),
      fmt::format(R"({{"width":{},"height":{}}})", self->last_width_, self->last_height_));
  return FALSE;
}

}  // namespace pavlet
