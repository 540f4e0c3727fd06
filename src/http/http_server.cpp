#include "src/http/http_server.h"

#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "src/async/blocking.h"
#include "src/async/select.h"
#include "src/async/tracker.h"
#include "src/async/watch.h"
#include "src/base/log.h"
#include "src/http/http_date.h"

namespace pavlet {
namespace {

using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using RequestParser = http::request_parser<http::buffer_body>;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::module("http_server");
  return l;
}

using Clock = std::chrono::steady_clock;

std::int64_t ticks(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One accepted connection. Its task runs on the runtime's plain executor, not on a strand: the
// task is one chain of operations, and a strand would add a second hop between threads to every
// completion. The server touches a connection only through the atomics below, `shut()` and
// `shut_if_idle()`; the shutdown is a system call on the descriptor guarded against its closing.
struct Connection {
  Connection(tcp::socket s, asio::ip::address from) : socket(std::move(s)), peer(std::move(from)) {}

  // The operation now waiting must make progress within `d`, else the sweeper shuts the socket.
  void arm(std::chrono::milliseconds d) { deadline.store(ticks(Clock::now() + d)); }
  // No operation waits on the socket: the handler may take as long as its work takes.
  void disarm() { deadline.store(0); }

  // Ends whatever the task waits for on the socket (reads see the end, writes fail).
  void shut() {
    std::lock_guard lock(mu);
    shut_locked();
  }
  // The stop's shutdown: only while no request is being served.
  void shut_if_idle() {
    std::lock_guard lock(mu);
    if (!busy) shut_locked();
  }
  // A request's header has been read: it is served from here to the end of its response.
  // False when the socket was shut first; the request must then not run at all, since its
  // answer could no longer reach the client.
  bool take_request() {
    std::lock_guard lock(mu);
    if (was_shut) return false;
    busy = true;
    return true;
  }
  void request_done() {
    std::lock_guard lock(mu);
    busy = false;
  }
  void close() {
    std::lock_guard lock(mu);
    closed = true;
    beast::error_code ec;
    socket.close(ec);
  }

  tcp::socket socket;  // the task's own
  const asio::ip::address peer;
  beast::flat_buffer buffer{kReadBufferBytes};
  std::atomic<std::int64_t> deadline{0};  // steady-clock nanoseconds
  std::atomic<bool> stopping{false};      // the server stops: no further request
  std::atomic<bool> timed_out{false};
  // Guarded by the server's lock: its place among its peer address's connections that wait for
  // a request header, while it waits for one; and whether a newer one of them closed it.
  bool waiting_header = false;
  std::list<Connection*>::iterator header_wait;
  bool evicted = false;

 private:
  void shut_locked() {
    was_shut = true;
    if (!closed) ::shutdown(socket.native_handle(), SHUT_RDWR);
  }

  std::mutex mu;
  // Guarded by `mu`. Taking a request and the stop's shutdown of an idle connection exclude
  // each other, so a request is either served whole or not started.
  bool busy = false;  // between a request's header and its response's end
  bool was_shut = false;
  bool closed = false;
};

// The state of one serve_http shared with its connections.
class ServerShared {
 public:
  ServerShared(std::shared_ptr<const Router> router, ServeOptions options)
      : router_(std::move(router)), options_(options), count_(std::size_t{0}) {}

  const Router& router() const { return *router_; }
  const ServeOptions& options() const { return options_; }
  rt::TaskTracker& tracker() { return tracker_; }

  // A connection accepted while the stop was being signalled must not slip past it: the stop
  // flag and the set of connections change under one lock.
  void add(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu_);
    if (stopping_) c->stopping.store(true);
    live_.insert(c);
    count_.set(live_.size() - evicted_);
  }
  void remove(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu_);
    live_.erase(c);
    if (c->evicted) --evicted_;
    count_.set(live_.size() - evicted_);
  }

