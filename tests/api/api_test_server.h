// The office API's router for a `TestServer`: the API's own route table with the given
// handlers, over the test server's directories, for office "office1".
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "src/api/api_routes.h"
#include "tests/support/http_test_support.h"

namespace pavlet::testing {

inline WithRouter api_router(ApiHandlers handlers) {
  return WithRouter([handlers = std::move(handlers)](const std::filesystem::path& web_root,
                                                     const std::filesystem::path& office_dir,
                                                     std::shared_ptr<StaticCache>) {
    HostContext context;
    context.web_root = web_root;
    context.office_dir = office_dir;
    context.office_id = "office1";
    context.http_port = 0;
    context.ws_port = 8080;
    return build_router(std::move(context), nullptr, handlers);
  });
}

// An API handler from a plain function of the route input.
inline ApiHandler api_handler_of(std::function<Response(RouteInput&)> f) {
  return [f = std::move(f)](ApiState, RouteInput& in) -> boost::asio::awaitable<Response> {
    co_return f(in);
  };
}

}  // namespace pavlet::testing
