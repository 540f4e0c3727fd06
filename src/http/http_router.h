// The HTTP frame's router: a table of routes, each with its CORS layer and request log, and the
// web root as the fallback for every path no route takes. What the routes are is the caller's:
// the office API builds its table in src/api/.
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

#include "src/base/json_reader.h"
#include "src/http/http_limits.h"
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

using Handler = std::function<asio::awaitable<Response>(RouteInput&)>;

enum class BodyKind {
  kNone,       // the body is not read
  kJson,       // one JSON value, read whole within the body limit
  kMultipart,  // multipart/form-data, streamed to the handler
};

struct Route {
  http::verb method;
  std::string_view path;  // exact; "{name}" matches one whole non-empty segment; must outlive
                          // the router (the tables are static)
  std::string_view name;  // the handler's name, for messages
  BodyKind body = BodyKind::kNone;
  std::uint64_t body_limit = kDefaultBodyLimit;
  Handler handler;
  // The answer when the handler throws, from the text of what it threw. Without one the answer
  // is a 500 with that text.
  std::function<Response(std::string_view what)> on_failure;
};

class Router {
 public:
  Router(std::vector<Route> routes, StaticService statics);

  // The response to one request: a route's (through the request log and CORS), or the web
  // root's.
  asio::awaitable<Response> handle(const Request& request) const;

 private:
  struct Group {
    std::vector<std::string_view> segments;  // "{...}" for a parameter
    std::vector<const Route*> entries;       // in registration order
    std::string allow;                       // "GET,HEAD,POST,..."
  };

  const Group* match(std::string_view path, std::vector<std::string_view>& params) const;
  asio::awaitable<Response> dispatch(const Request& request, const Group& group,
                                     std::vector<std::string_view> raw_params) const;
  asio::awaitable<Response> run(const Request& request, const Route& route,
                                std::vector<std::string> params) const;

  std::vector<Route> routes_;
  StaticService statics_;
  std::vector<Group> groups_;
};

// The request-log layer: runs `next` (the rest of the stack) and logs
// "HTTP {method} {path} -> {status} ({ms}ms)" at info level once the response's head is ready.
asio::awaitable<Response> log_request(const Request& request, asio::awaitable<Response> next);

}  // namespace pavlet
