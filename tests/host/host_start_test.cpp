// Starting the host servers: the office layout and its default case-file list, the listeners
// and their fallback ports, what a start publishes and announces, and every way a start fails
// without leaving anything running.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/api/folder.h"
#include "src/base/clock.h"
#include "src/board/room_key.h"
#include "tests/support/host_fixture.h"
#include "tests/support/ws_test_support.h"

namespace pavlet::testing {
namespace {

using tcp = asio::ip::tcp;

// Opens offices for the tests below, while the base fixture runs the servers and records
// announcements. A test keeps the returned handle in a local variable for as long as its servers
// use the office.
class HostStartTest : public HostFixture {
 protected:
  // The office at `dir` opened and locked (adopted as "Office" when it is none yet).
  OfficeHandle office_at(const std::filesystem::path& dir) {
    auto office = open_office_dir(dir, "Office");
    // A function that returns a value cannot use ASSERT_TRUE, which returns void on failure, so
    // the check is an EXPECT.
    EXPECT_TRUE(office.ok()) << (office.ok() ? "" : office.error().message());
    return std::move(office).value();
  }
};

// Lays out a separate directory for each case and then reads the result from disk. What decides is
// whether folders.json exists, not whether it makes sense: empty, malformed and valid lists must
// all survive byte for byte.
TEST_F(HostStartTest, LayoutIsCompleteAndTheDefaultListIsWrittenOnlyWhenAbsent) {
  struct Case {
    const char* name;
    // Prepares "folders.json" in the office directory; none when it is to be absent.
    std::function<void(const std::filesystem::path& office)> before;
    bool default_written;
  };
  const std::vector<Case> cases = {
      {"a directory that does not exist yet", nullptr, true},
      {"an empty folders.json",
       [](const std::filesystem::path& o) {
         std::filesystem::create_directories(o);
         put_file(o / "folders.json", "");
       },
       false},
      {"a folders.json that is not JSON",
       [](const std::filesystem::path& o) {
         std::filesystem::create_directories(o);
         put_file(o / "folders.json", "{ not json");
       },
       false},
      {"a list without the default case file",
       [](const std::filesystem::path& o) {
         std::filesystem::create_directories(o);
         put_file(o / "folders.json", "[]");
       },
       false},
      {"a dangling link",
       [](const std::filesystem::path& o) {
         std::filesystem::create_directories(o);
         // The link exists but its target does not, so a read through folders.json finds no file
         // and the list counts as absent. The check afterwards reads through the same path, so it
         // holds whether the link was followed or replaced.
         std::filesystem::create_symlink(o / "gone.json", o / "folders.json");
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The numbered parent directory is new as well, so in the first case several levels of the
    // path have to be created, not just the last one.
    const auto office = root() / "offices" / std::to_string(n++) / "office";
    std::string before_bytes;
    // A case given nullptr holds an empty std::function, and calling that would throw. Its
    // before_bytes stays empty, which does no harm because such a case expects the default list
    // and never compares them.
    if (c.before) {
      c.before(office);
      before_bytes = slurp(office / "folders.json");
    }
    // The two clock readings bracket the call, so created_at can be checked without a fixed time.
    // Both bounds are inclusive, since the whole call may fall within one millisecond.
    const std::uint64_t t0 = now_millis();
    auto laid = run([&]() { return prepare_office_layout(office); });
    const std::uint64_t t1 = now_millis();
    ASSERT_TRUE(laid.ok()) << laid.error().message;

    // These directories are expected in every case, so a folders.json that cannot be parsed must
    // not stop the rest of the layout.
    for (const char* dir : {"boards", "boards/default/crdt", "boards/default/media", "index/crdt",
                            "index/media/images"}) {
      EXPECT_TRUE(std::filesystem::is_directory(office / dir)) << dir;
    }
    const std::string list = slurp(office / "folders.json");
    if (c.default_written) {
      auto folders = parse_folders(list);
      ASSERT_TRUE(folders.ok()) << list;
      // Asserted rather than expected, because front() on an empty list would be undefined
      // behaviour.
      ASSERT_EQ(folders->size(), 1u);
      const Folder& f = folders->front();
      EXPECT_EQ(f.id, "default");
      EXPECT_EQ(f.name, "Default");
      EXPECT_EQ(f.color, "#f5d76e");
      EXPECT_GE(f.created_at, t0);
      EXPECT_LE(f.created_at, t1);
      EXPECT_FALSE(f.archived);
      EXPECT_FALSE(f.is_template);
    } else {
      EXPECT_EQ(list, before_bytes);
    }
  }
}

TEST_F(HostStartTest, AStartServesPublishesAndAnnouncesLast) {
  const auto dir = root() / "office";
  OfficeHandle office = office_at(dir);
  // Capturing begins before the start, as the listening lines checked further down are written
  // while the servers come up.
  LogCapture logs;
  auto ctx = start(office);
  ASSERT_TRUE(ctx.ok()) << ctx.error();

  EXPECT_NE(ctx->http_port, 0);
  EXPECT_NE(ctx->ws_port, 0);
  EXPECT_EQ(ctx->office_id, office.id());
  EXPECT_EQ(ctx->office_dir, dir);
  EXPECT_EQ(ctx->web_root, web_root());
  EXPECT_EQ(ctx->manifest, office.manifest()) << "the context shares the office's manifest";
  auto published = context();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->http_port, ctx->http_port);
  EXPECT_EQ(published->ws_port, ctx->ws_port);

  EXPECT_EQ(health(ctx->http_port), 200u);
  // A real client joins the default board. Getting a sync step 1 as its first message shows that a
  // room answers behind the port, not merely that the port is open.
  TestPeer peer(ctx->ws_port, "/office:" + office.id() + "/board:default");
  auto first = peer.next_message();
  EXPECT_TRUE(first && std::holds_alternative<crdt::SyncStep1>(*first));

  auto calls = announcer_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "announce");
  EXPECT_EQ(calls[0].announcement, (Announcement{office.id(), ctx->http_port, ctx->ws_port}));
  // The announcer notes with each call whether the context was already published, which is how the
  // order of the two steps can be checked after the fact.
  EXPECT_FALSE(calls[0].published) << "the context is published after the announcement";

  const auto lines = logs.lines();
  const std::string http_line =
      "app_lib::http_server info HTTP server listening on http://127.0.0.1:" +
      std::to_string(ctx->http_port) + " (web root: " + web_root().string() + ")";
  const std::string ws_line = "app_lib::websocket info Board WS server listening on ws://0.0.0.0:" +
                              std::to_string(ctx->ws_port);
  EXPECT_NE(std::find(lines.begin(), lines.end(), http_line), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), ws_line), lines.end());

