/*
 * Gives the page native file dialogs and message boxes, opens links in the system's own programs,
 * serves local files to the page and keeps the window's place between runs. add_plugin_commands
 * registers the commands a page can call. attach_window_plugins restores the window and connects
 * the navigation, dialog and asset handlers, and has to run before the first page loads. Waiting
 * never blocks the main loop: dialogs answer from their response signal, and addresses are opened
 * on detached threads. save_main_window_state is the counterpart of the restore.
 */
#include "src/shell/gtk/plugins.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "src/base/json_reader.h"
#include "src/base/log.h"
#include "src/shell/asset_scope.h"
#include "src/shell/gtk/main_thread.h"
#include "src/shell/opener.h"
#include "src/shell/window_state.h"

namespace pavlet {

namespace {

auto logger() {
  return log::module("shell");
}

// Arguments that do not parse, are no object or hold no options object all give an empty object,
// so a dialog then opens with its defaults instead of failing.
json::Value options_of(const std::string& args_json) {
  auto parsed = json::parse_strict(args_json);
  if (!parsed.ok() || !parsed->is_object()) return json::Value::object();
  auto it = parsed->find("options");
  if (it == parsed->end() || !it->is_object()) return json::Value::object();
  return *it;
}

// A missing key and a value of another type both read as an empty string, so callers cannot tell
// the cases apart. The value passed in must be an object.
std::string text_of(const json::Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts; the number 1 and the text "true" read as false.
bool flag_of(const json::Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Turns each entry into a named group of patterns: {"name":"Images","extensions":["png","jpg"]}
// yields *.png and *.jpg under Images. Extensions come without their dot, which is added here.
// Entries of the wrong type are skipped without an error.
void add_filters(GtkFileChooser* chooser, const json::Value& o) {
  auto it = o.find("filters");
  if (it == o.end() || !it->is_array()) return;
  for (const auto& f : *it) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, text_of(f, "name").c_str());
    auto ext = f.find("extensions");
    if (ext != f.end() && ext->is_array()) {
      for (const auto& e : *ext) {
        if (e.is_string())
          gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
      }
    }
    // The chooser takes over the new filter's floating reference, so there is nothing to release
    // here.
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// One native dialog; answered from its response signal, so no loop of its own runs inside the
// page's call. Null when the user cancels.
void run_file_dialog(DesktopShell& shell, const std::string& args_json, const CallReply& reply,
                     bool save) {
  const json::Value o = options_of(args_json);
  // Saving picks a single file name, so both options are ignored for a save dialog.
  const bool directory = !save && flag_of(o, "directory");
  const bool multiple = !save && flag_of(o, "multiple");
  const std::string title = text_of(o, "title");
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), shell.main_window(),
                                  save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN,
                                  nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  const std::string default_path = text_of(o, "defaultPath");
  if (!default_path.empty()) {
    const std::filesystem::path p(default_path);
    // For saving, the default is split: /tmp/report.pdf opens /tmp and proposes report.pdf, while
    // a bare report.pdf sets the name alone. For opening, the whole path is taken as the folder to
    // start in.
    if (save && p.has_parent_path()) {
      gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (save) {
      gtk_file_chooser_set_current_name(chooser, default_path.c_str());
    } else {
      gtk_file_chooser_set_current_folder(chooser, default_path.c_str());
    }
  }
  add_filters(chooser, o);
  // The answer comes long after this function has returned, so a heap copy of the reply is tied to
  // the dialog and deleted together with it.
  auto* held = new CallReply(reply);
  g_object_set_data_full(G_OBJECT(dialog), "pavlet-reply", held,
                         [](gpointer r) { delete static_cast<CallReply*>(r); });
  g_object_set_data(G_OBJECT(dialog), "pavlet-multiple", GINT_TO_POINTER(multiple ? 1 : 0));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer) {
                     auto* r =
                         static_cast<CallReply*>(g_object_get_data(G_OBJECT(d), "pavlet-reply"));
                     // The flag 0 is stored as a null pointer, so a non-null value means that
                     // several files were allowed.
                     const bool many = g_object_get_data(G_OBJECT(d), "pavlet-multiple") != nullptr;
                     if (response != GTK_RESPONSE_ACCEPT) {
                       r->resolve("null");
                     } else {
                       json::Value picked = json::Value::array();
                       // Choices without a local path are left out of this list, so it can be
                       // empty although the user accepted. The page then gets null, as for a
                       // cancel.
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* f = files; f; f = f->next) {
                         picked.push_back(std::string(static_cast<char*>(f->data)));
                       }
                       g_slist_free_full(files, g_free);
                       if (picked.empty()) {
                         r->resolve("null");
                       } else {
                         // The shape follows the option, not the number of files: picking
                         // /tmp/a.txt gives ["/tmp/a.txt"] with multiple and "/tmp/a.txt" without.
                         r->resolve(json::compact(many ? picked : picked[0]));
                       }
                     }
                     // GTK does not keep native dialogs alive; the reference from the constructor
                     // does so until here. Dropping it also deletes the reply, so r must not be
                     // used afterwards.
                     g_object_unref(d);
                   }),
                   nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// The page's alert and confirm as native message boxes, answered from their response.
gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
  const auto type = webkit_script_dialog_get_dialog_type(dialog);
  // FALSE leaves the other kinds, such as prompts, to WebKit's own handling.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // The constructor takes a printf format. Passing the message as an argument to %s keeps a
  // percent sign in the page's text from being read as a conversion.
  GtkWidget* box = gtk_message_dialog_new(
      GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, GTK_DIALOG_MODAL,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION,
      type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL, "%s",
      webkit_script_dialog_get_message(dialog));
  // Enter confirms and Escape cancels, as in a browser (the focus would start on Cancel).
  gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
  // The box stays open after this handler has returned, so the script dialog needs a reference of
  // its own. The page's script waits in alert or confirm until the response handler closes the
  // dialog.
  webkit_script_dialog_ref(dialog);
  // The reference is released by the closure's destroy function and not in the response handler,
  // so it is dropped once even if the box is destroyed without a response.
  g_signal_connect_data(
      box, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
        auto* sd = static_cast<WebKitScriptDialog*>(data);
        // Only a confirm has a result to set. Any response but OK, closing the box included,
        // counts as a cancel.
        if (webkit_script_dialog_get_dialog_type(sd) == WEBKIT_SCRIPT_DIALOG_CONFIRM) {
          webkit_script_dialog_confirm_set_confirmed(sd, response == GTK_RESPONSE_OK);
        }
        webkit_script_dialog_close(sd);
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      dialog,
      [](gpointer data, GClosure*) {
        webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(data));
      },
      GConnectFlags(0));
  gtk_widget_show(box);
  return TRUE;
}

