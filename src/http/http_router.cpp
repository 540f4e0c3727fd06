#include "src/http/http_router.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "src/api/api_error.h"
#include "src/base/log.h"
#include "src/base/utf8.h"
#include "src/http/http_limits.h"
#include "src/http/http_readers.h"

namespace pavlet {
namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::module("http_server");
  return l;
}

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segs;
  if (path.empty() || path.front() != '/') return segs;
  path.remove_prefix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segs;
}

bool is_param(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

void add_cors(Response& r, bool preflight) {
  r.set(http::field::access_control_allow_origin, "*");
  if (preflight) {
    r.set(http::field::access_control_allow_methods, "*");
    r.set(http::field::access_control_allow_headers, "*");
  } else {
    r.set(http::field::access_control_expose_headers, "*");
  }
  r.set(http::field::vary, "origin, access-control-request-method, access-control-request-headers");
}

Response unavailable_response(const RouteSpec& spec) {
  if (spec.unavailable == Unavailable::kNotFound) return Response(http::status::not_found);
  auto failure =
      ApiError::failed(IoError::custom(fmt::format("no handler for {} is built in", spec.handler)));
  switch (spec.unavailable) {
    case Unavailable::kEmptyArray:
      logger()->error("HTTP request failed: {}", failure.cause()->message);
      return Response::json(http::status::internal_server_error, "[]");
    case Unavailable::kEmptyObject:
      logger()->error("HTTP request failed: {}", failure.cause()->message);
      return Response::json(http::status::internal_server_error, "{}");
    default:
      return api_error_response(std::move(failure));
  }
}

// The handler's response, or the text of what it threw. A cancelled request (the server is
// cutting its connection) unwinds on.
asio::awaitable<Result<Response, std::string>> call_handler(const Handler& handler,
                                                            const ApiState& state,
                                                            RouteInput& input) {
  try {
    co_return co_await handler(state, input);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return Err{std::string(e.what())};
  } catch (const std::exception& e) {
    co_return Err{std::string(e.what())};
  } catch (...) {
    co_return Err{std::string("unknown exception")};
  }
}

}  // namespace

const std::vector<RouteSpec>& route_table() {
  using V = http::verb;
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

Router::Router(ApiState state, StaticService statics, const ApiHandlers& handlers)
    : state_(std::move(state)), statics_(std::move(statics)) {
  for (const RouteSpec& spec : route_table()) {
    Group* group = nullptr;
    for (auto& g : groups_) {
      if (g.segments == split_path(spec.path)) group = &g;
    }
    if (group == nullptr) {
      groups_.push_back(Group{split_path(spec.path), {}, {}});
      group = &groups_.back();
    }
    group->entries.push_back(Entry{&spec, handlers.*spec.slot});
    if (!group->allow.empty()) group->allow += ',';
    group->allow += http::to_string(spec.method);
    // A GET route answers HEAD too: the same handler, the body left out.
    if (spec.method == http::verb::get) group->allow += ",HEAD";
  }
}

const Router::Group* Router::match(std::string_view path,
                                   std::vector<std::string_view>& params) const {
  auto segs = split_path(path);
  for (const auto& g : groups_) {
    if (g.segments.size() != segs.size()) continue;
    bool same = true;
    params.clear();
    for (std::size_t i = 0; i < segs.size() && same; ++i) {
      if (is_param(g.segments[i])) {
        same = !segs[i].empty();
        params.push_back(segs[i]);
      } else {
        same = g.segments[i] == segs[i];
      }
    }
    if (same) return &g;
  }
  return nullptr;
}

asio::awaitable<Response> Router::handle(const Request& request) const {
  std::vector<std::string_view> params;
  const Group* group = match(request.path(), params);
  if (group == nullptr) co_return co_await statics_.serve(request);
  co_return co_await log_request(request, dispatch(request, *group, std::move(params)));
}

asio::awaitable<Response> Router::dispatch(const Request& request, const Group& group,
                                           std::vector<std::string_view> raw_params) const {
  if (request.method() == http::verb::options) {
    Response preflight(http::status::ok);
    add_cors(preflight, true);
    co_return preflight;
  }
  const Entry* entry = nullptr;
  http::verb wanted = request.method() == http::verb::head ? http::verb::get : request.method();
  for (const auto& e : group.entries) {
    if (e.spec->method == wanted) entry = &e;
  }
  Response response;
  if (entry == nullptr) {
    response = Response(http::status::method_not_allowed);
    response.set(http::field::allow, group.allow);
  } else {
    std::vector<std::string> params;
    std::optional<std::string> bad;
    std::size_t index = 0;
    for (std::size_t i = 0; i < group.segments.size(); ++i) {
      if (!is_param(group.segments[i])) continue;
      std::string decoded = percent_decode(raw_params[index++]);
      if (!utf8::valid(decoded) && !bad) {
        std::string_view name = group.segments[i].substr(1, group.segments[i].size() - 2);
        bad = fmt::format("Invalid UTF-8 in `{}`", name);
      }
      params.push_back(std::move(decoded));
    }
    if (bad) {
      response = Response::text(http::status::bad_request, "Invalid URL: " + *bad);
    } else {
      response = co_await run(request, *entry, std::move(params));
    }
  }
  add_cors(response, false);
  co_return response;
}

asio::awaitable<Response> Router::run(const Request& request, const Entry& entry,
                                      std::vector<std::string> params) const {
  const RouteSpec& spec = *entry.spec;
  RouteInput input{request, std::move(params), std::nullopt, nullptr};
  request.body().set_limit(spec.body_limit);
  std::optional<MultipartReader> multipart;
  if (spec.body == BodyKind::kJson) {
    auto body = co_await read_json_body(request, spec.body_limit);
    if (!body.ok()) co_return std::move(body).error();
    input.json = std::move(*body);
  } else if (spec.body == BodyKind::kMultipart) {
    auto boundary = MultipartReader::form_data_boundary(request.header(http::field::content_type));
    if (!boundary) {
      co_return Response::text(http::status::bad_request,
                               "Invalid `boundary` for `multipart/form-data` request");
    }
    multipart.emplace(request.body(), *boundary);
    input.multipart = &*multipart;
  }
  if (!entry.handler) co_return unavailable_response(spec);
  auto outcome = co_await call_handler(entry.handler, state_, input);
  if (outcome.ok()) co_return std::move(*outcome);
  co_return api_error_response(ApiError::failed(
      IoError::custom(fmt::format("{} failed: {}", spec.handler, outcome.error()))));
}

asio::awaitable<Response> log_request(const Request& request, asio::awaitable<Response> next) {
  std::string method(request.method_text());
  std::string path(request.path());
  auto start = std::chrono::steady_clock::now();
  Response response = co_await std::move(next);
  auto elapsed = std::chrono::steady_clock::now() - start;
  long long ms = elapsed.count() > 0
                     ? std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
                     : 0;
  if (logger()->should_log(spdlog::level::info)) {
    logger()->info("HTTP {} {} -> {} ({}ms)", method, path,
                   static_cast<unsigned>(response.status()), ms);
  }
  co_return response;
}

}  // namespace pavlet
