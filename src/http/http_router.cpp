/*
 * Answers a request by matching its path against groups of routes that share one, and hands an
 * unmatched path to the static service. The constructor builds the groups once; they hold pointers
 * into routes_, so that vector must not change afterwards. On a match, control runs through
 * log_request into dispatch, which picks the route by method and decodes the path parameters, then
 * into run, which prepares the body and calls the handler. A handler's exception becomes a
 * response, except a cancellation, which unwinds to the caller.
 */
#include "src/http/http_router.h"

#include <chrono>
#include <exception>

#include <fmt/format.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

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

// The segments are views into `path`, which must outlive them. Empty segments count: "/" gives one
// empty segment and "/a/" gives "a" and "", so "/a/" does not match a route "/a". A path without a
// leading slash gives none.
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

// The handler's response, or the text of what it threw. A cancelled request (the server is
// cutting its connection) unwinds on.
asio::awaitable<Result<Response, std::string>> call_handler(const Handler& handler,
                                                            RouteInput& input) {
  try {
    co_return co_await handler(input);
  } catch (const boost::system::system_error& e) {
    // Caught ahead of std::exception, its base class, which would otherwise turn a cancellation
    // into a failure response.
    if (e.code() == asio::error::operation_aborted) throw;
    co_return Err{std::string(e.what())};
  } catch (const std::exception& e) {
    co_return Err{std::string(e.what())};
  } catch (...) {
    co_return Err{std::string("unknown exception")};
  }
}

// A route's own on_failure replaces the log line as well as the reply. Without it the detail goes
// only to the log, and the client reads just "failed".
Response failure_response(const Route& route, std::string_view what) {
  if (route.on_failure) return route.on_failure(what);
  logger()->error("HTTP request failed: {} failed: {}", route.name, what);
  return Response::text(http::status::internal_server_error, "failed");
}

}  // namespace

Router::Router(std::vector<Route> routes, StaticService statics)
    : routes_(std::move(routes)), statics_(std::move(statics)) {
  for (const Route& spec : routes_) {
    Group* group = nullptr;
    for (auto& g : groups_) {
      // Parameter names are compared too, so routes meant to share a path must spell them alike:
      // "/a/{x}" and "/a/{y}" form two groups, and match stops at the first.
      if (g.segments == split_path(spec.path)) group = &g;
    }
    if (group == nullptr) {
      groups_.push_back(Group{split_path(spec.path), {}, {}});
      group = &groups_.back();
    }
    group->entries.push_back(&spec);
    if (!group->allow.empty()) group->allow += ',';
    group->allow += http::to_string(spec.method);
    // A GET route answers HEAD too: the same handler, the body left out.
    if (spec.method == http::verb::get) group->allow += ",HEAD";
  }
}

// The first group that fits wins, in registration order, so "/a/b" must be registered before
// "/a/{x}" to be reached. Segments are compared before decoding, so an escaped slash ("%2F") stays
// inside its parameter.
const Router::Group* Router::match(std::string_view path,
                                   std::vector<std::string_view>& params) const {
  auto segs = split_path(path);
  for (const auto& g : groups_) {
    if (g.segments.size() != segs.size()) continue;
    bool same = true;
    // Drops what an earlier candidate captured before it failed on a later segment.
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
  // The dispatch coroutine starts only when log_request awaits it, so the measured time covers the
  // handler.
  co_return co_await log_request(request, dispatch(request, *group, std::move(params)));
}

asio::awaitable<Response> Router::dispatch(const Request& request, const Group& group,
                                           std::vector<std::string_view> raw_params) const {
  // Answered before the method lookup, so a route registered for OPTIONS would not be reached.
  if (request.method() == http::verb::options) {
    Response preflight(http::status::ok);
    add_cors(preflight, true);
    co_return preflight;
  }
  const Route* entry = nullptr;
  http::verb wanted = request.method() == http::verb::head ? http::verb::get : request.method();
  // If a method is registered twice on one path, the last registration wins.
  for (const Route* e : group.entries) {
    if (e->method == wanted) entry = e;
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
      // `index` counts parameters only, as match captured them: for "/a/{x}/b/{y}", segment 1
      // takes raw_params[0] and segment 3 takes raw_params[1]. Validity is checked after decoding,
      // since "%FF" is plain ASCII until then; the first bad parameter is the one reported.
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
  // Error replies get the headers too, so a browser script from another origin can read them.
  add_cors(response, false);
  co_return response;
}

asio::awaitable<Response> Router::run(const Request& request, const Route& spec,
                                      std::vector<std::string> params) const {
  RouteInput input{request, std::move(params), std::nullopt, nullptr};
  request.body().set_limit(spec.body_limit);
  // Declared out here because input.multipart points into it until the handler has finished.
  std::optional<MultipartReader> multipart;
  if (spec.body == BodyKind::kJson) {
    auto body = co_await read_json_body(request, spec.body_limit);
    // A body rejection is returned as it is, without passing through on_failure.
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
  if (!spec.handler) co_return failure_response(spec, "no handler");
  auto outcome = co_await call_handler(spec.handler, input);
  if (outcome.ok()) co_return std::move(*outcome);
  co_return failure_response(spec, outcome.error());
}

// If `next` throws, the exception passes through and nothing is logged. Milliseconds are
// truncated, so 1.9 ms reads as 1.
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
