#include "src/api/stats_routes.h"

#include <algorithm>
#include <deque>
#include <string>
#include <thread>
#include <utility>

#include "src/api/folder_stats.h"
#include "src/async/kit.h"
#include "src/base/log.h"
#include "src/board/board_server.h"

namespace pavlet {
namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::module("http_server");
  return l;
}

asio::awaitable<Result<crdt::Bytes, std::string>> snapshot_for_stats(const ApiState& state,
                                                                     std::string id) {
  if (!state.board_server) co_return Err{std::string(kServerNotStarted)};
  co_return co_await read_board_snapshot(*state.board_server, std::move(id));
}

// One board read in a task of its own: its snapshot (read straight from its database when no
// room holds it, else through the room; other boards' reads run beside it), then its count on
// the blocking pool. The error is the snapshot's.
using BoardRead = Result<FolderStats, std::string>;

struct Reading {
  std::string id;
  rt::JoinHandle<BoardRead> job;
};

rt::JoinHandle<BoardRead> read_board(const asio::any_io_executor& ex, ApiState state,
                                     std::string id) {
  return rt::spawn(ex,
                   [state = std::move(state), id = std::move(id)]() -> asio::awaitable<BoardRead> {
                     auto snapshot = co_await snapshot_for_stats(state, id);
                     if (!snapshot) co_return Err{std::move(snapshot).error()};
                     auto count = [&snapshot] { return board_stats(*snapshot); };
                     co_return co_await rt::run_blocking(std::move(count));
                   });
}

// Takes the summary of the oldest board being read into `reply`, so that results land in list
// order (a later duplicate id wins) however the reads finish.
asio::awaitable<void> take_oldest(std::deque<Reading>& reading, FolderStatsMap& reply) {
  Reading oldest = std::move(reading.front());
  reading.pop_front();
  auto joined = co_await oldest.job.join();
  // Only a blocking pool that stopped (the host is going down) fails the task; the board then
  // reads as empty like any board that cannot be read.
  if (!joined.ok()) {
    reply.insert_or_assign(std::move(oldest.id), FolderStats{});
    co_return;
  }
  BoardRead read = std::move(joined).value();
  if (!read.ok()) {
    logger()->warn("Failed to snapshot board {} for stats: {}", oldest.id, read.error());
    co_return;
  }
  reply.insert_or_assign(std::move(oldest.id), std::move(read).value());
}

}  // namespace

asio::awaitable<Response> folder_stats(ApiState state, RouteInput&) {
  auto folders = co_await list_folders(*state.folders);
  if (!folders) {
    logger()->error("Cannot read folders.json: {}", folders.error().message());
    co_return Response::json(http::status::internal_server_error, "{}");
  }
  const auto ex = co_await asio::this_coro::executor;
  // At most one board per core in flight: each holds a room open and a document in memory.
  const std::size_t max_reading = std::max(1u, std::thread::hardware_concurrency());
  FolderStatsMap reply;
  std::deque<Reading> reading;
  for (const Folder& folder : *folders) {
    if (folder.archived) continue;
    if (reading.size() >= max_reading) co_await take_oldest(reading, reply);
    reading.push_back(Reading{folder.id, read_board(ex, state, folder.id)});
  }
  while (!reading.empty())
    co_await take_oldest(reading, reply);
  co_return folder_stats_json(reply);
}

void add_stats_routes(ApiHandlers& handlers) {
  handlers.folder_stats = folder_stats;
}

}  // namespace pavlet
