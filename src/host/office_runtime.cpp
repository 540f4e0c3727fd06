#include "src/host/office_runtime.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "src/api/host_session.h"
#include "src/base/fsx.h"
#include "src/base/json_reader.h"
#include "src/base/log.h"
#include "src/base/open_files.h"
#include "src/host/host.h"
#include "src/office/office_location.h"
#include "src/office/office_register.h"

namespace pavlet {
namespace {

std::shared_ptr<spdlog::logger> runtime_log() {
  static const auto logger = log::module("office_runtime");
  return logger;
}

// Whether the host servers run for the open office: their context is published and no stop of
// them is under way (a stop past its limit keeps the context until it ends).
asio::awaitable<bool> servers_run(ServerState& state) {
  if (!state.host_state.get()) co_return false;
  auto stopped = co_await state.stopped.lock();
  co_return !stopped->has_value() || (*stopped)->is_cancelled();
}

// The office at `path` is open but its servers do not run: a stop that passed its limit ended
// them later. Starts them again for the handle the slot holds, which stays the open office
// whatever the start gives.
asio::awaitable<Result<OfficeOpened, std::string>> restart_open_office(ServerState& state,
                                                                       AppHandle& app) {
  auto stopped = co_await stop_host_servers(state, state.options().stop_limit);
  if (!stopped.ok()) co_return Err{std::move(stopped).error()};
  std::optional<OfficeHandle> office;
  {
    auto slot = co_await state.office.write();
    office = std::exchange(*slot, std::nullopt);
  }
  // Only the exit task closes an office without the switch lock; the process is ending.
  if (!office) co_return Err{std::string(kHostNotReady)};
  auto started = co_await start_host(state, *office);
  OfficeOpened info = office_opened_info(*office);
  {
    auto slot = co_await state.office.write();
    *slot = std::move(office);
  }
  if (!started.ok()) {
    runtime_log()->error("Cannot start office {} again: {}", info.id, started.error());
    co_return Err{std::move(started).error()};
  }
  runtime_log()->info("Office {} open at {} (http {}, ws {})", info.id, info.path,
                      started->http_port, started->ws_port);
  (void)emit_office_opened(app, info);
  co_return info;
}

// After the new office's servers failed to start with `failure`: opens and serves the office at
// `previous` again. The caller answers `failure` whatever happens here.
asio::awaitable<void> reopen_previous(ServerState& state, AppHandle& app,
                                      const std::filesystem::path& previous) {
  runtime_log()->error("Reopening {} after a failed switch", display_path(previous));
  auto reopened = open_office_dir(previous, std::nullopt);
  if (!reopened.ok()) {
    runtime_log()->error("Could not reopen the previous office: {}", reopened.error().message());
    co_return;
  }
  std::optional<OfficeHandle> office(std::move(reopened).value());
  auto started = co_await start_host(state, *office);
  if (!started.ok()) {
    office.reset();
    runtime_log()->error("Could not reopen the previous office: {}", started.error());
    co_return;
  }
  OfficeOpened info = office_opened_info(*office);
  {
    auto slot = co_await state.office.write();
    *slot = std::move(office);
  }
  runtime_log()->info("Office {} reopened on port {}", info.id, started->http_port);
  (void)emit_office_opened(app, info);
}

// An open of an office other than the open one, under the switch lock: opens and locks the
// office at the normalised path `p`, stops the servers of the office open now, starts the new
// office's and records the open.
asio::awaitable<Result<OfficeOpened, std::string>> switch_office_to(
    ServerState& state, AppHandle& app, std::filesystem::path p,
    std::optional<std::string> default_name);

}  // namespace

std::string office_opened_json(const OfficeOpened& info) {
  json::Value v = json::Value::object();
  v["id"] = info.id;
  v["name"] = info.name;
  v["path"] = info.path;
  if (info.warning) v["warning"] = *info.warning;
  return json::compact(v);
}

OfficeOpened office_opened_info(const OfficeHandle& office) {
  return OfficeOpened{office.id(), manifest_snapshot(*office.manifest()).name,
                      display_path(office.path())};
}

asio::awaitable<Result<HostContext, std::string>> start_host(ServerState& state,
                                                             const OfficeHandle& office) {
  const AppPaths* paths = state.app_paths();
  if (paths == nullptr) co_return Err{std::string(kHostNotReady)};
  co_return co_await start_host_servers(paths->web_root, state, office, state.options().http_port,
                                        state.options().ws_port);
}

void set_window_title(AppHandle& app, std::string_view office_name, std::size_t register_entries) {
  const std::string title =
      register_entries >= 2 ? fmt::format("Pavlet: {}", office_name) : std::string("Pavlet");
  (void)app.set_window_title(kMainWindow, title);
}

Status<std::string> emit_office_opened(AppHandle& app, const OfficeOpened& info) {
  return app.emit(kOfficeOpenedEvent, office_opened_json(info));
}

asio::awaitable<Result<OfficeOpened, std::string>> open_office(
    ServerState& state, AppHandle& app, std::filesystem::path path,
    std::optional<std::string> default_name) {
  auto switching = co_await state.switch_lock.lock();
  const std::filesystem::path p = lenient_canonicalize(path);

  std::optional<OfficeOpened> open_here;
  {
    auto office = co_await state.office.read();
    if (*office && same_path((*office)->path(), p)) open_here = office_opened_info(**office);
  }
  if (!open_here) co_return co_await switch_office_to(state, app, p, std::move(default_name));
  if (co_await servers_run(state)) co_return std::move(*open_here);
  co_return co_await restart_open_office(state, app);
}

namespace {

asio::awaitable<Result<OfficeOpened, std::string>> switch_office_to(
    ServerState& state, AppHandle& app, std::filesystem::path p,
    std::optional<std::string> default_name) {
  auto opened = open_office_dir(p, default_name);
  if (!opened.ok()) {
    if (!default_name && opened.error().as<OfficeError::NoManifest>()) {
      co_return Err{fmt::format("{} is not an office.", display_path(p))};
    }
    co_return Err{opened.error().message()};
  }
  std::optional<OfficeHandle> office(std::move(opened).value());

  std::optional<std::filesystem::path> previous;
  {
    auto slot = co_await state.office.read();
    if (*slot) previous = (*slot)->path();
  }
  if (previous) {
    auto stopped = co_await stop_host_servers(state, state.options().stop_limit);
    if (!stopped.ok()) co_return Err{std::move(stopped).error()};
    auto slot = co_await state.office.write();
    slot->reset();
  }

  auto started = co_await start_host(state, *office);
  if (!started.ok()) {
    office.reset();
    if (previous) co_await reopen_previous(state, app, *previous);
    co_return Err{std::move(started).error()};
  }

  OfficeOpened info = office_opened_info(*office);
  {
    auto slot = co_await state.office.write();
    *slot = std::move(office);
  }

  // The open stands even when the register cannot be written: the office is open and served,
  // and the answer carries the warning, since the next start will not find it by itself.
  std::size_t entries = 0;
  auto recorded = update_register(state.app_paths()->register_path, [&](OfficeRegister& reg) {
    touch_register(reg, info.id, p);
    entries = reg.offices.size();
  });
  if (!recorded.ok()) {
    runtime_log()->warn("{}", recorded.error());
    info.warning = fmt::format(
        "The office is open, but the list of offices could not be written ({}). It will not be "
        "opened by itself at the next start.",
        recorded.error());
  }

  set_window_title(app, info.name, entries);
  runtime_log()->info("Office {} open at {} (http {}, ws {})", info.id, info.path,
                      started->http_port, started->ws_port);
  (void)emit_office_opened(app, info);
  co_return info;
}

}  // namespace

asio::awaitable<Result<OfficeOpened, std::string>> open_location(ServerState& state, AppHandle& app,
                                                                 std::filesystem::path path) {
  const std::filesystem::path p = lenient_canonicalize(path);
  const AppPaths* paths = state.app_paths();
  if (paths == nullptr) co_return Err{std::string(kHostNotReady)};
  const OfficeRegister reg = load_register(paths->register_path);
  for (const auto& entry : reg.offices) {
    if (same_path(entry.path, p)) co_return co_await open_office(state, app, p, std::nullopt);
  }
  const auto known = known_office_paths(reg.offices, paths->data_dir);
  if (auto overlap = find_overlapping_office(p, known)) {
    co_return Err{
        fmt::format("That location overlaps the office at {}. An office cannot hold another one.",
                    display_path(*overlap))};
  }
  co_return co_await open_office(state, app, p, std::nullopt);
}

asio::awaitable<Result<OfficeOpened, std::string>> open_startup_office(
    std::shared_ptr<AppHandle> app, std::optional<std::filesystem::path> command_line_office) {
  // Every connection and every open room holds descriptors.
  raise_open_file_limit();
  ServerState& state = app->state();
  auto give_up = [](std::string why) -> Result<OfficeOpened, std::string> {
    log::root()->error("No office opened: {}", why);
    return Err{std::move(why)};
  };
  const AppPaths* paths = state.app_paths();
  if (paths == nullptr) co_return give_up(std::string(kHostNotReady));

  if (command_line_office) {
    auto opened = co_await open_location(state, *app, *command_line_office);
    if (opened.ok()) co_return opened;
    runtime_log()->error("--office {} refused: {}", display_path(*command_line_office),
                         opened.error());
  }

  const OfficeRegister reg = load_register(paths->register_path);
  std::vector<std::filesystem::path> candidates;
  auto add = [&candidates](const std::filesystem::path& dir) {
    for (const auto& listed : candidates)
      if (same_path(listed, dir)) return;
    candidates.push_back(dir);
  };
  if (reg.last_opened_id) {
    for (const auto& entry : reg.offices) {
      if (entry.id == *reg.last_opened_id) {
        add(entry.path);
        break;
      }
    }
  }
  for (const auto& entry : reg.offices)
    add(entry.path);
  add(paths->data_dir);

  std::string failure = "No office could be opened.";
  for (const auto& candidate : candidates) {
    std::optional<std::string> default_name;
    if (same_path(candidate, paths->data_dir)) default_name = std::string(kDefaultOfficeName);
    auto opened = co_await open_office(state, *app, candidate, std::move(default_name));
    if (opened.ok()) co_return opened;
    runtime_log()->error("Cannot open office at {}: {}", display_path(candidate), opened.error());
    failure = std::move(opened).error();
  }
  co_return give_up(std::move(failure));
}

}  // namespace pavlet
