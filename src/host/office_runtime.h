// Which office the host has open: the start-up choice, and every later open, switch or create,
// all through one road (`open_office`) under the office switch lock.
//
// An open locks the new directory first, then stops the host servers of the office open now
// (which stays open when they do not stop in time), releases it, starts the servers for the new
// one and records it in the register, the window title and an event to the web views. When the
// new office's servers cannot start, the previous office is opened and served again and the
// caller gets the start's error.
//
// The operations are coroutines that may run after their caller's statement has ended: they take
// paths and texts by value; the state and the application handle live as long as the process.
//
// Log lines have the target "app_lib::office_runtime", except the start-up task's last word
// ("No office opened: {}"), which is the application's own ("app_lib").
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/api/api_state.h"
#include "src/base/result.h"
#include "src/host/app_handle.h"
#include "src/host/server_state.h"
#include "src/office/office.h"

namespace pavlet {

namespace asio = boost::asio;

inline constexpr std::string_view kOfficeOpenedEvent = "pavlet://office-opened";
// The name the data directory gets when it is adopted as the default office.
inline constexpr std::string_view kDefaultOfficeName = "Office";

// What an open reports: the office id, its name as its manifest holds it at the open, and its
// directory as text.
struct OfficeOpened {
  std::string id;
  std::string name;
  std::string path;
  // Set when the office opened but could not be recorded in the register: it is served now, and
  // the next start will not open it by itself. The window tells the user.
  std::optional<std::string> warning = std::nullopt;

  friend bool operator==(const OfficeOpened&, const OfficeOpened&) = default;
};

// {"id":…,"name":…,"path":…}, then "warning" when there is one: compact, keys in that order; the
// event's payload and the office commands' answer.
std::string office_opened_json(const OfficeOpened& info);

OfficeOpened office_opened_info(const OfficeHandle& office);

// Starts the host servers for `office` on the preferred ports of the state's options; "Host not
// ready." before the application paths are set.
asio::awaitable<Result<HostContext, std::string>> start_host(ServerState& state,
                                                             const OfficeHandle& office);

// "Pavlet" while the register lists fewer than two offices, "Pavlet: <name>" from two on, as the
// title of the window "main"; a failure is ignored.
void set_window_title(AppHandle& app, std::string_view office_name, std::size_t register_entries);

// Emits "pavlet://office-opened" with `info`; the caller ignores the result.
Status<std::string> emit_office_opened(AppHandle& app, const OfficeOpened& info);

// Opens the office at `path` (normalised first) as the host's office. With `default_name` a
// directory without "office.json" is adopted under that name; without one it is refused with
// "{} is not an office.". Opening the office that is open already answers it at once while its
// servers run, and starts them again otherwise. Other errors: the office error's text, the stop
// timeout (the open office then stays open), the start's error (after the previous office was
// reopened, when there was one).
asio::awaitable<Result<OfficeOpened, std::string>> open_office(
    ServerState& state, AppHandle& app, std::filesystem::path path,
    std::optional<std::string> default_name);

// Opens the directory a user chose: a registered office directly; a place inside a known office
// or holding one is refused ("That location overlaps the office at {}. An office cannot hold
// another one."); anything else must already be an office.
asio::awaitable<Result<OfficeOpened, std::string>> open_location(ServerState& state, AppHandle& app,
                                                                 std::filesystem::path path);

// The start-up task: raises the process's limit of open descriptors, then opens the first office
// that opens of the command-line office, the register's last opened office, every other register
// entry and the data directory (adopted as "Office"), each at most once. Every failure is logged;
// when none opens, the last error is logged as "No office opened: {}" and given back.
asio::awaitable<Result<OfficeOpened, std::string>> open_startup_office(
    std::shared_ptr<AppHandle> app, std::optional<std::filesystem::path> command_line_office);

}  // namespace pavlet
