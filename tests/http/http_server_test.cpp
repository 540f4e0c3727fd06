// The server's connections through real sockets: keep-alive and pipelining, the limits (header
// size, body size, connection count, time-outs), early answers to bodies not read, and the
// graceful stop.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/http/http_readers.h"
#include "tests/support/http_test_support.h"

namespace pavlet::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A handler that waits until the test opens its gate; tells when it has started.
struct Gate {
  std::atomic<int> started{0};
  rt::WatchCell<bool> open;

  Handler handler() {
    return [this](RouteInput&) -> boost::asio::awaitable<Response> {
      ++started;
      co_await open.wait_value();
      co_return Response::json(http::status::ok, "{\"ok\":true}");
    };
  }
};

Handler json_echo() {
  return handler_of([](RouteInput& in) {
    return Response::json(http::status::ok, json::compact(in.json.value_or(json::Value())));
  });
}

TEST(ServerTest, KeepsConnectionsAliveAndAnswersPipelinedRequestsInOrder) {
  TestServer server;
  put_file(server.web_root() / "a.txt", "A");
  put_file(server.web_root() / "b.txt", "B");
  RawConn c(server.port());
  ASSERT_TRUE(c.send(make_request("GET", "/a.txt") + make_request("GET", "/b.txt") +
                     make_request("HEAD", "/a.txt")));
  auto a = c.read_reply();
  auto b = c.read_reply();
  auto h = c.read_reply(true);
  ASSERT_TRUE(a && b && h);
  EXPECT_EQ(a->body(), "A");
  EXPECT_EQ(b->body(), "B");
  EXPECT_EQ(h->result_int(), 200);
  EXPECT_TRUE(a->keep_alive());
  // HTTP/1.0 without keep-alive: one response, then the server closes.
  RawConn old(server.port());
  auto r = old.request("GET /a.txt HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "A");
  EXPECT_TRUE(old.closed_within(5s));
}

TEST(ServerTest, AMalformedRequestIs400AndTheConnectionCloses) {
  TestServer server;
  for (std::string_view raw :
       {"GET / HTTP/9.9\r\n\r\n", "GET\r\n\r\n", "GET / HTTP/1.1\r\nBad\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    RawConn c(server.port());
    auto r = c.request(std::string(raw));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 400);
    EXPECT_TRUE(c.closed_within(5s));
  }
}

// A fault that escapes a connection ends that connection, the server goes on, and the fault is
// logged rather than lost.
TEST(ServerTest, AConnectionThatFailsIsLoggedAndTheServerGoesOn) {
  std::atomic<int> requests{0};
  ServeOptions options;
  options.after_request_header = [&requests] {
    if (requests.fetch_add(1) == 0) throw std::runtime_error("connection broke");
  };
  TestServer server({}, options);
  put_file(server.web_root() / "a.txt", "A");
  LogCapture log;
  RawConn broken(server.port());
  ASSERT_TRUE(broken.send(make_request("GET", "/a.txt")));
  EXPECT_TRUE(broken.closed_within(10s));
  RawConn next(server.port());
  auto r = next.request(make_request("GET", "/a.txt"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_TRUE(eventually([&] {
    for (const auto& line : log.lines())
      if (line == "app_lib::http_server error HTTP connection failed: connection broke")
        return true;
    return false;
  }));
}

// The request log sees every answered request, static files and misses included, with the
// target as sent (query and all) and the status that went out.
TEST(ServerTest, TheRequestLogSeesEveryAnsweredRequest) {
  std::mutex guard;
  std::vector<std::string> seen;
  ServeOptions options;
  options.request_log = [&](std::string_view method, std::string_view target, unsigned status) {
    std::lock_guard lock(guard);
    seen.push_back(std::string(method) + " " + std::string(target) + " " + std::to_string(status));
  };
  TestServer server({}, options);
  put_file(server.web_root() / "a.txt", "A");
  RawConn c(server.port());
  for (std::string_view target : {"/a.txt?v=1", "/missing.txt"}) {
    auto r = c.request(make_request("GET", std::string(target)));
    ASSERT_TRUE(r);
  }
  std::lock_guard lock(guard);
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /a.txt?v=1 200", "GET /missing.txt 404"}));
}

TEST(ServerLimitsTest, ARequestHeaderOverItsLimitIs431) {
  TestServer server;
  put_file(server.web_root() / "index.html", "i");
  RawConn ok(server.port());
  auto fine =
      ok.request(make_request("GET", "/", "X-Pad: " + std::string(12 * 1024, 'a') + "\r\n"));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->result_int(), 200);
  RawConn big(server.port());
  auto r = big.request(make_request("GET", "/", "X-Pad: " + std::string(20 * 1024, 'a') + "\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 431);
  EXPECT_TRUE(big.closed_within(5s));
}

TEST(ServerLimitsTest, PlainJsonRoutesTakeAtMostOneMebibyte) {
  TestRoutes h;
  h.create_folder = json_echo();
  TestServer server(h);
  const std::string ct = "Content-Type: application/json\r\n";
  // Exactly the limit: a JSON string of 1 MiB in all.
  std::string at_limit = "\"" + std::string(1024 * 1024 - 2, 'x') + "\"";
  RawConn c(server.port());
  auto r = c.request(make_request("POST", "/api/folders", ct, at_limit));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_EQ(r->body(), at_limit);

  // One byte more, declared: refused before the body is read.
  RawConn declared(server.port());
  ASSERT_TRUE(declared.send("POST /api/folders HTTP/1.1\r\nHost: x\r\n" + ct +
                            "Content-Length: 1048577\r\n\r\n"));
  auto too_big = declared.read_reply();
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->result_int(), 413);
  EXPECT_EQ(too_big->body(), "Failed to buffer the request body: length limit exceeded");
  EXPECT_FALSE(too_big->keep_alive());

  // Chunked, with no length given: refused when the bytes pass the limit.
  RawConn chunked(server.port());
  std::string body = "\"" + std::string(1024 * 1024, 'y') + "\"";
  std::string raw =
      "POST /api/folders HTTP/1.1\r\nHost: x\r\n" + ct + "Transfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += 100000) {
    std::string part = body.substr(at, 100000);
    char len[32];
    std::snprintf(len, sizeof len, "%zx\r\n", part.size());
    raw += len + part + "\r\n";
  }
  raw += "0\r\n\r\n";
  auto chunked_reply = chunked.request(raw);
  ASSERT_TRUE(chunked_reply);
  EXPECT_EQ(chunked_reply->result_int(), 413);
}

TEST(ServerLimitsTest, AnEarlyAnswerReachesAClientStillSendingItsBody) {
  TestRoutes h;
  h.create_folder = json_echo();
  TestServer server(h);
  RawConn c(server.port());
  const std::size_t size = 8 * 1024 * 1024;
  ASSERT_TRUE(
      c.send("POST /api/folders HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             "Content-Length: " +
             std::to_string(size) + "\r\n\r\n"));
  // The body goes out while the server has already answered; the answer must not be lost to a
  // reset when the server closes.
  std::thread sender([&] {
    std::string chunk(256 * 1024, ' ');
    for (std::size_t sent = 0; sent < size; sent += chunk.size()) {
      if (!c.send(chunk)) break;
    }
  });
  auto r = c.read_reply();
  sender.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 413);
}

TEST(ServerLimitsTest, ASmallUnreadBodyIsDroppedAndTheConnectionGoesOn) {
  TestServer server;
  put_file(server.web_root() / "a.txt", "A");
  RawConn c(server.port());
  auto first = c.request(make_request("GET", "/a.txt", "", "ignored body"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->keep_alive());
  auto second = c.request(make_request("GET", "/a.txt"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body(), "A");
}

TEST(ServerLimitsTest, ExpectContinueIsAnsweredWhenTheBodyIsWanted) {
  TestRoutes h;
  h.create_folder = json_echo();
  TestServer server(h);
  RawConn c(server.port());
  ASSERT_TRUE(
      c.send("POST /api/folders HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
             "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto cont = c.recv_some(5s);
  ASSERT_TRUE(cont);
  EXPECT_EQ(*cont, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.send("true"));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "true");

  // Refused before the body is wanted: no 100 Continue, the answer, and the connection ends.
  RawConn refused(server.port());
  auto bad = refused.request(
      "POST /api/folders HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
      "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->result_int(), 415);
  EXPECT_TRUE(refused.closed_within(5s));
}

TEST(ServerLimitsTest, ConnectionsBeyondTheCapWaitForAFreeOne) {
  ServeOptions options;
  options.max_connections = 2;
  TestServer server({}, options);
  put_file(server.web_root() / "a.txt", "A");
  RawConn one(server.port());
  RawConn two(server.port());
  ASSERT_TRUE(one.request(make_request("GET", "/a.txt")));
  ASSERT_TRUE(two.request(make_request("GET", "/a.txt")));
  RawConn three(server.port());  // in the listen backlog, not yet served
  ASSERT_TRUE(three.send(make_request("GET", "/a.txt")));
  EXPECT_FALSE(three.read_reply(false, 300ms));
  one.close();
  auto r = three.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body(), "A");
}

// Peers that send their request headers a byte at a time, or nothing at all, from one address
// hold only a few connections, the newest: a client elsewhere is served at once, long before the
// header time-out, and so is a client of that very address. The connections evicted for them no
// longer count against the cap, and serve no request even when their header comes.
TEST(ServerLimitsTest, SlowHeadersOfOneAddressLockNobodyOut) {
  struct Case {
    const char* name;
    std::string sent;  // by each slow connection
    std::string rest;  // what completes its request
  };
  const std::vector<Case> cases = {
      {"a header begun", "GET /a.txt HTTP/1.1\r\nHo", "st: x\r\n\r\n"},
      {"nothing at all", "", "GET /a.txt HTTP/1.1\r\nHost: x\r\n\r\n"}};
  constexpr std::uint32_t kSlowAddress = 0x7f000002;  // 127.0.0.2
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServeOptions options;
    options.max_connections = 16;
    options.max_header_waits_per_address = 4;
    // Far longer than the test: only the bound ends a slow one, and the evicted stay open.
    options.header_timeout = 60s;
    options.evicted_hold = 60s;
    TestServer server({}, options);
    put_file(server.web_root() / "a.txt", "A");
    std::vector<std::unique_ptr<RawConn>> slow;
    for (int i = 0; i < 20; ++i) {  // more than the server serves at once
      slow.push_back(std::make_unique<RawConn>(server.port(), true, kSlowAddress));
      ASSERT_TRUE(slow.back()->send(c.sent));
    }
    RawConn elsewhere(server.port());
    auto r = elsewhere.request(make_request("GET", "/a.txt"));
    ASSERT_TRUE(r) << "a client of another address waits for the slow ones";
    EXPECT_EQ(r->body(), "A");
    RawConn same(server.port(), true, kSlowAddress);
    r = same.request(make_request("GET", "/a.txt"));
    ASSERT_TRUE(r) << "a client of the slow address waits for the slow ones";
    EXPECT_EQ(r->body(), "A");
    // Of the slow connections a few still wait for their header; the others were evicted, and
    // when their requests come now they are closed without an answer.
    for (auto& conn : slow)
      ASSERT_TRUE(conn->send(c.rest));
    int served = 0;
    for (auto& conn : slow) {
      if (conn->read_reply()) {
        ++served;
      } else {
        EXPECT_TRUE(conn->closed_within(10s));
      }
    }
    EXPECT_LE(served, 4) << "more slow connections waited than the address may hold";
  }
}

TEST(ServerLimitsTest, SilentConnectionsAndSlowHeadersTimeOut) {
  ServeOptions options;
  options.header_timeout = 200ms;
  TestServer server({}, options);
  put_file(server.web_root() / "a.txt", "A");
  RawConn silent(server.port());
  RawConn slow(server.port());
  ASSERT_TRUE(slow.send("GET /a.txt HTTP/1.1\r\nHost: x\r\n"));  // the header never ends
  RawConn idle(server.port());
  ASSERT_TRUE(idle.request(make_request("GET", "/a.txt")));  // then keep-alive, idle
  EXPECT_TRUE(silent.closed_within(10s));
  EXPECT_TRUE(slow.closed_within(10s));
  EXPECT_TRUE(idle.closed_within(10s));
}

TEST(ServerLimitsTest, ABodyOrAReaderThatStallsTimesOut) {
  ServeOptions options;
  options.io_timeout = 300ms;
  TestRoutes h;
  h.create_folder = json_echo();
  TestServer server(h, options);
  std::string big(32 * 1024 * 1024, 'b');
  put_file(server.web_root() / "big.bin", big);

  RawConn upload(server.port());
  ASSERT_TRUE(
      upload.send("POST /api/folders HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  "Content-Length: 1000\r\n\r\n[1,2"));
  EXPECT_TRUE(upload.closed_within(10s));

  // A client that stops reading a download: the server gives up on it instead of holding the
  // connection open forever. What arrives before the end is far less than the file.
  RawConn download(server.port());
  ASSERT_TRUE(download.send(make_request("GET", "/big.bin")));
  std::this_thread::sleep_for(1500ms);
  std::size_t received = 0;
  for (;;) {
    auto got = download.recv_some(10s);
    ASSERT_TRUE(!got || !got->empty()) << "the server neither sent nor closed";
    if (!got) break;
    received += got->size();
  }
  EXPECT_LT(received, big.size());
}

TEST(ServerLimitsTest, AHandlerMayWorkLongerThanTheTimeOuts) {
  ServeOptions options;
  options.header_timeout = 100ms;
  options.io_timeout = 100ms;
  Gate gate;
  TestRoutes h;
  h.create_folder = gate.handler();
  TestServer server(h, options);
  RawConn c(server.port());
  ASSERT_TRUE(
      c.send(make_request("POST", "/api/folders", "Content-Type: application/json\r\n", "{}")));
  ASSERT_TRUE(rt::test::eventually([&] { return gate.started.load() == 1; }));
  // The time-outs are for waits on the client, not for the handler's own work.
  std::this_thread::sleep_for(600ms);
  gate.open.set(true);
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
}

TEST(ServerStopTest, IdleConnectionsCloseAtOnce) {
  ServeOptions options;
  options.stop_grace = 20s;  // far longer than the stop may take here
  TestServer server({}, options);
  put_file(server.web_root() / "a.txt", "A");
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(std::make_unique<RawConn>(server.port()));
    ASSERT_TRUE(conns.back()->request(make_request("GET", "/a.txt")));
  }
  RawConn never_spoke(server.port());
  auto took = server.stop();
  EXPECT_LT(took, 5s);
  for (auto& c : conns)
    EXPECT_TRUE(c->closed_within(5s));
  EXPECT_TRUE(never_spoke.closed_within(5s));
}

TEST(ServerStopTest, ARequestInProgressFinishesAndNoNewConnectionIsServed) {
  Gate gate;
  TestRoutes h;
  h.get_health = gate.handler();
  ServeOptions options;
  options.stop_grace = 20s;
  TestServer server(h, options);
  RawConn busy(server.port());
  ASSERT_TRUE(busy.send(make_request("GET", "/api/health")));
  ASSERT_TRUE(rt::test::eventually([&] { return gate.started.load() == 1; }));
  server.request_stop();
  // The listener closes: a new connection is refused. The probes send nothing, so one that
  // connected before the stop took effect cannot start a request of its own.
  ASSERT_TRUE(rt::test::eventually([&] {
    RawConn late(server.port(), false);
    return !late.connected();
  }));
  EXPECT_FALSE(server.stopped_yet());
  gate.open.set(true);
  auto r = busy.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_int(), 200);
  EXPECT_FALSE(r->keep_alive());  // the stop ends the connection after its response
  EXPECT_TRUE(busy.closed_within(5s));
  server.wait_stopped();
  EXPECT_EQ(gate.started.load(), 1);
}

// A request whose header has just been read when the stop closes the idle connections: either
// it is served with its answer, or it is not run at all. Run and then cut off, a change would be
// made while its client is told the request failed.
TEST(ServerStopTest, ARequestCaughtByTheStopIsAnsweredOrNotRun) {
  std::atomic<int> calls{0};
  TestRoutes h;
  h.delete_folder = handler_of([&](RouteInput&) {
    ++calls;
    return Response::json(http::status::ok, "{\"ok\":true}");
  });
  TestServer* running = nullptr;
  std::atomic<bool> stop_raised{false};
  ServeOptions options;
  options.stop_grace = 20s;
  options.after_request_header = [&] {
    // The stop begins while this request is on its way from the header to its handler.
    if (stop_raised.exchange(true)) return;
    running->request_stop();
    std::this_thread::sleep_for(300ms);
  };
  TestServer server(h, options);
  running = &server;
  RawConn c(server.port());
  auto reply = c.request(make_request("DELETE", "/api/folders",
                                      "Content-Type: application/json\r\n", R"({"id":"a"})"));
  server.wait_stopped();
  EXPECT_TRUE(stop_raised.load());
  EXPECT_EQ(calls.load(), reply ? 1 : 0);
}

TEST(ServerStopTest, LongTransfersAreCutAfterTheGracePeriod) {
  ServeOptions options;
  options.stop_grace = 300ms;
  TestRoutes h;
  h.create_folder = json_echo();
  TestServer server(h, options);
  put_file(server.web_root() / "big.bin", std::string(64 * 1024 * 1024, 'd'));
  // A download the client does not read, and an upload that stalls half way: both would hold
  // their connections for the whole default time-out of a minute.
  RawConn download(server.port());
  ASSERT_TRUE(download.send(make_request("GET", "/big.bin")));
  RawConn upload(server.port());
  ASSERT_TRUE(
      upload.send("POST /api/folders HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  "Content-Length: 100000\r\n\r\n[1,"));
  std::this_thread::sleep_for(100ms);
  auto took = server.stop();
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(upload.closed_within(5s));
  EXPECT_TRUE(download.closed_within(10s));
}

TEST(ServerStopTest, StoppingAnUnusedServerIsImmediate) {
  TestServer server;
  EXPECT_LT(server.stop(), 2s);
}

}  // namespace
}  // namespace pavlet::testing