  // A stop withdraws first and leaves nothing: no context, no listener.
  ASSERT_TRUE(stop().ok());
  EXPECT_FALSE(context());
  EXPECT_EQ(health(ctx->http_port), 0u);
  EXPECT_TRUE(peer.wait_ended());
  // The list taken earlier is a copy, so it has to be fetched again to include the withdrawal.
  calls = announcer_->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].what, "withdraw");
}

// The preferred ports are used when free; a port someone else listens on gives way to one the
// system chooses, and the context names the port actually bound.
TEST_F(HostStartTest, PreferredPortsAndTheirFallback) {
  for (bool occupied : {false, true}) {
    SCOPED_TRACE(occupied ? "both preferred ports occupied" : "both preferred ports free");
    asio::io_context io;
    // Binding to port 0 makes the system pick a free port. The two holders thus find port numbers
    // that are usable as preferred ports, without fixing any in the test.
    tcp::acceptor http_holder(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::acceptor ws_holder(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const std::uint16_t http_port = http_holder.local_endpoint().port();
    const std::uint16_t ws_port = ws_holder.local_endpoint().port();
    // Closing the holders frees the ports just before the start. In the other pass they stay open
    // and listening until the end of the loop body, so the start meets ports in use.
    if (!occupied) {
      http_holder.close();
      ws_holder.close();
    }
    OfficeHandle office = office_at(root() / (occupied ? "held" : "free"));
    auto ctx =
        run([&]() { return start_host_servers(web_root(), state(), office, http_port, ws_port); });
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    if (occupied) {
      EXPECT_NE(ctx->http_port, http_port);
      EXPECT_NE(ctx->ws_port, ws_port);
      EXPECT_NE(ctx->http_port, 0);
      EXPECT_NE(ctx->ws_port, 0);
    } else {
      EXPECT_EQ(ctx->http_port, http_port);
      EXPECT_EQ(ctx->ws_port, ws_port);
    }
    EXPECT_EQ(health(ctx->http_port), 200u);
    // The announcer keeps its calls across both passes. In the second pass the list already holds
    // the first pass's announcement and withdrawal, so the newest entry is the one to compare.
    EXPECT_EQ(announcer_->calls().back().announcement.http_port, ctx->http_port);
    EXPECT_EQ(announcer_->calls().back().announcement.ws_port, ctx->ws_port);
    ASSERT_TRUE(stop().ok());
  }
}

// A burst of connects, more than a small backlog holds and no more than the HTTP server serves,
// waits in the listener's backlog until it is accepted: none is left with its handshake done on
// its side only.
TEST(HostListenerTest, ItsBacklogHoldsABurstOfConnects) {
  constexpr int kBurst = 300;
  int somaxconn = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
  // Linux silently cuts a listen backlog down to somaxconn. With a cap of 128, for example, 300
  // connects could not all wait however the listener was set up. If the file cannot be read the
  // value stays 0 and the test is skipped too.
  if (somaxconn < kBurst) GTEST_SKIP() << "the system caps every backlog at " << somaxconn;
  asio::io_context io;
  auto listener = bind_with_fallback(io.get_executor(), asio::ip::address_v4::loopback(), 0);
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(listener->local_endpoint().port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> clients;
  for (int i = 0; i < kBurst; ++i) {
    // Non-blocking sockets let one thread issue the whole burst: connect returns at once, usually
    // with EINPROGRESS, and nothing is accepted in the meantime.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  // Each connect completes at once while the backlog has room; beyond it, its handshake waits
  // for a retry seconds later.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int fd : clients) {
    pollfd p{fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The five seconds are shared by the whole burst, so each wait gets only what is left. Running
    // out just ends the waiting; the count of accepted connections decides the result.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
  }
  // Without this the accept loop would block once the queue is empty; now accept4 fails with
  // EAGAIN and the loop ends.
  listener->non_blocking(true);
  int accepted = 0;
  for (;;) {
    const int fd = ::accept4(listener->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0) break;
    ++accepted;
    ::close(fd);
  }
  for (int fd : clients)
    ::close(fd);
  EXPECT_EQ(accepted, kBurst);
}

// Each case sets up one obstacle, starts the servers, and compares the exact error text. Then it
// checks that no context, announcement or served office remains.
TEST_F(HostStartTest, AFailedStartLeavesNothingRunning) {
  struct Case {
    const char* name;
    // Prepares the failure; the office directory is given.
    std::function<void(HostStartTest&, const std::filesystem::path&)> before;
    // Computed from the office directory because one message contains its path. The system's part
    // of the text comes from IoError::os, so it is not spelled out here.
    std::function<std::string(const std::filesystem::path&)> expected;
    // True where the case itself filled the board server's slot: a failed start must not clear a
    // server it did not begin.
    bool board_server_left_running;
  };
  const std::vector<Case> cases = {
      {"a file where the boards directory belongs",
       [](HostStartTest&, const std::filesystem::path& o) { put_file(o / "boards", "x"); },
       [](const std::filesystem::path& o) {
         return "Cannot prepare " + o.string() + ": " + IoError::os(ENOTDIR).message;
       },
       false},
      {"an address that is not the machine's",
       [](HostStartTest& t, const std::filesystem::path&) {
         t.options_.bind_address = asio::ip::make_address_v4("192.0.2.1");
       },
       [](const std::filesystem::path&) {
         return "Cannot start the board server: " + IoError::os(EADDRNOTAVAIL).message;
       },
       false},
      {"a board server that runs already",
       [](HostStartTest& t, const std::filesystem::path&) {
         t.run([&t]() -> asio::awaitable<void> {
           // An empty handle is enough to make the slot count as taken; no server runs behind it.
           auto slot = co_await t.state().board_server->server_slot.lock();
           *slot = WsServerHandle{};
         });
       },
       [](const std::filesystem::path&) {
         return std::string("Cannot start the board server: Server is already running");
       },
       true},
      {"an HTTP server that runs already",
       [](HostStartTest& t, const std::filesystem::path&) {
         t.run([&t]() -> asio::awaitable<void> {
           // Only the HTTP slot is filled here. The board slot starts out empty, so it must be
           // empty again after the failure.
           auto slot = co_await t.state().http_server.lock();
           *slot = WsServerHandle{};
         });
       },
       [](const std::filesystem::path&) {
         return std::string("Cannot start the host: HTTP server is already running");
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostStartTest& t = *this;
    const auto dir = root() / c.name;
    OfficeHandle office = office_at(dir);
    state_.reset();
    // An earlier case may have changed the bind address. Without putting it back, the cases after
    // the foreign address would fail with that error instead of their own.
    options_.bind_address = asio::ip::address_v4::loopback();
    // Runs after the office is opened and the state reset, so the obstacle lands in an existing
    // office and in the same state the start will use.
    c.before(t, dir);
    auto ctx = start(office);
    ASSERT_FALSE(ctx.ok());
    EXPECT_EQ(ctx.error(), c.expected(dir));

    EXPECT_FALSE(context());
    // Calls pile up over the loop, so an empty list means that no case so far has announced or
    // withdrawn anything.
    EXPECT_TRUE(announcer_->calls().empty());
    const bool board_running = run([&]() -> asio::awaitable<bool> {
      auto slot = co_await state().board_server->server_slot.lock();
      co_return slot->has_value();
    });
    EXPECT_EQ(board_running, c.board_server_left_running);
    // The board server this start began is gone again: it serves no office.
    const bool serving = run([&]() -> asio::awaitable<bool> {
      auto served = co_await state().board_server->served_office.read();
      co_return *served != nullptr;
    });
    EXPECT_FALSE(serving);
    // The slots a case filled stay the case's; empty them for the next state.
    run([&]() -> asio::awaitable<void> {
      auto board = co_await state().board_server->server_slot.lock();
      board->reset();
      auto http = co_await state().http_server.lock();
      http->reset();
    });
  }
}

}  // namespace
}  // namespace pavlet::testing
