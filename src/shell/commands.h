// The program's command table: the commands the desktop window's pages invoke by
// name, each with its arguments taken from the call's JSON object in a fixed order. Every name
// but `save_manual_pdf` becomes one detached task on the async runtime, so the main thread
// (where the bridge hands calls over) only matches the name; the task takes the arguments, runs
// the command and sends its one answer: the result as compact JSON, or the failure text.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "src/base/json_reader.h"
#include "src/base/result.h"
#include "src/host/app_handle.h"
#include "src/host/server_state.h"
#include "src/shell/bridge.h"
#include "src/shell/update_check.h"

namespace pavlet {

namespace asio = boost::asio;

// The names, matched byte for byte.
inline constexpr std::array<std::string_view, 17> kCommandNames = {"list_offices",
                                                                   "switch_office",
                                                                   "open_office_at",
                                                                   "create_office",
                                                                   "inspect_office_location",
                                                                   "rename_office",
                                                                   "set_office_shade",
                                                                   "set_office_cabinet",
                                                                   "forget_office",
                                                                   "get_host_session",
                                                                   "import_media",
                                                                   "import_index_media",
                                                                   "save_media_copy",
                                                                   "discover_hosts",
                                                                   "backup_all_folders",
                                                                   "check_for_update",
                                                                   "save_manual_pdf"};

// What a wrongly typed value is, in the decoder's words: "invalid type: integer `5`, expected a
// string" (one wording per JSON type).
std::string json_type_mismatch(const json::Value& value);

// The arguments of one call. A text must be a JSON string; an optional text may also be null
// or absent. Failures are the texts the page shows:
//   "command {} missing required key {}"
//   "invalid args `{}` for command `{}`: {}"
// Arguments that are not a JSON object count as an object without keys.
class CommandArgs {
 public:
  CommandArgs(std::string command, std::string_view args_json);

  Result<std::string, std::string> text(std::string_view key) const;
  Result<std::optional<std::string>, std::string> optional_text(std::string_view key) const;

 private:
  const json::Value* find(std::string_view key) const;
  std::string mismatch(std::string_view key, const json::Value& value) const;

  std::string command_;
  json::Value args_;
};

// A command's answer: compact JSON text, or the failure text.
using CommandOutcome = Result<std::string, std::string>;

// What the commands reach besides their arguments; the program fills it once, tests with fakes.
struct CommandEnv {
  CommandEnv(ServerState& s, std::shared_ptr<AppHandle> a) : state(s), app(std::move(a)) {}

  ServerState& state;
  std::shared_ptr<AppHandle> app;
  // Where `check_for_update` asks.
  UpdateEndpoint update = UpdateEndpoint::configured();
  // The web root `save_manual_pdf` copies from; by default the one of the application paths,
  // else the one `resolve_web_root` finds for this executable.
  std::function<std::filesystem::path()> web_root;
};

// The command table behind the page bridge.
class CommandTable final : public CommandDispatcher {
 public:
  // Tasks run on `executor` (the async runtime's).
  CommandTable(asio::any_io_executor executor, std::shared_ptr<CommandEnv> env);

  // False for a name outside the table; true otherwise, answering now (`save_manual_pdf`) or
  // from the command's task.
  bool dispatch(std::string_view name, std::string args_json, const CallReply& reply) override;

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<CommandEnv> env_;
};

// Runs the command `name` (of the table, but not `save_manual_pdf`) as one detached task on
// `executor` that takes its arguments, runs it and answers `reply`. A task that never finishes
// (the runtime stops first) still answers: the reply fails when its last copy goes.
void spawn_command_task(const asio::any_io_executor& executor, std::shared_ptr<CommandEnv> env,
                        std::string name, std::string args_json, CallReply reply);

// The body of one command, arguments included: what the task awaits.
asio::awaitable<CommandOutcome> run_command(std::shared_ptr<CommandEnv> env, std::string name,
                                            std::string args_json);

inline constexpr std::string_view kNotManualFileName = "Not a manual file name.";

// Copies "manual/<file_name>" of `web_root` to `destination`. The name must hold no "/" and end
// in ".pdf" (case-sensitive), else "Not a manual file name."; a failed copy is "Cannot write {}:
// {}" with the destination and the system's text, and leaves an existing destination as it was.
Status<std::string> save_manual_pdf(const std::filesystem::path& web_root,
                                    std::string_view file_name, std::string_view destination);

// Until the program's command table is known: hands every call to the table set last (none:
// not handled). Lets the shell be built before the table that needs the shell's handle.
class LateCommands final : public CommandDispatcher {
 public:
  void set(std::shared_ptr<CommandDispatcher> table);
  bool dispatch(std::string_view name, std::string args_json, const CallReply& reply) override;

 private:
  std::shared_ptr<CommandDispatcher> table_;
};

}  // namespace pavlet
