// The office API over real rooms: the board server of a `RoomFixture` serving its temporary
// office (RocksDB rooms, no WebSocket listener), the real router and HTTP server on 127.0.0.1
// with a port the system chose.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "api_harness.h"
#include "src/api/api_routes.h"
#include "src/http/http_server.h"
#include "tests/support/board_builder.h"
#include "tests/support/room_test_support.h"

namespace pavlet::testing {

class RoomApiServer : public RoomFixture {
 protected:
  ~RoomApiServer() override { stop_http(); }

  // Serves the routes of `handlers`; the router holds the fixture's board server unless told
  // to hold none.
  void start_http(const ApiHandlers& handlers, bool with_board_server = true) {
    asio::ip::tcp::acceptor listener(rt_.context(),
                                     {asio::ip::make_address("127.0.0.1"), std::uint16_t{0}});
    port_ = listener.local_endpoint().port();
    auto manifest = std::make_shared<SharedManifest>(
        OfficeManifest{1, office_->office_id, "Harbour", 1, "1.6.5", std::nullopt, std::nullopt});
    HostContext context{office_dir() / "web", office_dir(), office_->office_id, manifest, port_, 0};
    std::shared_ptr<BoardServer> board_server;
    if (with_board_server) {
      server();
      board_server = server_;
    }
    auto router = build_router(std::move(context), std::move(board_server), handlers);
    http_ = rt_.spawn(serve_http(std::move(listener), router, http_stop_));
  }
  void stop_http() {
    if (!http_.valid()) return;
    http_stop_.cancel();
    (void)rt_.block_on(http_.join());
    http_ = {};
    http_stop_ = rt::CancellationToken();
  }

  Reply get(std::string_view target) { return send_request(port_, "GET", target); }

  // Writes `update` into the board of `id` through its room and releases the room, so that the
  // board is read back from its database. Returns once the database is closed: a late job of the
  // released room (an update write's, which lets the room go on the blocking pool after it told
  // the room it was done) may hold it a moment longer, and a read of the board meanwhile finds
  // it busy and goes through a room of its own, as it should.
  void store_board(std::string_view id, const crdt::Bytes& update) {
    auto slot = open(board(id));
    if (!slot) return;
    change(slot, update);
    settle(slot);
    run([&]() { return release_room(registry(), slot); });
    slot.reset();
    const auto dir = room_db_dir(office_dir(), board(id));
    EXPECT_TRUE(eventually([&dir] { return !room_db_held(dir); }, std::chrono::seconds(20)))
        << "the released room of board " << id << " still holds its database";
  }

  rt::CancellationToken http_stop_;
  rt::JoinHandle<void> http_;
  std::uint16_t port_ = 0;
};

}  // namespace pavlet::testing
