/*
 * Answers two JSON queries about the running host. `add_session_routes` binds the board access and
 * the network cache into the session handler, whereas the health handler works from the request's
 * state alone and awaits nothing.
 */
#include "src/api/session_routes.h"

#include <optional>
#include <string_view>
#include <utility>

#include "src/base/clock.h"
#include "src/base/fsx.h"
#include "src/base/json_reader.h"

namespace pavlet {
namespace asio = boost::asio;

asio::awaitable<Response> get_session(ApiState state, RouteInput& in, BoardAccess board,
                                      NetworkCache& network) {
  // Stays none without a "host" header; otherwise it views the header's own bytes, so the request
  // must outlive its use.
  std::optional<std::string_view> host;
  const auto& headers = in.request.headers();
  if (auto it = headers.find(http::field::host); it != headers.end()) {
    host = std::string_view(it->value().data(), it->value().size());
  }
  // Read before `state.context` is moved out in the next statement, since it needs the whole
  // state.
  const bool degraded = board.persistence_degraded(state);
  HostSession session = co_await build_host_session(std::move(state.context),
                                                    session_host_name(host), degraded, network);
  co_return Response::json(http::status::ok, host_session_json(session));
}

asio::awaitable<Response> get_health(ApiState state, RouteInput&) {
  json::Value v = json::Value::object();
  v["ok"] = true;
  v["httpPort"] = state.context.http_port;
  v["wsPort"] = state.context.ws_port;
  v["nowMillis"] = now_millis();
  co_return Response::json(http::status::ok, json::compact(v));
}

void add_session_routes(ApiHandlers& handlers, BoardAccess board, NetworkCache& network) {
  // The cache is captured by reference and must outlive the handlers; `board` is owned by the
  // lambda and copied into each call.
  handlers.get_session = [board = std::move(board), &network](ApiState state, RouteInput& in) {
    return get_session(std::move(state), in, board, network);
  };
  handlers.get_health = get_health;
}

}  // namespace pavlet
