// The board-sync WebSocket server: `start_board_server` starts it on a bound listener for one
// office, its accept loop gives every connection a task of its own, and each connection task
// completes the handshake, checks the room path against the served office, opens or joins the
// room and runs the peer's session (doc_sync.h) until the peer goes. At the end the peer's
// presence leaves the room with it, and the room's last connection writes its snapshot and
// evicts it. `persist_all_rooms` (board_server.h) stops the server.
//
// Room paths (after every leading "/", without the query, byte for byte):
//   office:<office id>/index             the office's index of people
//   office:<office id>/board:<folder id> a case file's board (folder id: 1-64 of [a-z0-9])
// Any other path is refused with close code 4401 "office-closed"; a room that cannot be opened
// with 4500 "board-open-failed". A peer address that holds `max_connections_per_address`
// connections already gets no more: the next one is closed as soon as it is accepted.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "src/base/result.h"
#include "src/board/board_server.h"
#include "src/board/doc_sync.h"
#include "src/board/room_key.h"
#include "src/board/ws_format.h"

namespace pavlet {

namespace asio = boost::asio;

// The board server's time limits and sizes; tests shorten them.
struct WsOptions {
  PeerOptions peer;
  std::chrono::steady_clock::duration handshake_timeout = kWsHandshakeTimeout;
  std::chrono::steady_clock::duration close_reply_timeout = kWsCloseReplyTimeout;
  std::size_t max_message_bytes = kWsMaxMessageBytes;
  std::size_t max_frame_bytes = kWsMaxFrameBytes;
  std::size_t max_connections_per_address = kMaxWsConnectionsPerAddress;
};

// Starts the board server for the office `office_id` in `office_dir` (created with its parents)
// on `listener`, already bound and listening. Peers may open the index and the boards that
// `catalog` lists or that are being seeded (`server.seeding`); another board is refused with
// 4500 "board-open-failed" and no directory of it is made. Fails with "Server is already
// running", or the error of creating the directory or of reading the listener's port; a failure
// changes nothing and closes the listener.
asio::awaitable<Status<std::string>> start_board_server(
    BoardServer& server, asio::ip::tcp::acceptor listener, std::filesystem::path office_dir,
    std::string office_id, std::shared_ptr<BoardCatalog> catalog, WsOptions options = {});

// The room a requested path names in the office `office_id`, or none when it is refused.
std::optional<RoomKey> parse_room_path(std::string_view path, std::string_view office_id);

// The request target as a requested path: without its query and its leading "/"s.
std::string requested_path(std::string_view target);

}  // namespace pavlet
