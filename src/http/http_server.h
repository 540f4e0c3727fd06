// The host's HTTP/1.1 server: `serve_http` serves a router on a bound listener until its stop
// signal.
//
//   auto router = build_router(context, board_server);   // the office API's (src/api/)
//   rt::CancellationToken stop;                       // the HTTP server's stop signal
//   rt::TaskTracker tracker;
//   tracker.spawn(ex, serve_http(std::move(listener), router, stop));
//   ...
//   stop.cancel(); tracker.close(); co_await tracker.wait();   // the server has shut down
//
// Each connection is a task of its own. A peer address has at most `max_header_waits_per_address`
// connections waiting for a request header (new ones, and idle keep-alive ones): when one more
// starts waiting, the one of that address that has waited longest is evicted (it counts no more
// and is closed `evicted_hold` later), so peers that send their headers slowly cannot hold every
// connection while others wait in the backlog.
// At the stop the listener closes, idle keep-alive connections close at once, requests in
// progress get `stop_grace` to finish (their connections close after the response), and
// whatever is still running then is cut off, so a long download or upload cannot hold the stop
// up.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "src/async/cancel.h"
#include "src/http/http_limits.h"
#include "src/http/http_router.h"

namespace pavlet {

struct ServeOptions {
  std::size_t max_header_bytes = kMaxRequestHeaderBytes;
  std::size_t max_connections = kMaxConnections;
  std::size_t max_header_waits_per_address = kMaxHeaderWaitsPerAddress;
  std::chrono::milliseconds evicted_hold = kEvictedHold;
  std::chrono::milliseconds header_timeout = kHeaderTimeout;
  std::chrono::milliseconds io_timeout = kIoTimeout;
  std::chrono::milliseconds stop_grace = kStopGrace;
  std::chrono::milliseconds linger_time = kLingerTime;
  // For tests: runs on the connection's thread once a request's header has been read, before
  // the connection takes the request on.
  std::function<void()> after_request_header;
  // For the test launcher's request log: runs once the router has answered a request, with its
  // method, its target and the answer's status.
  std::function<void(std::string_view method, std::string_view target, unsigned status)>
      request_log;
};

// The HTTP server task: serves `listener` with `router` until `stop` is cancelled, then shuts
// down as described above and returns once every connection has ended. A failure of the
// listener is logged ("HTTP server error: {}") and ends the server the same way.
asio::awaitable<void> serve_http(asio::ip::tcp::acceptor listener,
                                 std::shared_ptr<const Router> router, rt::CancellationToken stop,
                                 ServeOptions options = {});

// Completes when `stop` is cancelled: the server's graceful-shutdown trigger.
asio::awaitable<void> http_shutdown_signal(rt::CancellationToken stop);

}  // namespace pavlet
