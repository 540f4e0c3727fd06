/*
 * Matches a command name, takes its arguments from the JSON text, runs it and turns the result
 * into the one answer of the call. CommandTable::dispatch declines names outside the table,
 * carries out save_manual_pdf on the calling thread and passes the rest to spawn_command_task,
 * whose coroutine awaits run_command. There CommandArgs supplies the arguments and the first
 * failure ends the command with its text. The tasks share one CommandEnv, which refers to the
 * ServerState without owning it, so that state must outlive them.
 */
#include "src/shell/commands.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "src/async/task.h"
#include "src/base/fsx.h"
#include "src/shell/file_copy.h"
#include "src/shell/host_commands.h"
#include "src/shell/media_commands.h"
#include "src/shell/office_commands.h"
#include "src/shell/web_root.h"

// GCC 12 inlines Asio's allocation of a coroutine frame and its release on the unwinding path
// of the coroutine's first call into the same function, and then takes the two for a mismatched
// pair (they are aligned_alloc and free, through Asio's own operators).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace pavlet {

// Strings, numbers and booleans are quoted with their value, while null, arrays and objects are
// only named. For example, true gives "invalid type: boolean `true`, expected a string".
std::string json_type_mismatch(const json::Value& value) {
  std::string what;
  switch (value.type()) {
    case json::Value::value_t::null:
      what = "null";
      break;
    case json::Value::value_t::boolean:
      what = fmt::format("boolean `{}`", value.get<bool>());
      break;
    case json::Value::value_t::number_integer:
      what = fmt::format("integer `{}`", value.get<std::int64_t>());
      break;
    case json::Value::value_t::number_unsigned:
      what = fmt::format("integer `{}`", value.get<std::uint64_t>());
      break;
    // 2.0 is written `2.0` and 2.5 is written `2.5`. From 1e16 on, and for values that are not
    // finite, the fixed form is left for fmt's default one.
    case json::Value::value_t::number_float: {
      const double d = value.get<double>();
      // A whole number keeps its ".0", as the decoder writes a float.
      what = std::isfinite(d) && d == std::floor(d) && std::abs(d) < 1e16
                 ? fmt::format("floating point `{:.1f}`", d)
                 : fmt::format("floating point `{}`", d);
      break;
    }
    case json::Value::value_t::string:
      what = fmt::format("string {}", json::compact(value));
      break;
    case json::Value::value_t::array:
      what = "sequence";
      break;
    case json::Value::value_t::object:
      what = "map";
      break;
    default:
      what = "value";
      break;
  }
  return fmt::format("invalid type: {}, expected a string", what);
}

CommandArgs::CommandArgs(std::string command, std::string_view args_json)
    : command_(std::move(command)) {
  // Text that does not parse, or is not an object, leaves args_ null, and find then reports every
  // key as absent. So "[1]" sent to switch_office fails with "command switch_office missing
  // required key id", not with a parse error.
  auto parsed = json::parse_strict(args_json);
  if (parsed.ok() && parsed->is_object()) args_ = std::move(parsed).value();
}

const json::Value* CommandArgs::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

std::string CommandArgs::mismatch(std::string_view key, const json::Value& value) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_,
                     json_type_mismatch(value));
}

Result<std::string, std::string> CommandArgs::text(std::string_view key) const {
  const json::Value* v = find(key);
  if (v == nullptr) return Err{fmt::format("command {} missing required key {}", command_, key)};
  if (!v->is_string()) return Err{mismatch(key, *v)};
  return v->get<std::string>();
}

Result<std::optional<std::string>, std::string> CommandArgs::optional_text(
    std::string_view key) const {
  const json::Value* v = find(key);
  // Null and a missing key both mean no value here, whereas text() reports null as a type mismatch
  // and a missing key as its own error.
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return Err{mismatch(key, *v)};
  return std::optional<std::string>(v->get<std::string>());
}

