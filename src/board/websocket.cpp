#include "src/board/websocket.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "src/base/fsx.h"
#include "src/base/log.h"
#include "src/board/peer_addresses.h"
#include "src/board/room_store.h"

namespace pavlet {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

constexpr std::string_view kAlreadyRunning = "Server is already running";
constexpr std::string_view kOfficePrefix = "office:";

const std::shared_ptr<spdlog::logger>& ws_log() {
  static const auto l = log::module("websocket");
  return l;
}

// A requested path as it goes into a log line: a client chooses it, so it is cut short.
std::string loggable(std::string_view path) {
  if (path.size() <= kLoggedPathMax) return std::string(path);
  return std::string(path.substr(0, kLoggedPathMax)) + "...";
}

void configure(WsStream& ws, const WsOptions& options) {
  // The keep-alive of the session is the only one: Beast's own time limits and pings stay off.
  websocket::stream_base::timeout none;
  none.handshake_timeout = websocket::stream_base::none();
  none.idle_timeout = websocket::stream_base::none();
  none.keep_alive_pings = false;
  ws.set_option(none);
  ws.read_message_max(options.max_message_bytes);
  ws.binary(true);
}

// Reads the upgrade request (to learn the path) and accepts it; the requested path on success.
// From then on the socket watches the peer's frames.
asio::awaitable<std::optional<std::string>> ws_handshake(WsStream& ws, std::size_t max_frame) {
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(kWsMaxRequestHeaderBytes);
  auto [ec, n] = co_await http::async_read(ws.next_layer(), buffer, parser, use_tuple);
  if (ec) co_return std::nullopt;
  std::string path = requested_path(parser.get().target());
  auto [accept_ec] = co_await ws.async_accept(parser.get(), use_tuple);
  if (accept_ec) co_return std::nullopt;
  ws.next_layer().watch_frames(max_frame);
  co_return path;
}

asio::awaitable<void> send_close(WsStream& ws, std::uint16_t code, std::string_view reason) {
  websocket::close_reason why(code);
  why.reason.assign(reason.data(), reason.size());
  auto [ec] = co_await ws.async_close(why, use_tuple);
  (void)ec;  // the socket closes either way
}

// Sends a refusal's close frame. Beast's close waits for the peer's answer; a peer that never
// gives one is not waited for beyond `limit`.
asio::awaitable<void> refuse(WsStream& ws, std::uint16_t code, std::string_view reason,
                             rt::CancellationToken token,
                             std::chrono::steady_clock::duration limit) {
  auto close = send_close(ws, code, reason);
  auto limited = rt::timeout(limit, std::move(close));
  co_await rt::until_cancelled(token, std::move(limited));
}

// Completes once the first of the session's forwarder, reader and relay has ended, or the
// session's task token is cancelled (the keep-alive dropped the peer, the server stops, the
// room closes).
asio::awaitable<void> session_over(const PeerSession& session) {
  auto forwarder = join_peer_task(session.forwarder);
  auto reader = join_peer_task(session.reader);
  auto relay = join_peer_task(session.relay);
  auto cancelled = session.task_guard.token().cancelled();
  auto first_pair = rt::first_of(std::move(forwarder), std::move(reader));
  auto second_pair = rt::first_of(std::move(relay), std::move(cancelled));
  co_await rt::first_of(std::move(first_pair), std::move(second_pair));
}

asio::awaitable<void> handle_ws_connection(tcp::socket socket,
                                           std::shared_ptr<RoomRegistry> registry,
                                           std::shared_ptr<const BoardOffice> office,
                                           std::shared_ptr<PersistenceFlag> flag,
                                           std::shared_ptr<RoomAdmission> admission,
                                           rt::CancellationToken connection_token,
                                           WsOptions options) {
  auto ws = std::make_shared<WsStream>(std::move(socket));
  configure(*ws, options);

  auto handshake = ws_handshake(*ws, options.max_frame_bytes);
  auto limited = rt::timeout(options.handshake_timeout, std::move(handshake));
  auto finished = co_await rt::until_cancelled(connection_token, std::move(limited));
  if (!finished || !*finished || !**finished) co_return;
  const std::string path = std::move(***finished);

  auto key = parse_room_path(path, office->office_id);
  if (!key) {
    ws_log()->info("Refused room {} (office {} is open)", loggable(path), office->office_id);
    co_await refuse(*ws, kCloseOfficeClosed, kCloseOfficeClosedReason, connection_token,
                    options.close_reply_timeout);
    co_return;
  }

  // The admission is asked by the room's opening, once that is registered: a case file deleted
  // meanwhile is seen.
  auto joined = co_await join_room(*key, registry, office, flag, admission);
  if (!joined.ok()) {
    if (joined.error().code == RoomOpenError::Code::kRefused) {
      ws_log()->info("Refused room {} (not a case file of office {})", fmt_room_key(*key),
                     office->office_id);
    } else {
      ws_log()->error("Failed to open board {}: {}", fmt_room_key(*key), joined.error().message);
    }
    co_await refuse(*ws, kCloseBoardOpenFailed, kCloseBoardOpenFailedReason, connection_token,
                    options.close_reply_timeout);
    co_return;
  }
  RoomMembership membership = std::move(joined).value();
  const SharedSlot slot = membership.slot();
  // Closing the room (its case file deleted) ends this connection as well.
  slot->closing.attach(connection_token);

  {
    PeerSession session = co_await serve_peer(ws, slot, connection_token, options.peer);
    // The peer's presence leaves the room before the peer does, also when this task never gets
    // to its end.
    membership.before_leaving(
        [slot, presence = session.presence] { return remove_peer_presence(slot, presence); });
    co_await session_over(session);
    // The reader's socket read does not answer to cancellation: ending the socket's receiving
    // side ends it. The writer may still send what is queued (within its grace time).
    end_receiving(ws);
    ws.reset();
    session.session.cancel();
  }  // the session goes: its three tasks are aborted

  co_await membership.leave();
}

// Holds the connection's place among its peer address's for as long as the connection lives.
asio::awaitable<void> holding_place(AddressPlaces::Place, asio::awaitable<void> connection) {
  co_await std::move(connection);
}

asio::awaitable<void> ws_accept_loop(tcp::acceptor listener, rt::CancellationToken stop,
                                     rt::TaskTracker tracker,
                                     std::shared_ptr<RoomRegistry> registry,
                                     std::shared_ptr<const BoardOffice> office,
                                     std::shared_ptr<PersistenceFlag> flag,
                                     std::shared_ptr<RoomAdmission> admission, WsOptions options) {
  const auto ex = rt::base_executor(co_await asio::this_coro::executor);
  auto backoff = std::chrono::steady_clock::duration(kAcceptBackoffFirst);
  AddressPlaces places(options.max_connections_per_address);
  for (;;) {
    // Every operation of the connection's socket runs on a strand of its own (see doc_sync.h).
    auto strand = rt::new_strand(ex);
    auto accept = listener.async_accept(strand, use_tuple);
    auto next = co_await rt::first_of(stop.cancelled(), std::move(accept));
    if (next.index() == 0) co_return;
    auto [ec, socket] = std::move(std::get<1>(next));
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning on the error.
      if (!co_await rt::sleep_for(backoff, stop)) co_return;
      backoff = std::min<std::chrono::steady_clock::duration>(backoff * 2, kAcceptBackoffMax);
      continue;
    }
    backoff = kAcceptBackoffFirst;
    // An address that holds all its places gets no more: closed before its handshake.
    beast::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    std::optional<AddressPlaces::Place> place;
    if (!peer_ec) place = places.take(peer.address());
    if (!place) {
      socket.close(peer_ec);
      continue;
    }
    // Every change goes out as one small message: Nagle's delay would hold each up.
    beast::error_code opt_ec;
    socket.set_option(tcp::no_delay(true), opt_ec);
    auto connection = handle_ws_connection(std::move(socket), registry, office, flag, admission,
                                           stop.child(), options);
    tracker.spawn(ex, holding_place(std::move(*place), std::move(connection))).detach();
  }
}

}  // namespace

