// The host's servers under connections that send their request header a byte a second and
// connect again whenever they are dropped, on loopback: how long a fresh client meanwhile waits
// for GET "/api/health" (a new connection each time) and for the opening of a WebSocket join to
// a room that is open.
// Each probe is bounded at 40 s. One JSON line per kind of probe.
//
//   slow_clients [SLOW [SECONDS [SOURCE]]]
//     SLOW     slow connections (600; the HTTP server serves 512 at once)
//     SECONDS  how long the probes run once the slow connections are open (10)
//     SOURCE   the loopback address the slow connections come from (127.0.0.2, another peer's;
//              127.0.0.1 is the probes' own)
//
// The whole process (host and clients) runs on the cores it is given: the figures of the host
// pinned to 2 cores come from `taskset -c 0,1 build/bench/slow_clients`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "src/base/open_files.h"
#include "src/host/host.h"
#include "src/host/office_runtime.h"
#include "src/host/server_state.h"
#include "tests/support/headless_app.h"

namespace {

using namespace pavlet;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

constexpr auto kProbeLimit = std::chrono::seconds(40);
const std::string kSlowRequest =
    "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(64, 'p') + "\r\n\r\n";

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

int connect_from(std::uint32_t source, std::uint16_t port, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(source);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The slow connections, on a thread of their own: a byte of the request header each second per
// connection, and a new connection for every one the host ends.
class SlowPeers {
 public:
  SlowPeers(int count, std::uint32_t source, std::uint16_t port)
      : source_(source), port_(port), conns_(static_cast<std::size_t>(count)) {
    for (auto& c : conns_)
      c.fd = connect_from(source_, port_, false);
    thread_ = std::thread([this] { run(); });
  }
  ~SlowPeers() {
    done_ = true;
    thread_.join();
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
  }
  long reconnects() const { return reconnects_.load(); }

 private:
  struct Conn {
    int fd = -1;
    std::size_t sent = 0;
  };

  void reconnect(Conn& c) {
    if (c.fd >= 0) ::close(c.fd);
    c.fd = connect_from(source_, port_, false);
    c.sent = 0;
    ++reconnects_;
  }

  void run() {
    auto next_byte = Clock::now();
    std::vector<pollfd> fds(conns_.size());
    while (!done_) {
      for (std::size_t i = 0; i < conns_.size(); ++i)
        fds[i] = {conns_[i].fd, POLLIN | POLLRDHUP, 0};
      ::poll(fds.data(), fds.size(), 50);
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        Conn& c = conns_[i];
        if (c.fd < 0) {
          reconnect(c);
          continue;
        }
        if (fds[i].revents & (POLLIN | POLLRDHUP | POLLERR | POLLHUP)) {
          char buf[4096];
          const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) reconnect(c);
        }
      }
      if (Clock::now() < next_byte) continue;
      next_byte += std::chrono::seconds(1);
      for (Conn& c : conns_) {
        if (c.fd < 0) continue;
        // The header never ends: the last byte before its end is sent again and again.
        const std::size_t at = std::min(c.sent, kSlowRequest.size() - 3);
        if (::send(c.fd, kSlowRequest.data() + at, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++c.sent;
      }
    }
  }

  const std::uint32_t source_;
  const std::uint16_t port_;
  std::vector<Conn> conns_;
  std::atomic<bool> done_{false};
  std::atomic<long> reconnects_{0};
  std::thread thread_;
};

// GET "/api/health" on a new connection; the time until the response's header is in, or a
// negative time when it did not come within kProbeLimit.
double probe_health(std::uint16_t port) {
  const auto t0 = Clock::now();
  const int fd = connect_from(INADDR_LOOPBACK, port, true);
  if (fd < 0) return -1;
  const std::string request =
      "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string got;
  bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size());
  while (ok && got.find("\r\n\r\n") == std::string::npos) {
    const auto left = kProbeLimit - (Clock::now() - t0);
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 ||
        ::poll(&p, 1,
               static_cast<int>(
                   std::chrono::duration_cast<std::chrono::milliseconds>(left).count())) <= 0) {
      ok = false;
      break;
    }
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok && got.rfind("HTTP/1.1 200", 0) == 0 ? ms_since(t0) : -1;
}

// A WebSocket join of `path`: the time until the room's opening message is in.
double probe_join(std::uint16_t port, const std::string& path) {
  const auto t0 = Clock::now();
  asio::io_context io;
  websocket::stream<asio::ip::tcp::socket> ws(io);
  bool ok = false;
  ws.next_layer().async_connect(
      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](beast::error_code ec) {
        if (ec) return;
        ws.async_handshake("127.0.0.1", path, [&](beast::error_code hec) {
          if (hec) return;
          auto buffer = std::make_shared<beast::flat_buffer>();
          ws.async_read(*buffer, [&, buffer](beast::error_code rec, std::size_t) { ok = !rec; });
        });
      });
  io.run_for(kProbeLimit);
  return ok ? ms_since(t0) : -1;
}