namespace {

const std::string kNull = "null";

std::string json_text(std::string_view s) {
  return json::compact(json::Value(std::string(s)));
}

std::string optional_json(const std::optional<std::string>& s) {
  return s ? json_text(*s) : kNull;
}

// Takes the arguments in the table's order; the first that fails is the answer.
#define TAKE(var, expr)                                                 \
  auto var##_taken = (expr);                                            \
  if (!var##_taken.ok()) co_return Err{std::move(var##_taken).error()}; \
  auto var = std::move(var##_taken).value()

// A failure passes through with its text unchanged; to_json sees successful values only.
template <typename T, typename F>
CommandOutcome map_ok(Result<T, std::string> r, F&& to_json) {
  if (!r.ok()) return Err{std::move(r).error()};
  return to_json(*r);
}

// The application paths win when the state has them; the search from the executable is the
// fallback. This runs on each call, so paths that are set later are still picked up.
std::filesystem::path default_web_root(const ServerState& state) {
  if (const AppPaths* paths = state.app_paths()) return paths->web_root;
  const auto exe = current_executable();
  return resolve_web_root(installed_resource_dir(exe), exe);
}

}  // namespace

// The parameters are taken by value so that the coroutine frame owns them across suspensions; a
// reference to a caller's string could dangle after the first co_await. Holding env also keeps the
// references to its members below usable.
asio::awaitable<CommandOutcome> run_command(std::shared_ptr<CommandEnv> env, std::string name,
                                            std::string args_json) {
  const CommandArgs args(name, args_json);
  ServerState& state = env->state;
  AppHandle& app = *env->app;

  if (name == "list_offices") {
    co_return map_ok(co_await list_offices(state), office_listing_json);
  }
  if (name == "switch_office") {
    TAKE(id, args.text("id"));
    co_return map_ok(co_await switch_office(state, app, id), office_opened_json);
  }
  if (name == "open_office_at") {
    TAKE(path, args.text("path"));
    co_return map_ok(co_await open_office_at(state, app, path), office_opened_json);
  }
  if (name == "create_office") {
    // The order of the TAKE lines decides which error the page sees: with both keys missing, the
    // message names parentDir.
    TAKE(parent, args.text("parentDir"));
    TAKE(office_name, args.text("name"));
    co_return map_ok(co_await create_office(state, app, parent, office_name), office_opened_json);
  }
  if (name == "inspect_office_location") {
    TAKE(parent, args.text("parentDir"));
    TAKE(office_name, args.text("name"));
    co_return map_ok(co_await inspect_office_location(state, parent, office_name),
                     location_report_json);
  }
  if (name == "rename_office") {
    TAKE(id, args.text("id"));
    TAKE(office_name, args.text("name"));
    co_return map_ok(co_await rename_office(state, id, office_name),
                     [](const std::string& s) { return json_text(s); });
  }
  if (name == "set_office_shade") {
    TAKE(id, args.text("id"));
    // An absent or null shade reaches the command as an empty optional, and an empty optional in
    // the result is answered as null.
    TAKE(shade, args.optional_text("shade"));
    co_return map_ok(co_await set_office_shade(state, id, shade), optional_json);
  }
  if (name == "set_office_cabinet") {
    TAKE(id, args.text("id"));
    TAKE(cabinet, args.optional_text("cabinet"));
    co_return map_ok(co_await set_office_cabinet(state, id, cabinet), optional_json);
  }
  if (name == "forget_office") {
    TAKE(id, args.text("id"));
    // Success carries no value for the page, but resolve needs JSON text, so the answer is the
    // literal null.
    auto forgotten = co_await forget_office(state, id);
    if (!forgotten.ok()) co_return Err{std::move(forgotten).error()};
    co_return kNull;
  }
  if (name == "get_host_session") {
    co_return co_await get_host_session(state);
  }
  if (name == "import_media") {
    TAKE(folder_id, args.text("folderId"));
    TAKE(file_path, args.text("filePath"));
    co_return map_ok(co_await import_media(state, folder_id, file_path), imported_media_json);
  }
  if (name == "import_index_media") {
    TAKE(file_path, args.text("filePath"));
    co_return map_ok(co_await import_index_media(state, file_path), imported_media_json);
  }
  if (name == "save_media_copy") {
    TAKE(media_path, args.text("mediaPath"));
    TAKE(destination, args.text("destination"));
    auto saved = co_await save_media_copy(state, media_path, destination);
    if (!saved.ok()) co_return Err{std::move(saved).error()};
    co_return kNull;
  }
  if (name == "discover_hosts") {
    co_return co_await discover_hosts(state);
  }
  if (name == "backup_all_folders") {
    TAKE(format, args.text("format"));
    TAKE(target_dir, args.text("targetDir"));
    co_return co_await backup_all_folders(state, std::move(format), std::move(target_dir));
  }
  if (name == "check_for_update") {
    co_return map_ok(co_await check_for_update(env->update), update_check_json);
  }
  // save_manual_pdf has no branch above, so it would end here too; dispatch has to handle it
  // before a task is started.
  co_return Err{unknown_command_message(name)};
}

#undef TAKE

void spawn_command_task(const asio::any_io_executor& executor, std::shared_ptr<CommandEnv> env,
                        std::string name, std::string args_json, CallReply reply) {
  // The closure owns its reply, so destroying an unfinished task drops that copy and lets the call
  // fail instead of hanging. It is mutable because args_json is moved out of it. Captures live in
  // the closure, not in the coroutine frame, so the closure has to last as long as the coroutine.
  rt::spawn_detached(
      executor,
      [env = std::move(env), name = std::move(name), args_json = std::move(args_json),
       reply = std::move(reply)]() mutable -> asio::awaitable<void> {
        CommandOutcome outcome = co_await run_command(env, name, std::move(args_json));
        if (outcome.ok()) {
          reply.resolve(std::move(outcome).value());
        } else {
          reply.reject(std::move(outcome).error());
        }
      });
}

Status<std::string> save_manual_pdf(const std::filesystem::path& web_root,
                                    std::string_view file_name, std::string_view destination) {
  constexpr std::string_view kSuffix = ".pdf";
  // The length test comes before the subtraction, which would wrap around for a name shorter than
  // four bytes. For "guide.pdf" the suffix starts at 9 - 4 = 5 and matches; "a/guide.pdf" is
  // refused for its slash and "guide.PDF" for its case.
  if (file_name.find('/') != std::string_view::npos || file_name.size() < kSuffix.size() ||
      file_name.substr(file_name.size() - kSuffix.size()) != kSuffix) {
    return Err{std::string(kNotManualFileName)};
  }
  const std::filesystem::path source = web_root / "manual" / std::string(file_name);
  auto copied = copy_file_replacing(source, std::filesystem::path(std::string(destination)));
  if (!copied.ok()) {
    return Err{fmt::format("Cannot write {}: {}", destination, copied.error().message)};
  }
  return Unit{};
}

CommandTable::CommandTable(asio::any_io_executor executor, std::shared_ptr<CommandEnv> env)
    : executor_(std::move(executor)), env_(std::move(env)) {
  if (!env_->web_root) {
    // The lambda is stored inside env_, so capturing the shared pointer would make the environment
    // own itself and never be freed. It holds a plain pointer to the state instead.
    ServerState* state = &env_->state;
    env_->web_root = [state]() { return default_web_root(*state); };
  }
}

bool CommandTable::dispatch(std::string_view name, std::string args_json, const CallReply& reply) {
  // Returning false leaves the reply untouched, and route_call then answers that the command is
  // unknown.
  if (std::find(kCommandNames.begin(), kCommandNames.end(), name) == kCommandNames.end()) {
    return false;
  }
  // The copy runs to its end before dispatch returns, so the calling thread waits for the disk.
  // Each path below answers the reply and returns true, even on failure, because the name was
  // recognised.
  if (name == "save_manual_pdf") {
    const CommandArgs args(std::string(name), args_json);
    auto file_name = args.text("fileName");
    if (!file_name.ok()) {
      reply.reject(file_name.error());
      return true;
    }
    auto destination = args.text("destination");
    if (!destination.ok()) {
      reply.reject(destination.error());
      return true;
    }
    auto saved = save_manual_pdf(env_->web_root(), *file_name, *destination);
    if (saved.ok()) {
      reply.resolve(kNull);
    } else {
      reply.reject(saved.error());
    }
    return true;
  }
  spawn_command_task(executor_, env_, std::string(name), std::move(args_json), reply);
  return true;
}

void LateCommands::set(std::shared_ptr<CommandDispatcher> table) {
  table_ = std::move(table);
}

bool LateCommands::dispatch(std::string_view name, std::string args_json, const CallReply& reply) {
  // Without a table the result is false, so early calls are answered as unknown commands, not
  // queued. Nothing locks table_, so set must not overlap a dispatch on another thread.
  return table_ && table_->dispatch(name, std::move(args_json), reply);
}

}  // namespace pavlet