std::string requested_path(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  return std::string(path);
}

std::optional<RoomKey> parse_room_path(std::string_view path, std::string_view office_id) {
  if (path.size() < kOfficePrefix.size() || path.substr(0, kOfficePrefix.size()) != kOfficePrefix) {
    return std::nullopt;
  }
  std::string_view rest = path.substr(kOfficePrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos || rest.substr(0, slash) != office_id) return std::nullopt;
  const std::string_view room = rest.substr(slash + 1);
  if (room == kIndexRoomName) return RoomKey::index();
  if (room.substr(0, kBoardRoomPrefix.size()) == kBoardRoomPrefix) {
    return RoomKey::board(room.substr(kBoardRoomPrefix.size()));
  }
  return std::nullopt;
}

asio::awaitable<Status<std::string>> start_board_server(
    BoardServer& server, asio::ip::tcp::acceptor listener, std::filesystem::path office_dir,
    std::string office_id, std::shared_ptr<BoardCatalog> catalog, WsOptions options) {
  auto slot = co_await server.server_slot.lock();
  if (slot->has_value()) co_return Err{std::string(kAlreadyRunning)};

  auto make_dir = [&office_dir] { return Env::real().create_directories(office_dir); };
  auto made = co_await blocking_job(std::move(make_dir));
  if (!made.ok()) co_return Err{std::move(made).error()};
  if (!made->ok()) co_return Err{made->error().message};

  beast::error_code ec;
  const auto endpoint = listener.local_endpoint(ec);
  if (ec) co_return Err{ec.message()};

  auto admission = std::make_shared<CaseFileAdmission>(std::move(catalog), server.seeding);
  auto office =
      std::make_shared<const BoardOffice>(BoardOffice{std::move(office_dir), std::move(office_id)});
  {
    auto served = co_await server.served_office.write();
    *served = office;
  }
  ws_log()->info("Board WS server listening on ws://0.0.0.0:{}", endpoint.port());

  WsServerHandle handle;
  const auto ex = rt::base_executor(co_await asio::this_coro::executor);
  handle.tracker
      .spawn(ex, ws_accept_loop(std::move(listener), handle.stop, handle.tracker, server.registry,
                                office, server.persistence_degraded, admission, options))
      .detach();
  *slot = std::move(handle);
  co_return Unit{};
}

}  // namespace pavlet
