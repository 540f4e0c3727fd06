/*
 * Runs long host work from coroutines and turns each outcome into compact JSON or a failure text.
 * Both commands borrow the server state by reference, so it must outlive the awaited work.
 */
#include "src/shell/host_commands.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "src/async/blocking.h"
#include "src/base/json_reader.h"
#include "src/export/backup.h"
#include "src/host/mdns.h"

namespace pavlet {

boost::asio::awaitable<Result<std::string, std::string>> discover_hosts(ServerState& state) {
  std::vector<DiscoveredHost> hosts;
  try {
    // Browsing blocks, so it runs off the coroutine's thread; an exception from the job resurfaces
    // at this co_await.
    hosts = co_await rt::run_blocking([&state]() { return state.announcer().discover(); });
  } catch (const std::exception& e) {
    co_return Err{fmt::format("discover task failed: {}", e.what())};
  }
  json::Value list = json::Value::array();
  for (const auto& host : hosts)
    list.push_back(discovered_host_value(host));
  co_return json::compact(list);
}

boost::asio::awaitable<Result<std::string, std::string>> backup_all_folders(
    ServerState& state, std::string format, std::string target_dir) {
  // The board server is dereferenced unchecked and must exist by now.
  auto report = co_await export_all_folders(state.host_state, *state.board_server,
                                            std::move(format), std::move(target_dir));
  if (!report.ok()) co_return Err{std::move(report).error()};
  co_return json::compact(backup_report_value(*report));
}

}  // namespace pavlet
