// Shared pieces of the HTTP server tests: a server on 127.0.0.1 with a port the system chose,
// serving a temporary web root with test handlers, and a plain-socket client that speaks
// HTTP/1.1 byte for byte (so tests can send what no well-behaved client library would).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "src/async/kit.h"
#include "src/http/http_router.h"
#include "src/http/http_server.h"
#include "tests/support/runtime_test_util.h"
#include "tests/support/test_support.h"

namespace pavlet::testing {

namespace http = boost::beast::http;
using namespace std::chrono_literals;
using Reply = http::response<http::string_body>;

// A blocking client socket on 127.0.0.1 with explicit time limits on every wait.
class RawConn {
 public:
  // With `must_connect` false a refused connection is no failure: see connected(). The
  // connection comes from the loopback address `source` (in host order; 127.0.0.1 by default).
  explicit RawConn(std::uint16_t port, bool must_connect = true,
                   std::uint32_t source = INADDR_LOOPBACK) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(source);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ADD_FAILURE() << "cannot bind to the source address";
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (!connected_ && must_connect) ADD_FAILURE() << "connect failed";
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;
  ~RawConn() { close(); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }
  bool connected() const { return connected_; }

  // False when the peer is gone.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // What arrives within `wait`: the bytes, empty on a timeout; none at the end of the stream or
  // on a reset.
  std::optional<std::string> recv_some(std::chrono::milliseconds wait = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::string();
    char buf[64 * 1024];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

  // True when the server ends the connection within `wait` (reading and dropping what comes
  // before the end).
  bool closed_within(std::chrono::milliseconds wait) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      auto got = recv_some(left);
      if (!got) return true;
    }
  }

  // One response; none when the connection ends first or nothing complete arrives in `wait`.
  // Bytes after the response stay for the next call.
  std::optional<Reply> read_reply(bool head_request = false, std::chrono::milliseconds wait = 10s) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head_request);
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (!pending_.empty()) {
        boost::beast::error_code ec;
        std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
        pending_.erase(0, used);
        if (ec && ec != http::error::need_more) {
          ADD_FAILURE() << "bad response: " << ec.message();
          return std::nullopt;
        }
        if (parser.is_done()) return parser.release();
        if (used > 0 && !ec) continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto got = recv_some(left);
      if (!got) {
        // The end of the stream completes a response framed by the close; before any byte of
        // one it is no response at all.
        if (!parser.got_some()) return std::nullopt;
        boost::beast::error_code ec;
        parser.put_eof(ec);
        if (!ec && parser.is_done()) return parser.release();
        return std::nullopt;
      }
      pending_ += *got;
    }
  }

  std::optional<Reply> request(const std::string& raw, bool head_request = false) {
    if (!send(raw)) return std::nullopt;
    return read_reply(head_request);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string pending_;
};

// "METHOD target HTTP/1.1" with a Host header, the given extra header lines (each ending in
// CRLF) and a body with its Content-Length when `body` is given.
inline std::string make_request(std::string_view method, std::string_view target,
                                std::string_view extra_headers = "",
                                std::optional<std::string_view> body = std::nullopt) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  r += "Host: 127.0.0.1\r\n";
  r += extra_headers;
  if (body) r += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  r += "\r\n";
  if (body) r += *body;
  return r;
}

inline std::string header(const Reply& r, std::string_view name) {
  auto it = r.find(boost::beast::string_view(name.data(), name.size()));
  return it == r.end() ? std::string("<none>") : std::string(it->value());
}

// Makes the router a test server serves, from its web root, office directory and cache.
using RouterMaker = std::function<std::shared_ptr<const Router>(
    const std::filesystem::path& web_root, const std::filesystem::path& office_dir,
    std::shared_ptr<StaticCache> cache)>;

// A server's own router maker, apart from the routes of the frame's tests.
struct WithRouter {
  explicit WithRouter(RouterMaker m) : make(std::move(m)) {}
  RouterMaker make;
};

