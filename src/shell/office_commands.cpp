/*
 * Carries out the window's office requests as coroutines, reading and writing the register and
 * manifests inside run_blocking and reaching the open office and the locks through ServerState. An
 * id leads through the register to a path: switch_office hands that path to open_office, and
 * change_manifest rewrites the manifest there. create_office makes the directory and its manifest
 * first, then opens them. Renaming and setting a shade or cabinet all end in change_manifest,
 * which updates the file before the open office's record. forget_office holds the switch lock so
 * that its check stays true until the register is written.
 */
#include "src/shell/office_commands.h"

#include <sys/stat.h>

#include <utility>

#include <fmt/format.h>

#include "src/api/host_session.h"
#include "src/async/blocking.h"
#include "src/async/select.h"
#include "src/base/file_name.h"
#include "src/base/fsx.h"
#include "src/base/json_reader.h"
#include "src/base/utf8.h"
#include "src/office/office.h"
#include "src/office/office_location.h"
#include "src/office/office_register.h"

namespace pavlet {

namespace {

// None becomes a JSON null, so the key is present in the output either way.
json::Value optional_value(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

// stat(2), following links.
bool names_dir(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// False whenever stat fails, which includes a dangling link, not only when the name is absent.
bool names_anything(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool names_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The id of the open office, none when none is open.
asio::awaitable<std::optional<std::string>> open_office_id(ServerState& state) {
  auto slot = co_await state.office.read();
  if (!*slot) co_return std::nullopt;
  co_return (*slot)->id();
}

// Returns a copy of the first match, which lets callers pass a register that is only a temporary,
// as in find_entry(load_register(...), id).
std::optional<OfficeEntry> find_entry(const OfficeRegister& reg, std::string_view id) {
  for (const auto& entry : reg.offices)
    if (entry.id == id) return entry;
  return std::nullopt;
}

std::string overlap_message(const std::filesystem::path& office) {
  return fmt::format("That location overlaps the office at {}. An office cannot hold another one.",
                     display_path(office));
}

// Sets one field of a registered office's manifest, then of the open office's shared record
// when it is that office.
asio::awaitable<Result<OfficeManifest, std::string>> change_manifest(
    ServerState& state, std::string id, std::function<void(OfficeManifest&)> change) {
  // Null until the application paths are set; nothing has been locked or read at this point.
  const AppPaths* paths = state.app_paths();
  if (paths == nullptr) co_return Err{std::string(kHostNotReady)};
  const std::filesystem::path register_path = paths->register_path;
  // The file and the open office's record change in the same order for every change.
  auto serialised = co_await state.manifest_changes.lock(id);
  auto written = co_await rt::run_blocking([&]() -> Result<OfficeManifest, std::string> {
    // The register is read afresh for each change, under the lock, so the path is the one
    // registered now.
    const auto entry = find_entry(load_register(register_path), id);
    if (!entry) return Err{OfficeError{OfficeError::NotInRegister{}}.message()};
    auto updated = update_manifest(entry->path, change);
    if (updated.ok()) return std::move(updated).value();
    // The error holds either an OfficeError or an IoError. The first is ruled out here, because
    // std::get below throws when the variant holds another type.
    if (const auto* office = std::get_if<OfficeError>(&updated.error())) {
      return Err{office->message()};
    }
    return Err{
        fmt::format("Cannot write office.json: {}", std::get<IoError>(updated.error()).message)};
  });
  // A failed write ends here, so the open office's record never takes a value that the file did
  // not.
  if (!written.ok()) co_return written;
  {
    auto slot = co_await state.office.read();
    // `change` is applied a second time, to another copy of the manifest, so it must set a value
    // outright; one that toggled or appended could leave the two different. When another office or
    // none is open, only the file changes.
    if (*slot && (*slot)->id() == id) (*slot)->manifest()->update(change);
  }
  co_return written;
}

}  // namespace

// Keeps the last component that is neither empty nor ".", so a trailing slash does no harm:
// "/home/work/" gives "work". A path ending in "..", the root, and a path with no such component,
// like "./", are shown whole, since their last part would tell the user nothing.
std::string directory_display_name(const std::filesystem::path& path) {
  std::filesystem::path last;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  const std::string name = last.string();
  if (name.empty() || name == ".." || name == "/" || last == path.root_path()) {
    return display_path(path);
  }
  return display_path(last);
}

std::string office_listing_json(const OfficeListing& listing) {
  json::Value offices = json::Value::array();
  for (const auto& e : listing.offices) {
    json::Value v = json::Value::object();
    v["id"] = e.id;
    v["name"] = e.name;
    v["path"] = e.path;
    v["lastOpenedAt"] = e.last_opened_at;
    v["open"] = e.open;
    v["missing"] = e.missing;
    v["problem"] = optional_value(e.problem);
    v["syncWarning"] = optional_value(e.sync_warning);
    v["shade"] = optional_value(e.shade);
    v["cabinet"] = optional_value(e.cabinet);
    offices.push_back(std::move(v));
  }
  json::Value v = json::Value::object();
  v["offices"] = std::move(offices);
  v["openId"] = optional_value(listing.open_id);
  return json::compact(v);
}

std::string location_report_json(const LocationReport& r) {
  json::Value v = json::Value::object();
  v["path"] = r.path;
  v["exists"] = r.exists;
  v["isOffice"] = r.is_office;
  v["notEmpty"] = r.not_empty;
  v["nestedIn"] = optional_value(r.nested_in);
  v["syncWarning"] = optional_value(r.sync_warning);
  return json::compact(v);
}

// The name is cleaned before it is made fit for a file name, so the directory may be called
// something other than the display name that create_office stores in the manifest.
std::filesystem::path office_location(std::string_view parent_dir, std::string_view name) {
  const std::string dir_name = sanitize_file_name(clean_office_name(name), "Office");
  return std::filesystem::path(std::string(parent_dir)) / dir_name;
}

// Blank text clears the shade just as none does. " teal " is stored as "teal", while "Teal",
// "sea-green" and "blue2" are refused because each character must be from a to z. The limit of 32
// applies after trimming.
Result<std::optional<std::string>, std::string> validate_shade(
    const std::optional<std::string>& shade) {
  if (!shade) return std::optional<std::string>();
  std::string trimmed = utf8::trim(*shade);
  if (trimmed.empty()) return std::optional<std::string>();
  if (trimmed.size() > 32) return Err{std::string(kBadShadeMessage)};
  for (char c : trimmed)
    if (c < 'a' || c > 'z') return Err{std::string(kBadShadeMessage)};
  return std::optional<std::string>(std::move(trimmed));
}

Result<std::optional<std::string>, std::string> validate_cabinet(
    const std::optional<std::string>& cabinet) {
  if (!cabinet) return std::optional<std::string>();
  std::string trimmed = utf8::trim(*cabinet);
  if (trimmed.empty()) return std::optional<std::string>();
  // The match is exact, so "Steel" is refused; only surrounding space is forgiven.
  if (trimmed != "catalog" && trimmed != "steel" && trimmed != "shelf") {
    return Err{std::string(kBadCabinetMessage)};
  }
  return std::optional<std::string>(std::move(trimmed));
}

asio::awaitable<Result<OfficeListing, std::string>> list_offices(ServerState& state) {
  const AppPaths* paths = state.app_paths();
  if (paths == nullptr) co_return Err{std::string(kHostNotReady)};
  const std::filesystem::path register_path = paths->register_path;
  // The register is loaded first and then stays fixed for the whole listing; the open id is
  // fetched between the two blocking steps because it needs an await of its own. The lambdas may
  // capture locals by reference, since the coroutine's frame keeps them alive while it waits.
  const OfficeRegister reg =
      co_await rt::run_blocking([&]() { return load_register(register_path); });
  OfficeListing listing;
  listing.open_id = co_await open_office_id(state);
  listing.offices = co_await rt::run_blocking([&]() {
    std::vector<OfficeListEntry> entries;
    for (const auto& entry : reg.offices) {
      OfficeListEntry e;
      e.id = entry.id;
      e.path = display_path(entry.path);
      e.last_opened_at = entry.last_opened_at;
      // False for every entry when no office is open. An open office that is absent from the
      // register is still reported through openId, with no entry marked open.
      e.open = listing.open_id && *listing.open_id == entry.id;
      e.sync_warning = cloud_sync_provider(entry.path);
      // Each entry ends in one of three states: readable, with the name, shade and cabinet of its
      // manifest; present but unreadable, with `problem` set; or `missing`. The last two take
      // their name from the directory, so one bad office neither fails the listing nor goes
      // unnamed.
      if (names_dir(entry.path)) {
        auto manifest = read_manifest(entry.path);
        if (manifest.ok()) {
          e.name = manifest->name;
          e.shade = manifest->shade;
          e.cabinet = manifest->cabinet;
        } else {
          e.name = directory_display_name(entry.path);
          e.problem = manifest.error().message();
        }
      } else {
        e.missing = true;
        e.name = directory_display_name(entry.path);
      }
      entries.push_back(std::move(e));
    }
    return entries;
  });
  co_return listing;
}

// Looks up the id and checks its directory before calling open_office, so an unknown id or an
// absent drive is answered without starting a switch.
asio::awaitable<Result<OfficeOpened, std::string>> switch_office(ServerState& state, AppHandle& app,
                                                                 std::string id) {
  const AppPaths* paths = state.app_paths();
  if (paths == nullptr) co_return Err{std::string(kHostNotReady)};
  const std::filesystem::path register_path = paths->register_path;
  auto entry = co_await rt::run_blocking([&]() -> Result<OfficeEntry, std::string> {
    const auto found = find_entry(load_register(register_path), id);
    if (!found) return Err{OfficeError{OfficeError::NotInRegister{}}.message()};
    // Tested here so that the answer names the path and says what to do about it; the register
    // entry is kept for when the drive returns.
    if (!names_dir(found->path)) {
      return Err{
          fmt::format("{} is not there. Reconnect the drive it lives on, or locate it again.",
                      display_path(found->path))};
    }
    return *found;
  });
  if (!entry.ok()) co_return Err{std::move(entry).error()};
  co_return co_await open_office(state, app, entry->path, std::nullopt);
}

// The path goes to open_location with no check here, so whatever that call refuses is the answer.
asio::awaitable<Result<OfficeOpened, std::string>> open_office_at(ServerState& state,
                                                                  AppHandle& app,
                                                                  std::string path) {
  co_return co_await open_location(state, app, std::filesystem::path(std::move(path)));
}

// Reports on a place without changing anything. The facts are gathered independently, so a
// directory can be reported as an office, not empty and overlapping all at once, where
// create_office would stop at the first of these.
asio::awaitable<Result<LocationReport, std::string>> inspect_office_location(ServerState& state,
                                                                             std::string parent_dir,
                                                                             std::string name) {
  const std::filesystem::path location = office_location(parent_dir, name);
  const AppPaths* paths = state.app_paths();
  if (paths == nullptr) co_return Err{std::string(kHostNotReady)};
  const AppPaths known_paths = *paths;
  co_return co_await rt::run_blocking([&]() -> Result<LocationReport, std::string> {
    const OfficeRegister reg = load_register(known_paths.register_path);
    const auto known = known_office_paths(reg.offices, known_paths.data_dir);
    LocationReport r;
    r.path = display_path(location);
    r.exists = names_anything(location);
    r.is_office = names_file(location / "office.json");
    r.not_empty = dir_has_entries(location);
    // `known` holds the paths that known_office_paths draws from the register entries and the data
    // directory; the overlapping one it finds is what `nestedIn` shows.
    if (auto overlap = find_overlapping_office(location, known)) {
      r.nested_in = display_path(*overlap);
    }
    r.sync_warning = cloud_sync_provider(location);
    return r;
  });
}

asio::awaitable<Result<OfficeOpened, std::string>> create_office(ServerState& state, AppHandle& app,
                                                                 std::string parent_dir,
                                                                 std::string name) {
  const std::string display_name = clean_office_name(name);
  // Resolved once, before any check, so the overlap test, the new directory, the manifest and the
  // final open all use the same path.
  const std::filesystem::path location = lenient_canonicalize(office_location(parent_dir, name));
  const AppPaths* paths = state.app_paths();
  if (paths == nullptr) co_return Err{std::string(kHostNotReady)};
  const AppPaths known_paths = *paths;
  auto made = co_await rt::run_blocking([&]() -> Status<std::string> {
    const OfficeRegister reg = load_register(known_paths.register_path);
    const auto known = known_office_paths(reg.offices, known_paths.data_dir);
    const std::string shown = display_path(location);
    // The order decides the message. An existing office also has entries, so the test for
    // office.json must come before the one for a directory in use, or the user would only hear
    // that it holds files.
    if (auto overlap = find_overlapping_office(location, known)) {
      return Err{overlap_message(*overlap)};
    }
    if (names_file(location / "office.json")) {
      return Err{fmt::format("{} is already an office.", shown)};
    }
    if (dir_has_entries(location)) {
      return Err{fmt::format("{} already holds files. Pick a name nothing else uses.", shown)};
    }
    // An existing empty directory passes the checks above and is used as it is.
    if (auto created = Env::real().create_directories(location); !created.ok()) {
      return Err{fmt::format("Cannot create {}: {}", shown, created.error().message)};
    }
    if (auto written = write_manifest(location, new_manifest(display_name)); !written.ok()) {
      return Err{fmt::format("Cannot write {}/office.json: {}", shown, written.error().message)};
    }
    return Unit{};
  });
  if (!made.ok()) co_return Err{std::move(made).error()};
  // Reached only once the manifest is on disk. If opening fails, that error is returned and the
  // new directory and manifest stay in place.
  co_return co_await open_office(state, app, location, std::nullopt);
}

// Changes the name in the manifest only: the directory keeps its name and the register its path.
// The answer is the cleaned name, which may differ from what was typed.
asio::awaitable<Result<std::string, std::string>> rename_office(ServerState& state, std::string id,
                                                                std::string name) {
  const std::string display_name = clean_office_name(name);
  // Named, not a temporary of the awaited call: GCC 12 destroys such temporaries twice when the
  // awaited coroutine ends at once.
  std::function<void(OfficeManifest&)> change = [display_name](OfficeManifest& m) {
    m.name = display_name;
  };
  auto changed = co_await change_manifest(state, std::move(id), std::move(change));
  if (!changed.ok()) co_return Err{std::move(changed).error()};
  co_return display_name;
}

namespace {

// Stores a validated shade or cabinet (none clears it) in `field` of the office's manifest.
asio::awaitable<Result<std::optional<std::string>, std::string>> set_optional_field(
    ServerState& state, std::string id, Result<std::optional<std::string>, std::string> value,
    std::optional<std::string> OfficeManifest::*field) {
  // A value that failed validation is answered before the lock is taken or a file is touched.
  if (!value.ok()) co_return value;
  // `*value` is itself an optional, so a cleared setting arrives as none and empties the field.
  // The member pointer picks shade or cabinet, which lets both commands share this code.
  std::function<void(OfficeManifest&)> change = [v = *value, field](OfficeManifest& m) {
    m.*field = v;
  };
  auto changed = co_await change_manifest(state, std::move(id), std::move(change));
  if (!changed.ok()) co_return Err{std::move(changed).error()};
  co_return value;
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>, std::string>> set_office_shade(
    ServerState& state, std::string id, std::optional<std::string> shade) {
  auto value = validate_shade(shade);
  co_return co_await set_optional_field(state, std::move(id), std::move(value),
                                        &OfficeManifest::shade);
}

asio::awaitable<Result<std::optional<std::string>, std::string>> set_office_cabinet(
    ServerState& state, std::string id, std::optional<std::string> cabinet) {
  auto value = validate_cabinet(cabinet);
  co_return co_await set_optional_field(state, std::move(id), std::move(value),
                                        &OfficeManifest::cabinet);
}

asio::awaitable<Status<std::string>> forget_office(ServerState& state, std::string id) {
  // Held until the register is written: an open that runs meanwhile would put this office in
  // the slot after the check and then record it, and a removal landing after that record would
  // leave the open office off the register. Opens hold the same lock from start to end.
  auto no_switch = co_await state.switch_lock.lock();
  {
    // The braces end the slot's use before the disk work starts; the switch lock taken above stays
    // held to the end.
    auto slot = co_await state.office.read();
    if (*slot && (*slot)->id() == id) co_return Err{std::string(kCloseBeforeForgetMessage)};
  }
  const AppPaths* paths = state.app_paths();
  if (paths == nullptr) co_return Err{std::string(kHostNotReady)};
  const std::filesystem::path register_path = paths->register_path;
  co_return co_await rt::run_blocking([&]() {
    // The edit runs on the register that update_register supplies, not on one loaded earlier. An
    // id that is not listed removes nothing and is no error. Only the register changes here; the
    // office's own files stay.
    return update_register(register_path, [&id](OfficeRegister& reg) {
      std::erase_if(reg.offices, [&id](const OfficeEntry& e) { return e.id == id; });
      // Otherwise the register would name as last opened an office it no longer lists.
      if (reg.last_opened_id == id) reg.last_opened_id.reset();
    });
  });
}

asio::awaitable<Result<std::string, std::string>> get_host_session(
    ServerState& state, std::chrono::steady_clock::duration wait) {
  // Empty when `wait` runs out before the servers are published.
  auto context = co_await rt::timeout(wait, state.host_state.wait_value());
  if (!context) co_return Err{std::string(kHostServersNotReady)};
  // The path of the office the published servers serve, from the same value: the open-office
  // slot is filled only after the servers are published, so a waiter woken by them may find it
  // still empty.
  const std::string office_path = display_path(context->office_dir);
  const bool degraded = state.board_server->persistence_degraded->load();
  // The context is moved into this call, so the office path had to be taken from it beforehand.
  const HostSession session =
      co_await build_host_session(std::move(*context), "127.0.0.1", degraded);
  json::Value v = host_session_value(session);
  v["officePath"] = office_path;
  co_return json::compact(v);
}

}  // namespace pavlet
