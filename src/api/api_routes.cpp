/*
 * Binds the fixed route table to a set of handlers and builds the router for one host. Each table
 * row names a member of ApiHandlers, and `build_router` reads that member to make the route. A row
 * with an empty handler still gets a route, which answers with the failure form its row selects.
 * All routes of a router share one constant ApiState, copied for each request.
 */
#include "src/api/api_routes.h"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "src/api/api_error.h"
#include "src/base/log.h"
#include "src/http/http_limits.h"

namespace pavlet {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::module("http_server");
  return l;
}

// The not-found case returns before the failure is built, so it logs nothing.
Response unavailable_response(const RouteSpec& spec) {
  if (spec.unavailable == Unavailable::kNotFound) return Response(http::status::not_found);
  auto failure =
      ApiError::failed(IoError::custom(fmt::format("no handler for {} is built in", spec.handler)));
  switch (spec.unavailable) {
    case Unavailable::kEmptyArray:
      // These two cases log for themselves because their bodies bypass `api_error_response`, which
      // does the logging in the default case.
      logger()->error("HTTP request failed: {}", failure.cause()->message);
      return Response::json(http::status::internal_server_error, "[]");
    case Unavailable::kEmptyObject:
      logger()->error("HTTP request failed: {}", failure.cause()->message);
      return Response::json(http::status::internal_server_error, "{}");
    default:
      return api_error_response(std::move(failure));
  }
}

// The frame's route for `spec`: the handler gets its own copy of the host's state per request.
Route route_of(const RouteSpec& spec, const ApiHandler& handler,
               std::shared_ptr<const ApiState> state) {
  // The two empty fields are the handler and the failure callback, filled in below.
  Route route{spec.method, spec.path, spec.handler, spec.body, spec.body_limit, {}, {}};
  if (handler) {
    // The handler takes its ApiState by value, so dereferencing the shared state here makes the
    // request's copy. The captured pointer keeps the original alive as long as the route.
    route.handler = [handler, state = std::move(state)](RouteInput& in) {
      return handler(*state, in);
    };
  } else {
    // `spec` is captured by reference, so it must outlive the route. Rows of `route_table` do, as
    // the table is static; a temporary RouteSpec would dangle.
    route.handler = [&spec](RouteInput&) -> asio::awaitable<Response> {
      co_return unavailable_response(spec);
    };
  }
  // Turns a failure text into a logged 500 reply that names the handler, for example "get_health
  // failed: ..." in the log. The client sees only the code "failed".
  route.on_failure = [name = spec.handler](std::string_view what) {
    return api_error_response(
        ApiError::failed(IoError::custom(fmt::format("{} failed: {}", name, what))));
  };
  return route;
}

}  // namespace

const std::vector<RouteSpec>& route_table() {
  using V = http::verb;
  // Built once, on first use. The slot is a pointer to member, so the table holds no handlers
  // itself and can serve any ApiHandlers object. The multipart rows take the upload limit, the
  // others the default one.
  static const std::vector<RouteSpec> table = {
      {V::get, "/api/session", "get_session", &ApiHandlers::get_session, BodyKind::kNone,
       kDefaultBodyLimit, Unavailable::kFailed},
      {V::get, "/api/health", "get_health", &ApiHandlers::get_health, BodyKind::kNone,
       kDefaultBodyLimit, Unavailable::kFailed},
      {V::get, "/api/folders", "get_folders", &ApiHandlers::get_folders, BodyKind::kNone,
       kDefaultBodyLimit, Unavailable::kEmptyArray},
      {V::post, "/api/folders", "create_folder", &ApiHandlers::create_folder, BodyKind::kJson,
       kDefaultBodyLimit, Unavailable::kFailed},
      {V::patch, "/api/folders", "patch_folder", &ApiHandlers::patch_folder, BodyKind::kJson,
       kDefaultBodyLimit, Unavailable::kFailed},
      {V::delete_, "/api/folders", "delete_folder", &ApiHandlers::delete_folder, BodyKind::kJson,
       kDefaultBodyLimit, Unavailable::kFailed},
      {V::get, "/api/folders/stats", "folder_stats", &ApiHandlers::folder_stats, BodyKind::kNone,
       kDefaultBodyLimit, Unavailable::kEmptyObject},
      {V::post, "/api/folders/seeded", "seed_folder", &ApiHandlers::seed_folder,
       BodyKind::kMultipart, kUploadBodyLimit, Unavailable::kFailed},
      {V::post, "/api/folders/{folder_id}/media", "upload_folder_media",
       &ApiHandlers::upload_folder_media, BodyKind::kMultipart, kUploadBodyLimit,
       Unavailable::kFailed},
      {V::post, "/api/index/media", "upload_index_media", &ApiHandlers::upload_index_media,
       BodyKind::kMultipart, kUploadBodyLimit, Unavailable::kFailed},
      {V::get, "/media/folders/{folder_id}/{kind}/{id}", "serve_folder_media",
       &ApiHandlers::serve_folder_media, BodyKind::kNone, kDefaultBodyLimit,
       Unavailable::kNotFound},
      {V::get, "/media/index/{kind}/{id}", "serve_index_media", &ApiHandlers::serve_index_media,
       BodyKind::kNone, kDefaultBodyLimit, Unavailable::kNotFound},
  };
  return table;
}

std::shared_ptr<const Router> build_router(HostContext context,
                                           std::shared_ptr<BoardServer> board_server) {
  return build_router(std::move(context), std::move(board_server), registered_api_handlers());
}

std::shared_ptr<const Router> build_router(HostContext context,
                                           std::shared_ptr<BoardServer> board_server,
                                           const ApiHandlers& handlers) {
  // The store and the static service read their directories from `context` first, because it is
  // moved into the state just below.
  auto folders = std::make_shared<FolderStore>(context.office_dir);
  StaticService statics(context.web_root);
  auto state = std::make_shared<const ApiState>(
      ApiState{std::move(context), std::move(folders), std::move(board_server)});
  std::vector<Route> routes;
  for (const RouteSpec& spec : route_table())
    routes.push_back(route_of(spec, handlers.*spec.slot, state));
  return std::make_shared<const Router>(std::move(routes), std::move(statics));
}

}  // namespace pavlet
