// A running HTTP server of one office for the office API tests: a temporary office directory,
// the real router and server on 127.0.0.1 with a port the system chose, and a small blocking
// client that sends requests byte for byte as written.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "src/api/api_routes.h"
#include "src/api/api_state.h"
#include "src/api/board_access.h"
#include "src/api/folder_routes.h"
#include "src/api/host_session.h"
#include "src/api/session_routes.h"
#include "src/async/kit.h"
#include "src/http/http_server.h"
#include "tests/support/runtime_test_util.h"
#include "tests/support/test_support.h"

namespace pavlet::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;

struct Reply {
  unsigned status = 0;
  std::string content_type;
  std::string body;
};

// Sends `raw` on a connection of its own and reads the one response. A server that never
// answers fails the test with the request's first line (status 0) rather than hanging it.
inline Reply send_raw(std::uint16_t port, const std::string& raw) {
  asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.socket().connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(stream.socket(), asio::buffer(raw));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code failed;
  stream.expires_after(std::chrono::seconds(60));
  http::async_read(stream, buffer, res,
                   [&](boost::system::error_code ec, std::size_t) { failed = ec; });
  io.run();
  if (failed) {
    ADD_FAILURE() << "no response to " << raw.substr(0, raw.find('\r')) << ": " << failed.message();
    return Reply{};
  }
  return Reply{res.result_int(), std::string(res[http::field::content_type]), res.body()};
}

// One request with `body` of `content_type` (none: no body) on a connection of its own.
// `head_fields` are extra header lines, each ending in "\r\n"; no Host header is sent unless it
// is among them.
inline Reply send_body(std::uint16_t port, std::string_view method, std::string_view target,
                       std::string_view head_fields, std::string_view content_type,
                       std::optional<std::string_view> body) {
  std::string raw = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  raw += head_fields;
  if (body) {
    raw += "Content-Type: " + std::string(content_type) +
           "\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  }
  raw += "Connection: close\r\n\r\n";
  if (body) raw += *body;
  return send_raw(port, raw);
}

// One request with an optional JSON body on a connection of its own.
inline Reply send_request(std::uint16_t port, std::string_view method, std::string_view target,
                          std::string_view head_fields = "Host: 127.0.0.1\r\n",
                          std::optional<std::string_view> json_body = std::nullopt) {
  return send_body(port, method, target, head_fields, "application/json", json_body);
}

class ApiServer : public ::testing::Test {
 protected:
  ApiServer() {
    std::filesystem::create_directories(office_ / "web");
    manifest_ = std::make_shared<SharedManifest>(
        OfficeManifest{1, "k3j4h5g6f7", "Harbour", 1, "1.6.5", std::nullopt, std::nullopt});
  }
  ~ApiServer() override { stop(); }

  // Starts the server with the routes of this lot; `board` reaches the stand-in board server.
  void start(BoardAccess board, std::uint16_t ws_port = 45678) {
    asio::ip::tcp::acceptor listener(rt_.context(),
                                     {asio::ip::make_address("127.0.0.1"), std::uint16_t{0}});
    port_ = listener.local_endpoint().port();
    HostContext context{office_ / "web", office_.path(), "k3j4h5g6f7", manifest_, port_, ws_port};
    ApiHandlers handlers;
    add_session_routes(handlers, board, network_);
    add_folder_routes(handlers, std::move(board));
    auto router = build_router(context, nullptr, handlers);
    server_ = rt_.spawn(serve_http(std::move(listener), router, stop_));
  }
  void stop() {
    if (!server_.valid()) return;
    stop_.cancel();
    (void)rt_.block_on(server_.join());
    server_ = {};
  }

  Reply get(std::string_view target, std::string_view head = "Host: 127.0.0.1\r\n") {
    return send_request(port_, "GET", target, head);
  }
  Reply send(std::string_view method, std::string_view json) {
    return send_request(port_, method, "/api/folders", "Host: 127.0.0.1\r\n", json);
  }
  std::filesystem::path folders_file() const { return office_ / "folders.json"; }

  rt::test::Watchdog watchdog_;
  TempDir office_;
  std::shared_ptr<SharedManifest> manifest_;
  // The Wi-Fi facts as the stand-in probe finds them; no external command runs.
  NetworkCache network_{[] { return std::chrono::steady_clock::now(); },
                        [] { return NetworkInfo::wifi("Test Net"); }};
  rt::Runtime rt_{rt::RuntimeOptions{.worker_threads = 4}};
  rt::CancellationToken stop_;
  rt::JoinHandle<void> server_;
  std::uint16_t port_ = 0;
};

}  // namespace pavlet::testing
