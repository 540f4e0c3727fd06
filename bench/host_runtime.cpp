// The host runtime's two waits a user sees, on loopback:
//  - start: from the call that starts the host servers of an office until both listeners accept
//    a connection (50 starts of one office, each followed by an untimed stop); p50 and max.
//  - switch: from the call that opens a second office until it is open, while the first office
//    has 50 boards, each with a WebSocket peer that has sent 200 updates; the switch stops the
//    first office's servers, which writes every board's snapshot. Afterwards every board's
//    database must hold exactly its peer's text.
//
//   host_runtime            prints one line per measurement and "budget ok" or "OVER BUDGET"
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "crdt/read_view.h"
#include "crdt/sync_message.h"
#include "crdt/transaction.h"
#include "src/api/folder.h"
#include "src/base/open_files.h"
#include "src/board/room_key.h"
#include "src/board/room_store.h"
#include "src/host/host.h"
#include "src/host/office_runtime.h"
#include "src/host/server_state.h"
#include "tests/support/headless_app.h"
#include "tests/support/text_update.h"

namespace {

using namespace pavlet;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kStarts = 50;
constexpr double kStartBudgetMs = 250;
constexpr int kRooms = 50;
constexpr int kUpdatesPerRoom = 200;
constexpr double kSwitchBudgetMs = 2000;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool accepts(std::uint16_t port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

std::string text_of(const crdt::Doc& doc) {
  crdt::ReadTransaction txn = crdt::begin_read(doc);
  crdt::SharedType* t = crdt::get_root(txn, "t");
  return t ? crdt::text_to_string(txn, *t) : std::string();
}

// One browser of one board: sends its updates, then waits for the room's sync step 2, which
// comes after every one of them was applied. Gives the text it wrote, empty on a failure.
std::string feed_board(std::uint16_t port, const std::string& path,
                       std::unique_ptr<websocket::stream<tcp::socket>>& ws, asio::io_context& io) {
  ws = std::make_unique<websocket::stream<tcp::socket>>(io);
  ws->next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  ws->handshake("127.0.0.1", path);
  ws->binary(true);
  std::string text;
  crdt::Clock clock = 0;
  for (int i = 0; i < kUpdatesPerRoom; ++i) {
    const std::string piece = std::to_string(i) + ",";
    ws->write(
        asio::buffer(crdt::encode_sync_message(crdt::SyncUpdate{text_update(7, clock, piece)})));
    clock += static_cast<crdt::Clock>(piece.size());
    text += piece;
  }
  ws->write(asio::buffer(crdt::encode_sync_message(crdt::SyncStep1{crdt::StateVector{}})));
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    ws->read(buffer);
    const auto* p = static_cast<const std::uint8_t*>(buffer.cdata().data());
    auto decoded = crdt::decode_sync_messages(crdt::ByteView(p, buffer.cdata().size()));
    if (!decoded.ok()) return {};
    for (const auto& m : decoded->messages)
      if (std::holds_alternative<crdt::SyncStep2>(m)) return text;
  }
}

}  // namespace

int main() {
  raise_open_file_limit();
  char tmpl[] = "/tmp/pavlet-host-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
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
  bool ok = true;

  // --- start -------------------------------------------------------------------------------
  {
    auto office = open_office_dir(dir / "start", std::string("Office"));
    if (!office.ok()) return 1;
    std::vector<double> times;
    for (int i = 0; i < kStarts; ++i) {
      const auto t0 = Clock::now();
      auto ctx =
          runtime.block_on([&]() { return start_host_servers(dir / "web", state, *office, 0, 0); });
      if (!ctx.ok() || !ctx->ok() || !accepts((*ctx)->http_port) || !accepts((*ctx)->ws_port)) {
        std::fprintf(stderr, "start %d failed\n", i);
        return 1;
      }
      times.push_back(ms_since(t0));
      (void)runtime.block_on([&]() { return stop_host_servers(state, kStopLimit); });
    }
    const double first = times.front();
    std::sort(times.begin(), times.end());
    const double p50 = times[times.size() / 2];
    std::printf("start until both listeners accept: p50 %.2f ms, max %.2f ms, first %.2f ms (%d)\n",
                p50, times.back(), first, kStarts);
    if (p50 > kStartBudgetMs) {
      std::printf("start: OVER BUDGET (%.0f ms)\n", kStartBudgetMs);
      ok = false;
    }
  }

  // --- switch ------------------------------------------------------------------------------
  {
    const auto a = dir / "a";
    // Peers open only the boards of listed case files.
    std::vector<Folder> listed;
    for (int r = 0; r < kRooms; ++r)
      listed.push_back(Folder{"r" + std::to_string(r), "r" + std::to_string(r), "#f5d76e",
                              static_cast<std::uint64_t>(r + 1), false, false});
    std::filesystem::create_directories(a);
    auto written =
        runtime.block_on([&]() { return write_json_file(a / "folders.json", std::move(listed)); });
    if (!written.ok() || !written->ok()) return 1;
    auto opened = runtime.block_on(
        [&]() { return open_office(state, app, a, std::string(kDefaultOfficeName)); });
    if (!opened.ok() || !opened->ok()) return 1;
    const auto ctx = state.host_state.get();
    asio::io_context io;
    std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> peers(kRooms);
    std::vector<std::string> texts(kRooms);
    std::vector<std::thread> feeders;
    for (int r = 0; r < kRooms; ++r) {
      feeders.emplace_back([&, r] {
        texts[r] =
            feed_board(ctx->ws_port, "/office:" + ctx->office_id + "/board:r" + std::to_string(r),
                       peers[r], io);
      });
    }
    for (auto& t : feeders)
      t.join();

    const auto t0 = Clock::now();
    auto switched = runtime.block_on(
        [&]() { return open_office(state, app, dir / "b", std::string(kDefaultOfficeName)); });
    const double took = ms_since(t0);
    if (!switched.ok() || !switched->ok()) {
      std::fprintf(stderr, "the switch failed: %s\n",
                   !switched.ok() ? switched.error().message.c_str() : switched->error().c_str());
      return 1;
    }
    int matching = 0;
    for (int r = 0; r < kRooms; ++r) {
      const RoomKey key = *RoomKey::board("r" + std::to_string(r));
      auto db = open_room_db(room_db_dir(a, key));
      if (!db.ok()) continue;
      LoadedRoom loaded = load_room(**db, key);
      if (!loaded.partial && !texts[r].empty() && text_of(loaded.doc) == texts[r]) ++matching;
    }
    peers.clear();
    std::printf("switch with %d boards of %d updates: %.1f ms; boards stored whole: %d of %d\n",
                kRooms, kUpdatesPerRoom, took, matching, kRooms);
    if (matching != kRooms) {
      std::printf("switch: BOARDS LOST\n");
      ok = false;
    }
    if (took > kSwitchBudgetMs) {
      std::printf("switch: OVER BUDGET (%.0f ms)\n", kSwitchBudgetMs);
      ok = false;
    }
  }

  (void)runtime.block_on([&]() -> asio::awaitable<void> {
    (void)co_await stop_host_servers(state, kStopLimit);
    auto office = co_await state.office.write();
    office->reset();
  });
  runtime.shutdown();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::printf("%s\n", ok ? "budget ok" : "OVER BUDGET");
  return ok ? 0 : 1;
}
