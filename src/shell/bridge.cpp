/*
 * Turns a message posted by the page into one routed call with one answer, and builds the scripts
 * that run on the page. The text goes through parse_page_call to route_call, where the prefix of
 * the name picks a ShellCommands handler or the program's dispatcher. Either gets a CallReply
 * whose copies share one State, so the answer may come later and from another thread. Events
 * travel the other way, as script text that calls the page's __deliver.
 */
#include "src/shell/bridge.h"

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "src/base/json_reader.h"
#include "src/shell/app_context.h"

namespace pavlet {

// The atomic exchange returns false to a single caller, and that one alone runs the sink, even
// when two threads answer at once. The destructor takes the same step, so it sends
// kNoAnswerMessage only for a call that was still open, on the thread that drops the last copy.
struct CallReply::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  ~State() {
    if (!done.exchange(true)) sink(false, std::string(kNoAnswerMessage));
  }
  void answer(bool ok, std::string text) {
    if (!done.exchange(true)) sink(ok, std::move(text));
  }
  Sink sink;
  std::atomic<bool> done{false};
};

CallReply::CallReply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

void CallReply::resolve(std::string json) const {
  state_->answer(true, std::move(json));
}

void CallReply::reject(std::string message) const {
  state_->answer(false, std::move(message));
}

bool CallReply::answered() const {
  return state_->done.load();
}

void ShellCommands::add(std::string_view module, std::string_view command, Handler handler) {
  // Adding the same pair again replaces its handler. Module "dialog" with command "open" gives the
  // key "dialog|open", which route_call looks up for the name "plugin:dialog|open".
  handlers_[fmt::format("{}|{}", module, command)] = std::move(handler);
}

const ShellCommands::Handler* ShellCommands::find(std::string_view module_and_command) const {
  auto it = handlers_.find(module_and_command);
  return it == handlers_.end() ? nullptr : &it->second;
}

Result<PageCall, std::string> parse_page_call(std::string_view message) {
  auto parsed = json::parse_strict(message);
  if (!parsed.ok() || !parsed->is_array() || parsed->size() != 2 || !(*parsed)[0].is_string() ||
      !(*parsed)[1].is_string()) {
    return Err{std::string(kUnreadableCallMessage)};
  }
  return PageCall{(*parsed)[0].get<std::string>(), (*parsed)[1].get<std::string>()};
}

std::string refused_message(std::string_view name) {
  return fmt::format("The window may not call {}.", name);
}

std::string not_supported_message(std::string_view name) {
  return fmt::format("{} is not supported by this program.", name);
}

std::string unknown_command_message(std::string_view name) {
  return fmt::format("The host has no command {}.", name);
}

void route_call(const PageCall& call, const ShellCommands& shell, CommandDispatcher& program,
                const CallReply& reply) {
  constexpr std::string_view kPlugin = "plugin:";
  const std::string_view name = call.name;
  if (name.substr(0, kPlugin.size()) == kPlugin) {
    // The grant is checked before the lookup, so a name without a grant is refused even when a
    // handler was added for it.
    if (!shell_command_granted(name)) {
      reply.reject(refused_message(name));
      return;
    }
    if (const auto* handler = shell.find(name.substr(kPlugin.size()))) {
      (*handler)(call.args_json, reply);
      return;
    }
    reply.reject(not_supported_message(name));
    return;
  }
  // False means that the dispatcher did not take the call, so it has to be answered here.
  if (!program.dispatch(name, call.args_json, reply)) reply.reject(unknown_command_message(name));
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '/' || c == ':';
    if (!ok) return false;
  }
  return true;
}

namespace {

// `text` as a JSON string literal, which is also a JavaScript one.
std::string js_string(std::string_view text) {
  // The replace handler turns bytes that are not UTF-8 into U+FFFD, where the default handler
  // would throw.
  return json::Value(std::string(text)).dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace

std::string event_delivery_script(std::string_view name, std::string_view payload_json) {
  // Doubled braces are fmt's escape for single ones. The payload is quoted like the name, so
  // {"a":1} arrives as a string for the listener to parse, not as an object. A page without the
  // interface drops the event.
  return fmt::format("(function(){{var b=window.{};if(b&&b.__deliver)b.__deliver({},{});}})();",
                     kPageInterfaceGlobal, js_string(name), js_string(payload_json));
}

// A second run returns early because the global is already set. Each listen call wraps its
// function in a new entry, so a function registered twice is called twice, and each returned
// function removes just its own entry.
std::string page_interface_script(std::string_view window_label, std::string_view version) {
  // The handler is taken before any page script runs, so a page that replaces window.webkit
  // later changes nothing. Listeners get the payload as JSON text; one that throws does not
  // keep the others from theirs.
  return fmt::format(
      R"js((function () {{
  if (location.protocol !== 'pavlet-app:' || window.{global}) return;
  var handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.{handler};
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  var listeners = new Map();
  function deliver(event, payloadJson) {{
    var set = listeners.get(event);
    if (!set) return;
    Array.from(set).forEach(function (h) {{
      try {{ h(payloadJson); }} catch (e) {{ console.error(e); }}
    }});
  }}
  var bridge = {{
    invoke: function (command, argsJson) {{
      return post(JSON.stringify([String(command),
          argsJson === undefined ? '{{}}' : String(argsJson)]));
    }},
    listen: function (event, h) {{
      var key = String(event);
      var set = listeners.get(key);
      if (!set) {{ set = new Set(); listeners.set(key, set); }}
      var entry = function (payloadJson) {{ h(payloadJson); }};
      set.add(entry);
      return function () {{
        set.delete(entry);
        if (set.size === 0 && listeners.get(key) === set) listeners.delete(key);
      }};
    }},
    window: {window},
    version: {version},
  }};
  Object.defineProperty(bridge, '__deliver', {{ value: deliver }});
  Object.freeze(bridge);
  Object.defineProperty(window, '{global}', {{ value: bridge }});
}})();
)js",
      fmt::arg("global", kPageInterfaceGlobal), fmt::arg("handler", kBridgeHandlerName),
      fmt::arg("window", js_string(window_label)), fmt::arg("version", js_string(version)));
}

}  // namespace pavlet