  // `c` waits for a request header from now on. When that makes more such connections of its
  // peer address than allowed, the one of them that has waited longest is evicted: a peer that
  // sends its headers slowly, or not at all, holds only so many connections, whatever it does.
  // An evicted connection no longer counts against the cap and serves no request; it is closed
  // `evicted_hold` later, not at once, so a peer that connects again whenever it is dropped does
  // not keep the server busy accepting and closing.
  void header_wait_begins(Connection& c) {
    std::lock_guard lock(mu_);
    auto& waits = header_waits_[c.peer];
    c.header_wait = waits.insert(waits.end(), &c);
    c.waiting_header = true;
    if (waits.size() <= std::max<std::size_t>(options_.max_header_waits_per_address, 1)) return;
    // The one that has waited longest, passing over those whose bytes wait to be read: a client
    // whose whole header came at once, only not yet read, is no slow one. The connections are
    // alive: each leaves the list under this lock before it goes.
    auto longest_it = waits.begin();
    for (auto it = waits.begin(); it != waits.end() && *it != &c; ++it) {
      int unread = 0;
      if (::ioctl((*it)->socket.native_handle(), FIONREAD, &unread) != 0 || unread == 0) {
        longest_it = it;
        break;
      }
    }
    Connection* longest = *longest_it;
    waits.erase(longest_it);
    longest->waiting_header = false;
    longest->evicted = true;
    longest->arm(options_.evicted_hold);
    ++evicted_;
    count_.set(live_.size() - evicted_);
  }
  bool evicted(Connection& c) {
    std::lock_guard lock(mu_);
    return c.evicted;
  }
  // `c` has its header, or no longer waits for one.
  void header_wait_ends(Connection& c) {
    std::lock_guard lock(mu_);
    if (!c.waiting_header) return;
    c.waiting_header = false;
    auto it = header_waits_.find(c.peer);
    it->second.erase(c.header_wait);
    if (it->second.empty()) header_waits_.erase(it);
  }

  // Waits until fewer than the cap are served.
  asio::awaitable<void> wait_for_room() {
    for (;;) {
      auto snap = count_.snapshot();
      if (*snap.value < options_.max_connections) co_return;
      co_await count_.changed(snap.version);
    }
  }

  // Shuts the sockets whose operation has passed its deadline.
  void expire() {
    auto now = ticks(Clock::now());
    for (auto& c : snapshot()) {
      auto d = c->deadline.load();
      if (d != 0 && d <= now) {
        c->timed_out.store(true);
        c->shut();
      }
    }
  }

  // Idle connections close now; busy ones after their response. With the connection's own
  // "done, then check stopping", one of the two sides always sees the other.
  void begin_stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    for (auto& c : snapshot()) {
      c->stopping.store(true);
      c->shut_if_idle();
    }
  }

  // Cuts every connection still open.
  void cut_all() {
    for (auto& c : snapshot()) {
      c->stopping.store(true);
      c->shut();
    }
  }

  // How often deadlines are checked: a quarter of the shortest time-out, within 10 ms..1 s.
  std::chrono::milliseconds tick() const {
    auto shortest = std::min({options_.header_timeout, options_.io_timeout, options_.linger_time,
                              options_.evicted_hold});
    return std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  }

 private:
  bool stopping_ = false;  // guarded by mu_

  std::vector<std::shared_ptr<Connection>> snapshot() {
    std::lock_guard lock(mu_);
    return {live_.begin(), live_.end()};
  }

  std::shared_ptr<const Router> router_;
  ServeOptions options_;
  rt::TaskTracker tracker_;
  std::mutex mu_;
  std::unordered_set<std::shared_ptr<Connection>> live_;
  // Per peer address, its connections that wait for a request header, longest waiting first.
  std::unordered_map<asio::ip::address, std::list<Connection*>> header_waits_;  // guarded by mu_
  std::size_t evicted_ = 0;  // of live_, guarded by mu_
  // Connections that count against the cap: live and not evicted.
  rt::WatchCell<std::size_t> count_;
};

// The request body as it arrives on the connection, within the route's limit.
class ConnectionBody final : public BodySource {
 public:
  ConnectionBody(Connection& c, RequestParser& parser, const ServeOptions& options,
                 bool expect_continue)
      : c_(c), parser_(parser), options_(options), expect_continue_(expect_continue) {}

  void set_limit(std::uint64_t limit) override { limit_ = limit; }

