// Starting and stopping the host servers of the open office, and the exit task.
//
// A start gives the office directory its layout and a default case-file list, binds the board
// server's listener and then the HTTP server's (each on its preferred port or, when that fails,
// on one the system chooses), starts the board server and then the HTTP server, announces the
// host and, last, publishes the `HostContext` on the host-state channel: from then on the host
// counts as ready. Any failure before the announcement leaves nothing running.
//
// A stop withdraws the announcement, then stops the HTTP server and the board server (which
// stores every room) and empties the host-state channel, within a limit. A stop that passes its
// limit stops waiting but cancels nothing: its servers go on stopping and their rooms' snapshots
// are written; when it ends it empties the channel, and the next stop waits for it first.
//
// Starts and stops run under the office switch lock (office_runtime.h); the exit task stops
// without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "src/api/api_state.h"
#include "src/base/fsx.h"
#include "src/base/result.h"
#include "src/host/app_handle.h"
#include "src/host/server_state.h"
#include "src/http/http_limits.h"
#include "src/office/office.h"

namespace pavlet {

namespace asio = boost::asio;

inline constexpr std::string_view kStopTimeoutMessage =
    "The office did not close in time. It is still open; try again.";
// Room for as many connections waiting to be accepted as the HTTP server serves: a burst of
// connects beyond the backlog would see their handshake done on their side only.
inline constexpr int kListenBacklog = static_cast<int>(kMaxConnections);

// The default case file every new office gets.
inline constexpr std::string_view kDefaultFolderId = "default";
inline constexpr std::string_view kDefaultFolderName = "Default";
inline constexpr std::string_view kDefaultFolderColor = "#f5d76e";

// Creates, in this order and each as its own blocking job, the office directory, "boards",
// the database and media directories of the case file "default", "index/crdt" and the index's
// image directory; then writes the default case-file list to "folders.json" when there is none
// (a dangling link counts as none). An existing "folders.json" is never read or changed,
// whatever it holds. The first failure stops the rest; what was created stays.
asio::awaitable<IoStatus> prepare_office_layout(std::filesystem::path office_dir);

// A listener on `address`:`port` (address reuse on, backlog kListenBacklog), or on a port the
// system chooses when that fails for any reason; the error of that second attempt otherwise.
Result<asio::ip::tcp::acceptor, boost::system::error_code> bind_with_fallback(
    const asio::any_io_executor& ex, asio::ip::address_v4 address, std::uint16_t port);

// Starts the HTTP server of `context` on `listener` and gives the context with the bound HTTP
// port. Fails with "HTTP server is already running" or the error of reading the listener's
// port; a failure closes the listener and starts nothing.
asio::awaitable<Result<HostContext, std::string>> start_http_server(
    ServerState& state, asio::ip::tcp::acceptor listener, HostContext context);

// Starts the host servers for `office` as described above and gives their context. Errors:
// "Cannot prepare {}: {}", "Cannot start the board server: {}", "Cannot start the host: {}".
asio::awaitable<Result<HostContext, std::string>> start_host_servers(std::filesystem::path web_root,
                                                                     ServerState& state,
                                                                     const OfficeHandle& office,
                                                                     std::uint16_t http_port,
                                                                     std::uint16_t ws_port);

// Stops the host servers as described above; `limit` starts after the announcement is
// withdrawn. The only error is `kStopTimeoutMessage`: the host-state channel then keeps its
// context until the stop, going on in the background, has ended. Stopping when nothing runs
// succeeds at once.
asio::awaitable<Status<std::string>> stop_host_servers(ServerState& state,
                                                       std::chrono::steady_clock::duration limit);

// The exit task: within the exit limit, stops the host servers (stop limit; the result does not
// matter) and closes the open office, which frees its lock; then, when that is done or the
// exit limit has passed, cleans the application up and ends the process with status 0. Takes no
// office switch lock and logs nothing. Only the first exit task of the process does anything;
// later ones return at once.
asio::awaitable<void> shutdown_on_exit(std::shared_ptr<AppHandle> app);

}  // namespace pavlet
