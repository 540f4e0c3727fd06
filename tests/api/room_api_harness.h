// The office API over real rooms: the board server of a `RoomFixture` serving its temporary
// office (RocksDB rooms, no WebSocket listener), the real router and HTTP server on 127.0.0.1
// with a port the system chose, and boards built as the web client writes them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "api_harness.h"
#include "crdt/array_edit.h"
#include "crdt/map_edit.h"
#include "crdt/state_update.h"
#include "crdt/text_edit.h"
#include "crdt/xml_edit.h"
#include "src/api/api_routes.h"
#include "src/http/http_server.h"
#include "tests/support/room_test_support.h"

namespace pavlet::testing {

// The keys of one record or thread, in writing order.
using Fields = std::vector<std::pair<std::string, crdt::DocValue>>;

// A board document as the web client writes it, in a private document: records and threads
// as shared maps under "objects" and "connections", record ids in "zOrder", text-note bodies as
// "note:" fragments; and entries of other shapes that a reader must survive.
class BoardBuilder {
 public:
  BoardBuilder& record(std::string_view id, const Fields& fields) {
    crdt::Transaction txn = crdt::begin_transaction(doc_);
    shared_map(txn, "objects", id, fields);
    auto* order = crdt::root_for_name(txn.store(), "zOrder", crdt::TypeRef::Array);
    EXPECT_TRUE(crdt::array_push(txn, *order, {crdt::DocValue::string(std::string(id))}).ok());
    return *this;
  }
  BoardBuilder& thread(std::string_view id, const Fields& fields) {
    crdt::Transaction txn = crdt::begin_transaction(doc_);
    shared_map(txn, "connections", id, fields);
    return *this;
  }
  // A plain value under `id` of the root map `root` ("objects" or "connections").
  BoardBuilder& plain(std::string_view root, std::string_view id, crdt::DocValue value) {
    crdt::Transaction txn = crdt::begin_transaction(doc_);
    auto* map = crdt::root_for_name(txn.store(), root, crdt::TypeRef::Map);
    crdt::map_set(txn, *map, id, std::move(value));
    return *this;
  }
  // A shared array holding `items` under `id` of the root map `root`.
  BoardBuilder& array(std::string_view root, std::string_view id,
                      std::vector<crdt::DocValue> items) {
    crdt::Transaction txn = crdt::begin_transaction(doc_);
    auto* map = crdt::root_for_name(txn.store(), root, crdt::TypeRef::Map);
    auto* array = crdt::map_set_type(txn, *map, id, crdt::TypeRef::Array);
    EXPECT_TRUE(crdt::array_push(txn, *array, std::move(items)).ok());
    return *this;
  }
  // The rich-text body of text note `id`: one paragraph of `text`.
  BoardBuilder& note(std::string_view id, std::string_view text) {
    crdt::Transaction txn = crdt::begin_transaction(doc_);
    auto* fragment =
        crdt::root_for_name(txn.store(), "note:" + std::string(id), crdt::TypeRef::XmlFragment);
    auto paragraph = crdt::xml_insert_element(txn, *fragment, 0, "paragraph");
    EXPECT_TRUE(paragraph.ok());
    if (!paragraph.ok()) return *this;
    auto run = crdt::xml_insert_text(txn, **paragraph, 0);
    EXPECT_TRUE(run.ok());
    if (run.ok()) {
      EXPECT_TRUE(crdt::text_insert(txn, **run, 0, text).ok());
    }
    return *this;
  }
  // The whole document as one v1 update.
  crdt::Bytes state() const {
    crdt::ReadTransaction txn = crdt::begin_read(doc_);
    return crdt::encode_update_since(txn.store(), crdt::StateVector{});
  }

 private:
  // A shared map holding `fields` under `id` of the root map `root`.
  static void shared_map(crdt::Transaction& txn, std::string_view root, std::string_view id,
                         const Fields& fields) {
    auto* map = crdt::root_for_name(txn.store(), root, crdt::TypeRef::Map);
    auto* entry = crdt::map_set_type(txn, *map, id, crdt::TypeRef::Map);
    for (const auto& [key, value] : fields)
      crdt::map_set(txn, *entry, key, value);
  }

  crdt::Doc doc_ = crdt::new_doc();
};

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
  // board is read back from its database.
  void store_board(std::string_view id, const crdt::Bytes& update) {
    auto slot = open(board(id));
    if (!slot) return;
    change(slot, update);
    settle(slot);
    run([&]() { return release_room(registry(), slot); });
  }

  rt::CancellationToken http_stop_;
  rt::JoinHandle<void> http_;
  std::uint16_t port_ = 0;
};

}  // namespace pavlet::testing