  asio::awaitable<Result<std::size_t, BodyError>> read_some(std::span<char> out) override {
    if (failure_) co_return Err{*failure_};
    if (parser_.is_done() || out.empty()) co_return std::size_t{0};
    if (expect_continue_ && !continued_) {
      // The client waits for this before it sends the body.
      continued_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      c_.arm(options_.io_timeout);
      auto [ec, n] = co_await asio::async_write(
          c_.socket, asio::buffer(kContinue.data(), kContinue.size()), use_tuple);
      c_.disarm();
      if (ec) co_return Err{fail(BodyError::Kind::kBroken, ec.message())};
    }
    // Beast reads at most what the connection's buffer has room for, and at least 512 bytes:
    // the buffer grows only as far as the header needed, so without room made here a body
    // would arrive in reads of 512 bytes.
    if (c_.buffer.capacity() < kReadBufferBytes) c_.buffer.reserve(kReadBufferBytes);
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      c_.arm(options_.io_timeout);
      auto [ec, n] = co_await http::async_read_some(c_.socket, c_.buffer, parser_, use_tuple);
      c_.disarm();
      if (ec == http::error::need_buffer) ec = {};
      if (ec) {
        co_return Err{fail(BodyError::Kind::kBroken,
                           c_.timed_out.load() ? "the body stopped arriving" : ec.message())};
      }
      std::size_t got = out.size() - parser_.get().body().size;
      if (got > 0) {
        received_ += got;
        if (received_ > limit_) {
          co_return Err{fail(BodyError::Kind::kTooLarge, "the body is longer than its limit")};
        }
        co_return got;
      }
      if (parser_.is_done()) co_return std::size_t{0};
    }
  }

  bool failed() const { return failure_.has_value(); }
  bool awaiting_continue() const { return expect_continue_ && !continued_; }

 private:
  BodyError fail(BodyError::Kind kind, std::string message) {
    failure_ = BodyError{kind, std::move(message)};
    return *failure_;
  }

  Connection& c_;
  RequestParser& parser_;
  const ServeOptions& options_;
  bool expect_continue_;
  bool continued_ = false;
  std::uint64_t limit_ = kDefaultBodyLimit;
  std::uint64_t received_ = 0;
  std::optional<BodyError> failure_;
};

// Reads and drops what is left of an unread body when that is at most `max` bytes: the
// connection can then serve its next request.
asio::awaitable<bool> drain(ConnectionBody& body, std::uint64_t max) {
  body.set_limit(UINT64_MAX);
  std::array<char, 16 * 1024> scratch;
  std::uint64_t dropped = 0;
  while (dropped <= max) {
    auto n = co_await body.read_some(scratch);
    if (!n.ok()) co_return false;
    if (*n == 0) co_return true;
    dropped += *n;
  }
  co_return false;
}

// Streams a file range after its header: sendfile from the page cache, waiting for the socket
// when its buffer is full. False when the connection cannot go on.
asio::awaitable<bool> send_file(Connection& c, const FileBody& file, const ServeOptions& options) {
  beast::error_code ec;
  c.socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  off_t offset = static_cast<off_t>(file.offset());
  std::uint64_t left = file.length();
  bool sent_any = false;
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, 1u << 30));
    ssize_t n = ::sendfile(c.socket.native_handle(), file.fd(), &offset, want);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      sent_any = true;
      continue;
    }
    if (n == 0) co_return false;  // the file shrank under us: the length sent is wrong
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      c.arm(options.io_timeout);
      auto [wec] = co_await c.socket.async_wait(tcp::socket::wait_write, use_tuple);
      c.disarm();
      if (wec) co_return false;
      continue;
    }
    if ((errno == EINVAL || errno == ENOSYS) && !sent_any) break;  // copy it instead
    co_return false;
  }
  if (left == 0) co_return true;
  // A file the kernel cannot send directly: read on the blocking pool, write as usual.
  std::vector<char> buf(256 * 1024);
  while (left > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    ssize_t n = co_await rt::run_blocking([&] {
      ssize_t r;
      do {
        r = ::pread(file.fd(), buf.data(), want, offset);
      } while (r < 0 && errno == EINTR);
      return r;
    });
    if (n <= 0) co_return false;
    offset += n;
    left -= static_cast<std::uint64_t>(n);
    c.arm(options.io_timeout);
    auto [wec, w] = co_await asio::async_write(
        c.socket, asio::buffer(buf.data(), static_cast<std::size_t>(n)), use_tuple);
    c.disarm();
    if (wec) co_return false;
  }
  co_return true;
}

