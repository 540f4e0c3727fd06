// The office API's routes on the HTTP frame: the twelve routes with their body kinds and limits,
// the handler of each, and the router of one running host.
//
// Handlers are plain functions of the request's `ApiState` copy and its `RouteInput`. A unit
// that implements a route's handler plugs it into `registered_api_handlers()` (api_handlers.cpp):
//
//   asio::awaitable<Response> get_health(ApiState state, RouteInput& in) {
//     json::Value v = json::Value::object();
//     v["ok"] = true;
//     v["httpPort"] = state.context.http_port;
//     co_return Response::json(http::status::ok, json::compact(v));
//   }
//   // in registered_api_handlers():   h.get_health = get_health;
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/api/api_state.h"
#include "src/http/http_router.h"

namespace pavlet {

using ApiHandler = std::function<asio::awaitable<Response>(ApiState, RouteInput&)>;

// One handler per route of the office API. An empty one answers as that route answers a
// failure (see `Unavailable`).
struct ApiHandlers {
  ApiHandler get_session;
  ApiHandler get_health;
  ApiHandler get_folders;
  ApiHandler create_folder;
  ApiHandler patch_folder;
  ApiHandler delete_folder;
  ApiHandler folder_stats;
  ApiHandler seed_folder;
  ApiHandler upload_folder_media;
  ApiHandler upload_index_media;
  ApiHandler serve_folder_media;
  ApiHandler serve_index_media;
};

// The handlers the program serves with; each handler unit adds its lines there.
ApiHandlers registered_api_handlers();

// How a route answers while its handler is missing: as that route answers an internal failure.
enum class Unavailable {
  kFailed,       // {"error":"failed"}, 500, logged
  kEmptyArray,   // "[]", 500, logged
  kEmptyObject,  // "{}", 500, logged
  kNotFound,     // 404, empty body
};

struct RouteSpec {
  http::verb method;
  std::string_view path;     // exact; "{name}" matches one whole non-empty segment
  std::string_view handler;  // the handler's name, for messages
  ApiHandler ApiHandlers::*slot;
  BodyKind body;
  std::uint64_t body_limit;
  Unavailable unavailable;
};

// The twelve routes of the office API and media.
const std::vector<RouteSpec>& route_table();

// The router of one running host: a new `FolderStore` for "folders.json" in the office
// directory, the web root as the static fallback, and `ApiState` for every route. Cannot fail;
// a missing web root shows as 404 replies.
std::shared_ptr<const Router> build_router(HostContext context,
                                           std::shared_ptr<BoardServer> board_server);
// The same with the given handlers in place of `registered_api_handlers()`.
std::shared_ptr<const Router> build_router(HostContext context,
                                           std::shared_ptr<BoardServer> board_server,
                                           const ApiHandlers& handlers);

}  // namespace pavlet