// Nothing waits for the outcome, so a failure goes to the log alone. The thread owns its copy of
// the address and runs on after the caller has returned.
void open_outside(std::string url) {
  // xdg-open may wait for the browser to start: never on the main thread.
  std::thread([url = std::move(url)] {
    if (auto opened = open_with_system(url); !opened.ok()) logger()->warn("{}", opened.error());
  }).detach();
}

// TRUE means the decision was made here, FALSE leaves it to WebKit's default. A clicked link goes
// to the system when opens_outside says so; otherwise it loads in the view, or is refused if it
// asks for a new window. Navigations that no link click started, such as the first load, pass
// through.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
    // The program has one window: a page's request for another is refused.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  const guint modifiers = webkit_navigation_action_get_modifiers(action);
  LinkClick click;
  click.url = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  // Taken from the kind of decision, so it holds for each click that asks for a new window,
  // however the page asked.
  click.target_blank = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  click.button = static_cast<int>(webkit_navigation_action_get_mouse_button(action));
  click.ctrl = (modifiers & GDK_CONTROL_MASK) != 0;
  click.shift = (modifiers & GDK_SHIFT_MASK) != 0;
  // Meta and Super are joined because the modifier reported for that key depends on the keyboard
  // map.
  click.meta = (modifiers & (GDK_META_MASK | GDK_SUPER_MASK)) != 0;
  click.alt = (modifiers & GDK_MOD1_MASK) != 0;
  if (opens_outside(click)) {
    webkit_policy_decision_ignore(decision);
    open_outside(click.url);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Finishes the request with an error from the G_IO_ERROR domain. The caller must return after it
// and send no response.
void fail_asset(WebKitURISchemeRequest* request, int code, const char* why) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, why);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// The origin of the program's own pages.
const std::string& own_origin() {
  static const std::string origin = std::string(kAppScheme) + "://localhost";
  return origin;
}

// The folders that resolve_asset is given for each request. The object lives on the heap and
// belongs to the scheme's registration in the web context, which deletes it.
struct AssetScheme {
  std::vector<std::filesystem::path> roots;
};