bool has_body(http::status s) {
  auto code = static_cast<unsigned>(s);
  return code >= 200 && code != 204 && code != 304;
}

// Writes `response` to the request; false when the connection cannot go on.
asio::awaitable<bool> write_response(Connection& c, unsigned version, bool head, Response& response,
                                     bool keep_alive, const ServeOptions& options) {
  auto& msg = response.message();
  msg.version(version);
  msg.keep_alive(keep_alive);
  msg.set(http::field::date, http_date_now());
  const bool with_body = has_body(response.status());
  if (with_body) {
    msg.content_length(response.body_size());
  } else {
    msg.erase(http::field::content_length);
  }
  c.arm(options.io_timeout);
  if (head || !with_body || response.file()) {
    http::response_serializer<http::string_body> sr(msg);
    auto [ec, n] = co_await http::async_write_header(c.socket, sr, use_tuple);
    c.disarm();
    if (ec) co_return false;
    if (head || !with_body) co_return true;
    co_return co_await send_file(c, *response.file(), options);
  }
  auto [ec, n] = co_await http::async_write(c.socket, msg, use_tuple);
  c.disarm();
  co_return !ec;
}

// An answer without a request to go with it (a header that did not parse).
asio::awaitable<void> write_bare(Connection& c, http::status status, std::string text,
                                 const ServeOptions& options) {
  Response r = Response::text(status, std::move(text));
  co_await write_response(c, 11, false, r, false, options);
}

// Half-closes and reads what the client still sends, for a while, so that the answer it has
// not read yet is not lost to a reset.
asio::awaitable<void> linger(Connection& c, const ServeOptions& options) {
  beast::error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  c.arm(options.linger_time);
  std::array<char, 16 * 1024> scratch;
  for (;;) {
    auto [rec, n] = co_await c.socket.async_read_some(asio::buffer(scratch), use_tuple);
    if (rec) co_return;
  }
}

asio::awaitable<void> serve_connection(ServerShared& srv, Connection& c) {
  const ServeOptions& options = srv.options();
  for (;;) {
    c.request_done();
    if (c.stopping.load()) co_return;
    RequestParser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    // Each route enforces its own body limit after the header; Beast's own limit would refuse
    // a declared length before the route could answer it.
    parser.body_limit(boost::none);
    c.arm(options.header_timeout);
    srv.header_wait_begins(c);
    auto [ec, n] = co_await http::async_read_header(c.socket, c.buffer, parser, use_tuple);
    srv.header_wait_ends(c);
    c.disarm();
    if (srv.evicted(c)) co_return;
    if (ec) {
      // A header that does not parse leaves the stream unreadable: answer, then close.
      if (ec == http::error::header_limit) {
        co_await write_bare(c, http::status::request_header_fields_too_large,
                            "Request header fields too large", options);
        co_await linger(c, options);
      } else if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await write_bare(c, http::status::bad_request, "Bad request", options);
        co_await linger(c, options);
      }
      co_return;
    }
    if (options.after_request_header) options.after_request_header();
    if (!c.take_request()) co_return;
    const auto& header = parser.get().base();
    bool expect_continue = beast::iequals(header[http::field::expect], "100-continue");
    ConnectionBody body(c, parser, options, expect_continue);
    Request request(header, body);
    Response response = co_await srv.router().handle(request);
    if (options.request_log) {
      options.request_log(header.method_string(), header.target(),
                          static_cast<unsigned>(response.status()));
    }

    bool keep_alive = request.keep_alive() && !c.stopping.load();
    bool unread = !parser.is_done();
    if (unread && keep_alive) {
      // A short rest keeps the connection; a long one is not read (the client may never have
      // sent it, waiting for a 100 Continue).
      auto left = parser.content_length_remaining();
      bool small = left && *left <= kMaxDrainBytes;
      keep_alive = small && !body.failed() && !body.awaiting_continue() &&
                   co_await drain(body, kMaxDrainBytes);
      unread = !parser.is_done();
    }
    bool head = request.method() == http::verb::head;
    if (!co_await write_response(c, header.version(), head, response, keep_alive, options)) {
      co_return;
    }
    if (!keep_alive) {
      if (unread && !body.awaiting_continue()) co_await linger(c, options);
      co_return;
    }
  }
}