struct Figures {
  std::vector<double> ms;
  int failed = 0;
};

double at(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void print(const char* probe, const Figures& f, int slow, const char* source, long reconnects) {
  std::printf(
      "{\"bench\":\"slow_clients\",\"probe\":\"%s\",\"slow\":%d,\"source\":\"%s\",\"samples\":%zu,"
      "\"failed\":%d,\"p50_ms\":%.2f,\"p99_ms\":%.2f,\"max_ms\":%.2f,\"slow_reconnects\":%ld}\n",
      probe, slow, source, f.ms.size(), f.failed, at(f.ms, 0.5), at(f.ms, 0.99), at(f.ms, 1.0),
      reconnects);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int slow = argc > 1 ? std::atoi(argv[1]) : 600;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const char* source_text = argc > 3 ? argv[3] : "127.0.0.2";
  in_addr source{};
  if (::inet_pton(AF_INET, source_text, &source) != 1) return 2;

  raise_open_file_limit();
  char tmpl[] = "/tmp/pavlet-slow-clients-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  std::filesystem::create_directories(dir / "web");
  HostOptions options;
  options.http_port = 0;
  options.ws_port = 0;
  options.bind_address = asio::ip::address_v4::loopback();
  ServerState state(options);
  state.set_app_paths(AppPaths::for_data_dir(dir / "data", dir / "web"));
  HeadlessApp app(state);
  rt::Runtime runtime;
  auto opened = runtime.block_on(
      [&]() { return open_office(state, app, dir / "office", std::string(kDefaultOfficeName)); });
  if (!opened.ok() || !opened->ok()) return 1;
  const auto ctx = state.host_state.get();
  const std::string room = "/office:" + ctx->office_id + "/board:default";

  // Keeps the room open: a join is to an open room, as when others work on the board.
  asio::io_context holder_io;
  websocket::stream<asio::ip::tcp::socket> holder(holder_io);
  holder.next_layer().connect(
      asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), ctx->ws_port));
  holder.handshake("127.0.0.1", room);

  long reconnects = 0;
  Figures health;
  Figures join;
  {
    SlowPeers peers(slow, ntohl(source.s_addr), ctx->http_port);
    std::this_thread::sleep_for(std::chrono::seconds(3));  // every slow header under way
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      const double h = probe_health(ctx->http_port);
      if (h < 0) {
        ++health.failed;
      } else {
        health.ms.push_back(h);
      }
      const double j = probe_join(ctx->ws_port, room);
      if (j < 0) {
        ++join.failed;
      } else {
        join.ms.push_back(j);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    reconnects = peers.reconnects();
  }
  print("health", health, slow, source_text, reconnects);
  print("ws_join", join, slow, source_text, reconnects);

  (void)runtime.block_on([&]() -> asio::awaitable<void> {
    (void)co_await stop_host_servers(state, kStopLimit);
    auto office = co_await state.office.write();
    office->reset();
  });
  runtime.shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
