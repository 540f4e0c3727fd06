// The office commands of the desktop window: the register with each office's live state, opening
// a registered office or a picked directory, inspecting and creating a new office's place,
// renaming an office or changing its shade or cabinet, taking it off the register, and the
// session of the host as the window reaches it.
//
// They are thin: the register, the office files and the switch belong to the office runtime.
// Their checks run in a fixed order, and the first that fails is the answer ("Host not ready."
// while the application paths are unset). "office.json" and "offices.json" are changed only
// through their read-change-write helpers, so two commands (or a command and an open) changing
// the same file at once both keep their change.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/base/result.h"
#include "src/host/app_handle.h"
#include "src/host/office_runtime.h"
#include "src/host/server_state.h"

namespace pavlet {

namespace asio = boost::asio;

struct OfficeListEntry {
  std::string id;
  std::string name;
  std::string path;
  std::uint64_t last_opened_at = 0;
  bool open = false;
  bool missing = false;
  std::optional<std::string> problem;
  std::optional<std::string> sync_warning;
  std::optional<std::string> shade;
  std::optional<std::string> cabinet;
};

struct OfficeListing {
  std::vector<OfficeListEntry> offices;
  std::optional<std::string> open_id;
};

// {"offices":[{"id","name","path","lastOpenedAt","open","missing","problem","syncWarning",
// "shade","cabinet"}...],"openId"}, compact.
std::string office_listing_json(const OfficeListing& listing);

struct LocationReport {
  std::string path;
  bool exists = false;
  bool is_office = false;
  bool not_empty = false;
  std::optional<std::string> nested_in;
  std::optional<std::string> sync_warning;
};

// {"path","exists","isOffice","notEmpty","nestedIn","syncWarning"}, compact.
std::string location_report_json(const LocationReport& report);

// The last component of `path` when it is a plain name, else the whole path; as text.
std::string directory_display_name(const std::filesystem::path& path);

// Where `create_office` would make the office: `parent_dir` joined with the directory name made
// from the display name of `name`.
std::filesystem::path office_location(std::string_view parent_dir, std::string_view name);

inline constexpr std::string_view kBadShadeMessage = "A shade is a short lowercase name.";
inline constexpr std::string_view kBadCabinetMessage =
    "A cabinet pattern is catalog, steel or shelf.";
inline constexpr std::string_view kCloseBeforeForgetMessage =
    "Close this office before taking it off the list.";
inline constexpr std::string_view kHostServersNotReady = "Host servers not ready";
inline constexpr std::chrono::seconds kSessionWait{2};

// None clears; otherwise the trimmed value or the rule's message.
Result<std::optional<std::string>, std::string> validate_shade(
    const std::optional<std::string>& shade);
Result<std::optional<std::string>, std::string> validate_cabinet(
    const std::optional<std::string>& cabinet);

asio::awaitable<Result<OfficeListing, std::string>> list_offices(ServerState& state);
asio::awaitable<Result<OfficeOpened, std::string>> switch_office(ServerState& state, AppHandle& app,
                                                                 std::string id);
asio::awaitable<Result<OfficeOpened, std::string>> open_office_at(ServerState& state,
                                                                  AppHandle& app, std::string path);
asio::awaitable<Result<LocationReport, std::string>> inspect_office_location(ServerState& state,
                                                                             std::string parent_dir,
                                                                             std::string name);
asio::awaitable<Result<OfficeOpened, std::string>> create_office(ServerState& state, AppHandle& app,
                                                                 std::string parent_dir,
                                                                 std::string name);
// The stored display name.
asio::awaitable<Result<std::string, std::string>> rename_office(ServerState& state, std::string id,
                                                                std::string name);
// The stored shade or cabinet, none when cleared.
asio::awaitable<Result<std::optional<std::string>, std::string>> set_office_shade(
    ServerState& state, std::string id, std::optional<std::string> shade);
asio::awaitable<Result<std::optional<std::string>, std::string>> set_office_cabinet(
    ServerState& state, std::string id, std::optional<std::string> cabinet);
asio::awaitable<Status<std::string>> forget_office(ServerState& state, std::string id);

// The host session with "127.0.0.1" as host name and "officePath" appended, as compact JSON;
// waits at most `wait` for the host servers ("Host servers not ready").
asio::awaitable<Result<std::string, std::string>> get_host_session(
    ServerState& state, std::chrono::steady_clock::duration wait = kSessionWait);

}  // namespace pavlet