// Serves one local file in steps: check the page in the view, resolve the address against the
// roots, open the file, send the stream. A step that fails finishes the request and returns, so
// each request is answered once.
void on_asset(WebKitURISchemeRequest* request, gpointer data) {
  const auto* scheme = static_cast<const AssetScheme*>(data);
  // Only the program's own pages may reach local files.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  if (page == nullptr || !g_str_has_prefix(page, (own_origin() + "/").c_str())) {
    fail_asset(request, G_IO_ERROR_PERMISSION_DENIED, "Not for this page.");
    return;
  }
  auto file = resolve_asset(webkit_uri_scheme_request_get_uri(request), scheme->roots);
  if (!file.ok()) {
    // Only the error code tells a missing file from a refused one; the text is the same for both.
    fail_asset(request,
               file.error() == AssetRefusal::kNotFound ? G_IO_ERROR_NOT_FOUND
                                                       : G_IO_ERROR_PERMISSION_DENIED,
               "This file cannot be shown.");
    return;
  }
  // Streamed from the disk: a video is never read whole into memory.
  GFile* gfile = g_file_new_for_path(file->path.c_str());
  GError* error = nullptr;
  GFileInputStream* stream = g_file_read(gfile, nullptr, &error);
  g_object_unref(gfile);
  if (stream == nullptr) {
    fail_asset(request, G_IO_ERROR_NOT_FOUND, "This file cannot be read.");
    if (error) g_error_free(error);
    return;
  }
  GFileInfo* info =
      g_file_input_stream_query_info(stream, G_FILE_ATTRIBUTE_STANDARD_SIZE, nullptr, nullptr);
  // A length of -1 tells WebKit that the size is unknown, so a failed query does not stop the
  // answer.
  const gint64 size = info ? g_file_info_get_size(info) : -1;
  if (info) g_object_unref(info);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file->content_type.c_str());
  // The program's pages may also read the file (a document viewer fetches it); the address
  // differs from theirs in its scheme, so without this a fetch is refused.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", own_origin().c_str());
  // Kept out of the view's caches: a page the view shows later asks this handler again, and is
  // refused when it is not one of the program's.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes ownership of the headers, which is why they are not released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

// The dialog handlers capture the shell by reference, so it must outlive the command table. The
// table that DesktopShell hands to its hook is its own member, which meets this.
void add_plugin_commands(DesktopShell& shell, ShellCommands& commands) {
  commands.add("dialog", "open", [&shell](std::string args, const CallReply& reply) {
    run_file_dialog(shell, args, reply, /*save=*/false);
  });
  commands.add("dialog", "save", [&shell](std::string args, const CallReply& reply) {
    run_file_dialog(shell, args, reply, /*save=*/true);
  });
  commands.add("opener", "open_url", [](std::string args, const CallReply& reply) {
    // Anything but an object with a text url leaves the address empty. The check comes before the
    // thread is started, so a refused address does not reach open_with_system.
    auto parsed = json::parse_strict(args);
    std::string url;
    if (parsed.ok() && parsed->is_object()) url = text_of(*parsed, "url");
    if (!opener_allows(url)) {
      reply.reject(fmt::format("Not allowed to open {}.", url));
      return;
    }
    // The reply is copied into the thread and answered from there. The shell's replies are posted
    // to the main loop, so this thread does not touch WebKit itself.
    std::thread([url, reply] {
      auto opened = open_with_system(url);
      if (opened.ok()) {
        reply.resolve("null");
      } else {
        reply.reject(opened.error());
      }
    }).detach();
  });
}

// Has to run before the window is shown, so that it appears in its restored place, and before the
// first page loads, since that page may ask for a local file at once. Without a state file or a
// kept state for "main", the configured size and place stay.
void attach_window_plugins(GtkWindow* window, WebKitWebView* view,
                           std::optional<std::filesystem::path> state_file,
                           std::vector<std::filesystem::path> asset_roots) {
  if (state_file) {
    if (auto kept = load_window_state(*state_file, "main")) {
      // Centering from the configuration is switched off first, as it would compete with the
      // restored position. The kept size is set even for a maximized window, so it has a size to
      // return to.
      gtk_window_set_position(window, GTK_WIN_POS_NONE);
      gtk_window_set_default_size(window, kept->width, kept->height);
      gtk_window_move(window, kept->x, kept->y);
      if (kept->maximized) gtk_window_maximize(window);
    }
  }
  WebKitWebContext* context = webkit_web_view_get_context(view);
  auto* scheme = new AssetScheme{std::move(asset_roots)};
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), on_asset,
                                         scheme,
                                         [](gpointer s) { delete static_cast<AssetScheme*>(s); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // A fetch from the program's pages crosses from one scheme to another, which WebKit permits only
  // towards schemes marked this way. The allowed origin that on_asset sends completes the
  // permission.
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAssetScheme).c_str());
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
}

// Reads a live window, so it must run on the main thread before the shell releases the window. A
// failed write is only logged and does not hold up the caller.
void save_main_window_state(GtkWindow* window, const std::filesystem::path& state_file) {
  WindowState state;
  state.maximized = gtk_window_is_maximized(window);
  gtk_window_get_size(window, &state.width, &state.height);
  gtk_window_get_position(window, &state.x, &state.y);
  if (auto saved = save_window_state(state_file, "main", state); !saved.ok()) {
    logger()->warn("Cannot keep the window's state in {}: {}", state_file.string(), saved.error());
  }
}

}  // namespace pavlet
