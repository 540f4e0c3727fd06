/*
 * Coroutines that bring an office's two servers up and down and end the process; file-system steps
 * and announcer calls run as blocking jobs that are awaited in turn. A start leaves the HTTP
 * server's handle in `state.http_server`, and a stop takes it out of that slot again. Stops are
 * chained through `state.stopped`, which holds the token of the latest one, so that each does its
 * server work after the one before. The exit task runs the same stop under a limit of its own.
 */
#include "src/host/host.h"

#include <atomic>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/this_coro.hpp>

#include "src/api/api_routes.h"
#include "src/api/folder.h"
#include "src/api/folder_catalog.h"
#include "src/base/clock.h"
#include "src/base/log.h"
#include "src/base/office_layout.h"
#include "src/board/room_key.h"
#include "src/board/room_store.h"
#include "src/http/http_server.h"
#include "src/media/media.h"

namespace pavlet {
namespace {

using tcp = asio::ip::tcp;

std::shared_ptr<spdlog::logger> http_log() {
  static const auto logger = log::module("http_server");
  return logger;
}

// One step of the layout as a blocking job; a pool that has stopped is an error like any other.
template <typename F>
asio::awaitable<IoStatus> layout_step(F fn) {
  auto done = co_await blocking_job(std::move(fn));
  // Two results are nested here: the outer one tells whether the pool ran the job, the inner one
  // is the job's own status. Callers see a single `IoStatus`.
  if (!done.ok()) co_return Err{IoError::custom(std::move(done).error())};
  co_return std::move(done).value();
}

// Step 3 of a stop, run as a task of its own so that passing the limit cancels nothing: waits
// for the stop before it, stops the HTTP server, stops the board server with every room stored,
// and empties the host-state channel. `done` is cancelled however the task ends.
asio::awaitable<void> stop_servers(ServerState& state,
                                   std::optional<rt::CancellationToken> stop_before,
                                   rt::CancellationToken done) {
  rt::DropGuard announce_end = done.drop_guard();
  if (stop_before) co_await stop_before->cancelled();
  std::optional<WsServerHandle> http;
  {
    // The handle is taken out under the lock, but the wait for the server comes after the lock is
    // released. An empty slot means there is no HTTP server to stop; the rooms are still stored
    // and the channel is still emptied.
    auto slot = co_await state.http_server.lock();
    http = std::exchange(*slot, std::nullopt);
  }
  if (http) co_await signal_stop_and_wait(std::move(*http));
  co_await persist_all_rooms(*state.board_server);
  state.host_state.clear();
}

}  // namespace

asio::awaitable<IoStatus> prepare_office_layout(std::filesystem::path office_dir) {
  // `board_media_dir` and `board_crdt_dir` only refuse malformed folder ids; "default" is not.
  const std::vector<std::filesystem::path> dirs = {
      office_dir,
      office_dir / kBoardsDirName,
      board_crdt_dir(office_dir, kDefaultFolderId).value(),
      board_media_dir(office_dir, kDefaultFolderId).value(),
      room_db_dir(office_dir, RoomKey::index()),
      index_media_dir(office_dir, MediaKind::kImages),
  };
  for (const auto& dir : dirs) {
    auto make = [&dir] { return Env::real().create_directories(dir); };
    auto made = co_await layout_step(std::move(make));
    if (!made.ok()) co_return made;
  }

  const auto list = office_dir / kFoldersFileName;
  bool present = false;
  auto look = [&list, &present]() -> IoStatus {
    std::error_code ec;
    // A missing file gives false with `ec` clear. An `ec` that is set means the look itself
    // failed, for example for lack of permission; that ends the preparation instead of taking the
    // list as absent and writing over it.
    present = std::filesystem::exists(list, ec);
    if (ec) return Err{IoError::os(ec.value())};
    return Unit{};
  };
  auto looked = co_await layout_step(std::move(look));
  if (!looked.ok()) co_return looked;
  if (present) co_return Unit{};

  std::vector<Folder> folders = {
      Folder{std::string(kDefaultFolderId), std::string(kDefaultFolderName),
             std::string(kDefaultFolderColor), now_millis(), false, false}};
  auto written = co_await write_json_file(list, std::move(folders));
  if (!written.ok()) co_return Err{written.error().error};
  co_return Unit{};
}

Result<tcp::acceptor, boost::system::error_code> bind_with_fallback(const asio::any_io_executor& ex,
                                                                    asio::ip::address_v4 address,
                                                                    std::uint16_t port) {
  auto bind = [&](std::uint16_t p) -> Result<tcp::acceptor, boost::system::error_code> {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    acceptor.open(tcp::v4(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(address, p), ec);
    if (!ec) acceptor.listen(kListenBacklog, ec);
    if (ec) return Err{ec};
    return acceptor;
  };
  auto first = bind(port);
  if (first.ok()) return first;
  // Port 0 lets the system choose: if 8080 is taken, say, the listener may end up on 49731.
  // Callers therefore read the port from the listener and not from their argument.
  return bind(0);
}

asio::awaitable<Result<HostContext, std::string>> start_http_server(ServerState& state,
                                                                    tcp::acceptor listener,
                                                                    HostContext context) {
  // The lock is held to the end of the function, so two starts cannot both find the slot empty.
  auto slot = co_await state.http_server.lock();
  if (slot->has_value()) co_return Err{std::string("HTTP server is already running")};
  boost::system::error_code ec;
  const auto endpoint = listener.local_endpoint(ec);
  if (ec) co_return Err{ec.message()};
  // Set before the router is built, so that the router is handed the port really bound. The
  // endpoint has to be read above, before the listener is moved into the server task.
  context.http_port = endpoint.port();

  auto router = build_router(context, state.board_server);
  http_log()->info("HTTP server listening on http://{}:{} (web root: {})",
                   endpoint.address().to_string(), endpoint.port(), display_path(context.web_root));
  WsServerHandle handle;
  const auto ex = rt::base_executor(co_await asio::this_coro::executor);
  handle.tracker
      .spawn(ex,
             serve_http(std::move(listener), std::move(router), handle.stop, state.options().http))
      .detach();
  *slot = std::move(handle);
  co_return context;
}

asio::awaitable<Result<HostContext, std::string>> start_host_servers(std::filesystem::path web_root,
                                                                     ServerState& state,
                                                                     const OfficeHandle& office,
                                                                     std::uint16_t http_port,
                                                                     std::uint16_t ws_port) {
  const HostOptions& options = state.options();
  auto laid = co_await prepare_office_layout(office.path());
  if (!laid.ok()) {
    co_return Err{
        fmt::format("Cannot prepare {}: {}", display_path(office.path()), laid.error().message)};
  }

  const auto ex = rt::base_executor(co_await asio::this_coro::executor);
  auto ws_listener = bind_with_fallback(ex, options.bind_address, ws_port);
  if (!ws_listener.ok()) {
    co_return Err{fmt::format("Cannot start the board server: {}", ws_listener.error().message())};
  }
  // Both ports are bound before either server starts, so a failure here needs no undoing: the
  // listeners close when they go out of scope.
  auto http_listener = bind_with_fallback(ex, options.bind_address, http_port);
  if (!http_listener.ok()) {
    co_return Err{fmt::format("Cannot start the host: {}", http_listener.error().message())};
  }

  boost::system::error_code ec;
  const auto ws_endpoint = ws_listener->local_endpoint(ec);
  if (ec) co_return Err{fmt::format("Cannot start the board server: {}", ec.message())};
  // Peers may open the boards of the case files "folders.json" lists. The list is replaced whole
  // on every change, so this reader of it needs no share in the office API's lock.
  auto catalog = std::make_shared<FolderCatalog>(std::make_shared<FolderStore>(office.path()));
  auto board =
      co_await start_board_server(*state.board_server, std::move(*ws_listener), office.path(),
                                  office.id(), std::move(catalog), options.ws);
  if (!board.ok()) co_return Err{fmt::format("Cannot start the board server: {}", board.error())};

  HostContext context{std::move(web_root), office.path(),   office.id(),
                      office.manifest(),   /*http_port=*/0, ws_endpoint.port()};
  auto served = co_await start_http_server(state, std::move(*http_listener), std::move(context));
  if (!served.ok()) {
    // The board server already runs at this point and has to be stopped again, or a failed start
    // would leave it behind.
    co_await persist_all_rooms(*state.board_server);
    co_return Err{fmt::format("Cannot start the host: {}", served.error())};
  }

  const Announcement announcement{served->office_id, served->http_port, served->ws_port};
  // The job may refer to `announcement` in this frame because it is awaited. Its result is
  // dropped: a host without an announcement still runs.
  auto announce = [&state, &announcement] {
    state.announcer().announce(announcement);
    return Unit{};
  };
  (void)co_await blocking_job(std::move(announce));

  state.host_state.set(*served);
  co_return std::move(served).value();
}

asio::awaitable<Status<std::string>> stop_host_servers(ServerState& state,
                                                       std::chrono::steady_clock::duration limit) {
  auto withdraw = [&state] {
    state.announcer().withdraw();
    return Unit{};
  };
  (void)co_await blocking_job(std::move(withdraw));
  const auto deadline = std::chrono::steady_clock::now() + limit;

  rt::CancellationToken done;
  std::optional<rt::CancellationToken> stop_before;
  {
    auto stopped = co_await state.stopped.lock();
    // Swapping the own token in while taking the former one out links the stops: with A, B and C
    // called in turn, B waits for A's token and C for B's. The lock keeps two stops from taking
    // the same predecessor.
    stop_before = std::exchange(*stopped, done);
  }
  const auto ex = rt::base_executor(co_await asio::this_coro::executor);
  rt::spawn_detached(ex, stop_servers(state, std::move(stop_before), done));

  // Only the time left is granted, as the lock above may have used some: of a 5 s limit, 1 s spent
  // there leaves 4 s. Running out ends this wait on `done` and leaves the detached task alone.
  auto ended = co_await rt::timeout(deadline - std::chrono::steady_clock::now(), done.cancelled());
  if (!ended) co_return Err{std::string(kStopTimeoutMessage)};
  co_return Unit{};
}

asio::awaitable<void> shutdown_on_exit(std::shared_ptr<AppHandle> app) {
  // A second exit request while the first one's task runs must not end the process twice.
  static std::atomic<bool> claimed{false};
  if (claimed.exchange(true)) co_return;

  ServerState& state = app->state();
  // `close` must stay a named local: the coroutine it starts reads `state` through the closure,
  // which has to outlive the run.
  auto close = [&state]() -> asio::awaitable<void> {
    (void)co_await stop_host_servers(state, state.options().stop_limit);
    // Reached also when the stop ran into its own limit. Any wait for the write lock counts
    // towards the exit limit.
    auto office = co_await state.office.write();
    office->reset();
  };
  (void)co_await rt::timeout(state.options().exit_limit, close());
  app->cleanup_before_exit();
  app->exit(0);
}

}  // namespace pavlet
