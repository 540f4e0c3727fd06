// The routes that tell a browser how to use the host: GET "/api/session" (the `HostSession`
// under the name by which the browser reached the host) and GET "/api/health" (a cheap liveness
// answer with the ports and the host's clock). Neither has an error reply.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/api/api_routes.h"
#include "src/api/api_state.h"
#include "src/api/board_access.h"
#include "src/api/host_session.h"
#include "src/http/http_message.h"

namespace pavlet {

// The session for the request's "host" header, with the network facts from `network`.
boost::asio::awaitable<Response> get_session(ApiState state, RouteInput& in, BoardAccess board,
                                             NetworkCache& network);
// {"ok":true,"httpPort":…,"wsPort":…,"nowMillis":…}, keys in that order.
boost::asio::awaitable<Response> get_health(ApiState state, RouteInput& in);

// Plugs both handlers into `handlers`.
void add_session_routes(ApiHandlers& handlers, BoardAccess board,
                        NetworkCache& network = NetworkCache::process());

}  // namespace pavlet