// Routes shaped like some of the office API's, for the frame's tests. A handler left empty
// answers as the frame answers a failed handler.
struct TestRoutes {
  Handler get_health;          // GET /api/health
  Handler create_folder;       // POST /api/folders, a JSON body
  Handler delete_folder;       // DELETE /api/folders, a JSON body
  Handler upload_index_media;  // POST /api/index/media, multipart within the upload limit
  Handler serve_index_media;   // GET /media/index/{kind}/{id}
};

inline RouterMaker frame_router(TestRoutes t) {
  return [t = std::move(t)](const std::filesystem::path& web_root, const std::filesystem::path&,
                            std::shared_ptr<StaticCache> cache) {
    using V = http::verb;
    std::vector<Route> routes = {
        {V::get, "/api/health", "get_health", BodyKind::kNone, kDefaultBodyLimit, t.get_health, {}},
        {V::post,
         "/api/folders",
         "create_folder",
         BodyKind::kJson,
         kDefaultBodyLimit,
         t.create_folder,
         {}},
        {V::delete_,
         "/api/folders",
         "delete_folder",
         BodyKind::kJson,
         kDefaultBodyLimit,
         t.delete_folder,
         {}},
        {V::post,
         "/api/index/media",
         "upload_index_media",
         BodyKind::kMultipart,
         kUploadBodyLimit,
         t.upload_index_media,
         {}},
        {V::get,
         "/media/index/{kind}/{id}",
         "serve_index_media",
         BodyKind::kNone,
         kDefaultBodyLimit,
         t.serve_index_media,
         {}},
    };
    return std::make_shared<const Router>(std::move(routes),
                                          StaticService(web_root, std::move(cache)));
  };
}

// A server under test: a temporary web root and office directory, the given routes, its own
// runtime of two workers, listening on 127.0.0.1 at a port the system chose.
class TestServer {
 public:
  explicit TestServer(TestRoutes routes = {}, ServeOptions options = {},
                      std::shared_ptr<StaticCache> cache = std::make_shared<StaticCache>())
      : TestServer(WithRouter(frame_router(std::move(routes))), std::move(options),
                   std::move(cache)) {}
  explicit TestServer(WithRouter maker, ServeOptions options = {},
                      std::shared_ptr<StaticCache> cache = std::make_shared<StaticCache>())
      : web_root_(dir_ / "web"), office_dir_(dir_ / "office") {
    std::filesystem::create_directories(web_root_);
    std::filesystem::create_directories(office_dir_);
    router_ = maker.make(web_root_, office_dir_, std::move(cache));
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    tcp::acceptor listener(rt_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = listener.local_endpoint().port();
    tracker_.spawn(rt_.executor(), [l = std::make_shared<tcp::acceptor>(std::move(listener)),
                                    router = router_, stop = stop_, options]() mutable {
      return serve_http(std::move(*l), router, stop, options);
    });
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;
  ~TestServer() {
    if (!stopped_) stop();
    rt_.shutdown();
  }

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& web_root() const { return web_root_; }
  const std::filesystem::path& office_dir() const { return office_dir_; }
  rt::Runtime& runtime() { return rt_; }

  // Raises the stop signal and waits until serve_http has returned; gives how long that took.
  std::chrono::milliseconds stop() {
    auto start = std::chrono::steady_clock::now();
    request_stop();
    wait_stopped();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
  }
  void request_stop() {
    stop_.cancel();
    tracker_.close();
  }
  void wait_stopped() {
    (void)rt_.block_on(tracker_.wait());
    stopped_ = true;
  }
  bool stopped_yet() const { return tracker_.len() == 0 && tracker_.is_closed(); }

 private:
  rt::test::Watchdog watchdog_;
  TempDir dir_;
  std::filesystem::path web_root_;
  std::filesystem::path office_dir_;
  rt::Runtime rt_{rt::RuntimeOptions{.worker_threads = 2}};
  std::shared_ptr<const Router> router_;
  rt::CancellationToken stop_;
  rt::TaskTracker tracker_;
  std::uint16_t port_ = 0;
  bool stopped_ = false;
};

// A handler from a plain function of the route input.
inline Handler handler_of(std::function<Response(RouteInput&)> f) {
  return
      [f = std::move(f)](RouteInput& in) -> boost::asio::awaitable<Response> { co_return f(in); };
}

}  // namespace pavlet::testing
