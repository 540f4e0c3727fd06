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
  co_return co_await snapshot_board(*state.board_server, std::move(id));
}

// One board being counted on the blocking pool.
struct Counting {
  std::string id;
  rt::JoinHandle<FolderStats> job;
};

rt::JoinHandle<FolderStats> count_board(const asio::any_io_executor& ex, crdt::Bytes snapshot) {
  return rt::spawn(ex, [snapshot = std::move(snapshot)]() -> asio::awaitable<FolderStats> {
    auto count = [&snapshot] { return board_stats(snapshot); };
    co_return co_await rt::run_blocking(std::move(count));
  });
}

// Takes the summary of the oldest board being counted into `reply`.
asio::awaitable<void> take_oldest(std::deque<Counting>& counting, FolderStatsMap& reply) {
  Counting oldest = std::move(counting.front());
  counting.pop_front();
  auto counted = co_await oldest.job.join();
  // Only a blocking pool that stopped (the host is going down) fails a count; the board then
  // reads as empty like any board that cannot be read.
  reply.insert_or_assign(std::move(oldest.id),
                         counted.ok() ? std::move(counted).value() : FolderStats{});
}

}  // namespace

asio::awaitable<Response> folder_stats(ApiState state, RouteInput&) {
  auto folders = co_await list_folders(*state.folders);
  if (!folders) {
    logger()->error("Cannot read folders.json: {}", folders.error().message());
    co_return Response::json(http::status::internal_server_error, "{}");
  }
  const auto ex = co_await asio::this_coro::executor;
  const std::size_t max_counting = std::max(1u, std::thread::hardware_concurrency());
  FolderStatsMap reply;
  std::deque<Counting> counting;
  for (const Folder& folder : *folders) {
    if (folder.archived) continue;
    auto snapshot = co_await snapshot_for_stats(state, folder.id);
    if (!snapshot) {
      logger()->warn("Failed to snapshot board {} for stats: {}", folder.id, snapshot.error());
      continue;
    }
    if (counting.size() >= max_counting) co_await take_oldest(counting, reply);
    counting.push_back(Counting{folder.id, count_board(ex, std::move(snapshot).value())});
  }
  while (!counting.empty())
    co_await take_oldest(counting, reply);
  co_return folder_stats_json(reply);
}

void add_stats_routes(ApiHandlers& handlers) {
  handlers.folder_stats = folder_stats;
}

}  // namespace pavlet
