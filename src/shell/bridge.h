// The page-to-host bridge without its window toolkit: how a page's call is read, routed to the
// shell's own commands or to the program's, and answered exactly once; and the script that puts
// the page interface on the page.
//
// Everything crosses as JSON text: the web view does not keep the key order of objects, so a
// call carries its arguments as JSON text and an answer or event payload is JSON text too. A
// failure is one plain message text.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/result.h"

namespace pavlet {

// The name of the script message handler the page posts to.
inline constexpr std::string_view kBridgeHandlerName = "pavlet";
// The global that holds the page interface; its presence is what the client's `isDesktop` tests.
inline constexpr std::string_view kPageInterfaceGlobal = "__PAVLET_DESKTOP__";

inline constexpr std::string_view kNoAnswerMessage = "The host did not answer this call.";
inline constexpr std::string_view kForeignPageMessage =
    "Only the program's own pages may call the host.";
inline constexpr std::string_view kUnreadableCallMessage = "The host could not read this call.";

// The one answer of one call. Copies share it: the first resolve or reject is sent, later ones
// are dropped; when the last copy goes without an answer, the call fails with
// kNoAnswerMessage (an unanswered call would otherwise resolve to nothing on the page). Safe
// from any thread; the sink runs on the thread of the answer.
class CallReply {
 public:
  // `ok` with JSON text, or not `ok` with a message.
  using Sink = std::function<void(bool ok, std::string text)>;

  explicit CallReply(Sink sink);

  // Answers the JSON text `json`.
  void resolve(std::string json) const;
  void reject(std::string message) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The program's own commands (`list_offices`, `get_host_session`, ...). The bridge hands it
// every name that is not a shell command.
class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  // Takes the call when `name` is one of its commands, answering through `reply` now or later
  // from any thread; false leaves the call to the bridge, which answers that there is no such
  // command.
  virtual bool dispatch(std::string_view name, std::string args_json, const CallReply& reply) = 0;
};

// Until the program's commands are registered: none.
class NoProgramCommands final : public CommandDispatcher {
 public:
  bool dispatch(std::string_view, std::string, const CallReply&) override { return false; }
};

// The shell's own commands that this program carries out, by "module|command". A granted
// command without one answers that it is not supported.
class ShellCommands {
 public:
  using Handler = std::function<void(std::string args_json, const CallReply& reply)>;

  void add(std::string_view module, std::string_view command, Handler handler);
  const Handler* find(std::string_view module_and_command) const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

// One call as the page posts it: the JSON text ["name", "arguments as JSON text"].
struct PageCall {
  std::string name;
  std::string args_json;
};
Result<PageCall, std::string> parse_page_call(std::string_view message);

// Routes one call: a "plugin:" name to the shell's command when it is granted and carried out
// (refused when not granted, "not supported" when granted but not carried out), any other name
// to `program`, which may decline it ("no such command").
void route_call(const PageCall& call, const ShellCommands& shell, CommandDispatcher& program,
                const CallReply& reply);

std::string refused_message(std::string_view name);
std::string not_supported_message(std::string_view name);
std::string unknown_command_message(std::string_view name);

// An event name: letters, digits, "-", "_", "/" and ":", at least one.
bool valid_event_name(std::string_view name);

// The script that hands an event to the page interface's listeners; `payload_json` must be
// UTF-8 (it reaches the page as a JSON text string).
std::string event_delivery_script(std::string_view name, std::string_view payload_json);

// The script injected at document start into the program's own pages: the page interface
// (invoke, listen, window, version) under kPageInterfaceGlobal.
std::string page_interface_script(std::string_view window_label, std::string_view version);

}  // namespace pavlet