asio::awaitable<void> run_connection(std::shared_ptr<ServerShared> srv,
                                     std::shared_ptr<Connection> c, rt::TaskTracker::Token) {
  // A failure of the connection ends it like any other end, but not unseen. A cut at the
  // server's stop is no failure.
  try {
    co_await serve_connection(*srv, *c);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) {
      logger()->error("HTTP connection failed: {}", e.what());
    }
  } catch (const std::exception& e) {
    logger()->error("HTTP connection failed: {}", e.what());
  } catch (...) {
    logger()->error("HTTP connection failed: unknown exception");
  }
  srv->header_wait_ends(*c);
  c->deadline.store(0);
  c->close();
  srv->remove(c);
}

bool transient_accept_error(const boost::system::error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EINTR:
      return true;
    default:
      return false;
  }
}

// The executor beneath a strand: connections run on the plain one.
asio::any_io_executor plain_executor(const asio::any_io_executor& ex) {
  using IoExecutor = asio::io_context::executor_type;
  if (auto* s = ex.target<asio::strand<IoExecutor>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}

asio::awaitable<void> accept_loop(tcp::acceptor& listener, std::shared_ptr<ServerShared> srv) {
  auto ex = plain_executor(listener.get_executor());
  for (;;) {
    co_await srv->wait_for_room();
    auto [ec, socket] = co_await listener.async_accept(ex, use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      if (transient_accept_error(ec)) {
        // Out of descriptors and the like: wait a little instead of spinning on the error.
        logger()->warn("HTTP server cannot accept a connection: {}", ec.message());
        co_await rt::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      logger()->error("HTTP server error: {}", ec.message());
      co_return;
    }
    beast::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    const auto peer = socket.remote_endpoint(opt_ec);
    auto c = std::make_shared<Connection>(std::move(socket), peer.address());
    srv->add(c);
    asio::co_spawn(ex, run_connection(srv, c, srv->tracker().track()), asio::detached);
  }
}

asio::awaitable<void> sweep(std::shared_ptr<ServerShared> srv, rt::CancellationToken done) {
  for (;;) {
    bool again = co_await rt::sleep_for(srv->tick(), done);
    if (!again) co_return;
    srv->expire();
  }
}

// sendfile() has no flag against SIGPIPE (socket writes use MSG_NOSIGNAL): a client that goes
// away mid-file would end the process.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

asio::awaitable<void> http_shutdown_signal(rt::CancellationToken stop) {
  co_await stop.cancelled();
}

asio::awaitable<void> serve_http(tcp::acceptor listener, std::shared_ptr<const Router> router,
                                 rt::CancellationToken stop, ServeOptions options) {
  ignore_sigpipe();
  auto srv = std::make_shared<ServerShared>(std::move(router), options);
  auto ex = co_await asio::this_coro::executor;
  rt::CancellationToken sweep_done;
  auto sweeper = rt::spawn(ex, sweep(srv, sweep_done));
  co_await rt::first_of(accept_loop(listener, srv), http_shutdown_signal(stop));
  // Every open connection learns of the stop before the listener refuses anyone: a client that
  // sees the refusal must find its own request in progress answered as the last on its connection.
  srv->begin_stop();
  beast::error_code ec;
  listener.close(ec);
  srv->tracker().close();
  auto finished = co_await rt::timeout(options.stop_grace, srv->tracker().wait());
  if (!finished) {
    srv->cut_all();
    co_await srv->tracker().wait();
  }
  sweep_done.cancel();
  (void)co_await sweeper.join();
}

}  // namespace pavlet
