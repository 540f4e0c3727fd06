// The host's router: the office API and media routes with their CORS layer and request log,
// and the web root as the fallback for every path no route takes.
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
//
// A JSON route's handler finds its parsed body in `in.json`; a multipart route's reads its parts
// from `*in.multipart`; path parameters are in `in.params`, in the route's order, decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/api/api_state.h"
#include "src/base/json_reader.h"
#include "src/http/http_message.h"
#include "src/http/http_multipart.h"
#include "src/http/http_static.h"

namespace pavlet {

struct RouteInput {
  const Request& request;
  // The route's path parameters, percent-decoded, in the order of the route's path.
  std::vector<std::string> params;
  // The body of a JSON route, read and parsed before the handler runs.
  std::optional<json::Value> json;
  // The body of a multipart route, positioned before its first part.
  MultipartReader* multipart = nullptr;
};

using Handler = std::function<asio::awaitable<Response>(ApiState, RouteInput&)>;

// One handler per route of the office API. An empty one answers as that route answers a
// failure (see `Unavailable`).
struct ApiHandlers {
  Handler get_session;
  Handler get_health;
  Handler get_folders;
  Handler create_folder;
  Handler patch_folder;
  Handler delete_folder;
  Handler folder_stats;
  Handler seed_folder;
  Handler upload_folder_media;
  Handler upload_index_media;
  Handler serve_folder_media;
  Handler serve_index_media;
};

// The handlers the program serves with; each handler unit adds its lines there.
ApiHandlers registered_api_handlers();

enum class BodyKind {
  kNone,       // the body is not read
  kJson,       // one JSON value, read whole within the body limit
  kMultipart,  // multipart/form-data, streamed to the handler
};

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
  Handler ApiHandlers::*slot;
  BodyKind body;
  std::uint64_t body_limit;
  Unavailable unavailable;
};

// The twelve routes of the office API and media.
const std::vector<RouteSpec>& route_table();

class Router {
 public:
  Router(ApiState state, StaticService statics, const ApiHandlers& handlers);

  // The response to one request: a route's (through the request log and CORS), or the web
  // root's.
  asio::awaitable<Response> handle(const Request& request) const;

  const ApiState& state() const { return state_; }

 private:
  struct Entry {
    const RouteSpec* spec;
    Handler handler;
  };
  struct Group {
    std::vector<std::string_view> segments;  // "{...}" for a parameter
    std::vector<Entry> entries;              // in registration order
    std::string allow;                       // "GET,HEAD,POST,..."
  };

  const Group* match(std::string_view path, std::vector<std::string_view>& params) const;
  asio::awaitable<Response> dispatch(const Request& request, const Group& group,
                                     std::vector<std::string_view> raw_params) const;
  asio::awaitable<Response> run(const Request& request, const Entry& entry,
                                std::vector<std::string> params) const;

  ApiState state_;
  StaticService statics_;
  std::vector<Group> groups_;
};

// The request-log layer: runs `next` (the rest of the stack) and logs
// "HTTP {method} {path} -> {status} ({ms}ms)" at info level once the response's head is ready.
asio::awaitable<Response> log_request(const Request& request, asio::awaitable<Response> next);

}  // namespace pavlet
