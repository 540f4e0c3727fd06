// What the WebSocket benchmarks share: a board server of the bench office on a loopback port,
// and peers connected to it as a browser connects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket.hpp>

#include "src/async/runtime.h"
#include "src/board/board_server.h"
#include "src/board/websocket.h"

namespace pavlet::bench {

// The bench office lists every board it is asked about.
class EveryBoard final : public BoardCatalog {
 public:
  boost::asio::awaitable<bool> lists(const std::string&) override { co_return true; }
};

// Starts `server` for the office "bench" in `dir` on a loopback port of the system's choice,
// with room for thousands of peers waiting to be accepted. The port, or none when it did not
// start.
inline std::optional<std::uint16_t> serve_bench_office(rt::Runtime& runtime, BoardServer& server,
                                                       const std::filesystem::path& dir) {
  namespace asio = boost::asio;
  asio::ip::tcp::acceptor listener(runtime.context(),
                                   asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  listener.listen(4096);
  const std::uint16_t port = listener.local_endpoint().port();
  auto catalog = std::make_shared<EveryBoard>();
  auto started = runtime.block_on([&]() {
    return start_board_server(server, std::move(listener), dir, "bench", std::move(catalog));
  });
  if (!started.ok() || !started->ok()) return std::nullopt;
  return port;
}

// Connects `ws` (its socket may be open already, with options set) to the board at `path` of
// the server on loopback `port`, for binary messages.
inline void connect_peer(boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& ws,
                         std::uint16_t port, const std::string& path) {
  namespace asio = boost::asio;
  ws.next_layer().connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
  ws.handshake("127.0.0.1", path);
  ws.binary(true);
}

}  // namespace pavlet::bench
