#include "src/board/doc_sync.h"

#include <algorithm>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

#include "crdt/awareness.h"
#include "crdt/read_access.h"
#include "crdt/state_update.h"
#include "crdt/sync_message.h"
#include "crdt/transaction.h"
#include "src/base/log.h"

namespace pavlet {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

const std::shared_ptr<spdlog::logger>& sync_log() {
  static const auto l = log::module("doc_sync");
  return l;
}
const std::shared_ptr<spdlog::logger>& ws_log() {
  static const auto l = log::module("websocket");
  return l;
}

std::atomic<std::uint64_t> next_peer_id{1};

// Silence is measured on the monotonic clock: a wall clock set back or forward must neither
// drop every peer nor keep a dead one.
std::int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
using LastSeen = std::shared_ptr<std::atomic<std::int64_t>>;

// One message for the socket: a binary message, or an empty ping when `binary` is null.
struct Outgoing {
  RoomMessage binary;
};
using SocketSender = rt::QueueSender<Outgoing>;
using SocketReceiver = rt::QueueReceiver<Outgoing>;
using SyncSender = rt::QueueSender<RoomMessage>;
using SyncReceiver = rt::QueueReceiver<RoomMessage>;

RoomMessage shared_message(crdt::Bytes bytes) {
  return std::make_shared<const crdt::Bytes>(std::move(bytes));
}

PeerTaskError task_error(PeerTaskError::Kind kind, std::string detail) {
  return PeerTaskError{kind, std::move(detail)};
}

// ---- the socket's strand ----

// The completion of a stream operation started by on_socket_strand. Beast runs the steps of
// its operations (the pong a read answers, the remaining bytes of a long write) on the executor
// associated with the handler it is given, not on the stream's: bound to the socket's strand,
// this wrapper keeps every step of the reader's and the writer's operations there, and hands
// the outcome to the awaiting coroutine on that coroutine's own executor. It carries no
// cancellation slot: a cancellation would reach the stream from the caller's thread.
template <typename Handler>
class ResumeOnOwnExecutor {
 public:
  explicit ResumeOnOwnExecutor(Handler handler) : handler_(std::move(handler)) {}

  template <typename... Args>
  void operator()(Args... args) {
    auto ex = asio::get_associated_executor(handler_);
    auto resume = [handler = std::move(handler_), args...]() mutable {
      std::move(handler)(std::move(args)...);
    };
    asio::dispatch(ex, std::move(resume));
  }

 private:
  Handler handler_;
};

// Starts a stream operation on the socket's strand, runs all of it there, and resumes the
// caller on its own executor with the operation's outcome. The operation takes no cancellation
// from the caller: the stream's operations end when its socket is shut down or closed, which
// also happens on the strand.
//
// `initiate` holds plain pointers only: the awaiting coroutine keeps the stream and the buffers
// alive, and GCC 12 may destroy an argument of the initiation twice.
template <typename Signature, typename Initiate>
auto on_socket_strand(WsStream& ws, Initiate initiate) {
  static_assert(std::is_trivially_copyable_v<Initiate>);
  auto launch = [](auto handler, WsStream* stream, Initiate init) {
    using Resume = ResumeOnOwnExecutor<decltype(handler)>;
    auto run = [handler = std::move(handler), stream, init]() mutable {
      init(asio::bind_executor(stream->get_executor(), Resume(std::move(handler))));
    };
    asio::dispatch(stream->get_executor(), std::move(run));
  };
  return asio::async_initiate<decltype(use_tuple), Signature>(launch, use_tuple, &ws, initiate);
}

// ---- writer ----

asio::awaitable<beast::error_code> write_one(std::shared_ptr<WsStream> ws, Outgoing message) {
  WsStream* stream = ws.get();
  if (message.binary) {
    const std::uint8_t* data = message.binary->data();
    const std::size_t size = message.binary->size();
    auto start = [stream, data, size](auto handler) {
      stream->binary(true);
      stream->async_write(asio::buffer(data, size), std::move(handler));
    };
    auto [ec, n] = co_await on_socket_strand<void(beast::error_code, std::size_t)>(*ws, start);
    co_return ec;
  }
  auto start = [stream](auto handler) { stream->async_ping({}, std::move(handler)); };
  auto [ec] = co_await on_socket_strand<void(beast::error_code)>(*ws, start);
  co_return ec;
}

void close_socket(const std::shared_ptr<WsStream>& ws) {
  asio::post(ws->get_executor(), [ws] {
    beast::error_code ec;
    ws->next_layer().close(ec);
  });
}

// Runs beside the writer: once the session is over the writer has `grace` to send what is still
// queued; then the socket is closed under it, so a peer that reads nothing cannot hold its
// connection open.
asio::awaitable<void> close_after_session(std::shared_ptr<WsStream> ws,
                                          rt::CancellationToken session,
                                          std::chrono::steady_clock::duration grace) {
  co_await session.cancelled();
  co_await rt::sleep_for(grace);
  close_socket(ws);
}

asio::awaitable<void> peer_writer(std::shared_ptr<WsStream> ws, SocketReceiver rx,
                                  rt::CancellationToken session,
                                  std::chrono::steady_clock::duration grace) {
  const auto ex = rt::base_executor(co_await asio::this_coro::executor);
  auto closer = rt::spawn(ex, close_after_session(ws, session, grace));
  while (auto message = co_await rx.recv()) {
    if (co_await write_one(ws, std::move(*message))) break;
  }
  closer.abort();
}

// ---- keep-alive ----

asio::awaitable<void> peer_keepalive(rt::CancellationToken session, LastSeen last_seen,
                                     std::shared_ptr<const SocketSender> socket_tx,
                                     PeerOptions options) {
  const auto limit_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(options.silence_limit).count();
  for (;;) {
    if (!co_await rt::sleep_for(options.keepalive_interval, session)) co_return;
    const std::int64_t silence =
        std::max<std::int64_t>(0, monotonic_ms() - last_seen->load(std::memory_order_relaxed));
    if (silence > limit_ms) {
      ws_log()->info("WS peer silent for {}ms; dropping half-open connection", silence);
      session.cancel();
      co_return;
    }
    // A full queue means the peer is not reading what it is sent: a ping behind it tells
    // nothing more, and waiting for room would stop the silence checks of a dead peer.
    if (socket_tx->try_send(Outgoing{}) == rt::TrySend::kClosed) co_return;
  }
}

// ---- relay ----

asio::awaitable<PeerOutcome> peer_relay(SyncReceiver sync_rx, SocketSender socket_tx) {
  while (auto message = co_await sync_rx.recv()) {
    // Named: GCC 12 destroys a temporary made inside a co_await expression twice.
    Outgoing outgoing{std::move(*message)};
    if (!co_await socket_tx.send(std::move(outgoing))) {
      co_return Err{task_error(PeerTaskError::Kind::kOther, "the socket queue is closed")};
    }
  }
  co_return Unit{};
}

// ---- forwarder ----

// The whole document as one update message: what a peer that lost broadcasts lacks is in it,
// and what it has already is applied again without effect. None when the document cannot be
// encoded (logged).
asio::awaitable<std::optional<RoomMessage>> whole_document_message(
    std::shared_ptr<AwarenessLock> awareness) {
  crdt::ReadResult<crdt::Bytes> update = crdt::Bytes();
  {
    auto presence = co_await awareness->read();
    crdt::ReadTransaction txn = crdt::begin_read(presence->doc);
    update = crdt::encode_update_since(txn.store(), crdt::StateVector{});
  }
  if (!update.ok()) {
    sync_log()->error("sync: cannot encode the room's document: {}",
                      crdt::read_error_message(update.error()));
    co_return std::nullopt;
  }
  co_return shared_message(crdt::encode_sync_message(crdt::SyncUpdate{std::move(update).value()}));
}

asio::awaitable<PeerOutcome> peer_forwarder(RoomReceiver broadcast, SyncSender sync_tx,
                                            std::shared_ptr<AwarenessLock> awareness) {
  for (;;) {
    auto event = co_await broadcast.recv();
    if (auto* message = std::get_if<0>(&event)) {
      if (!co_await sync_tx.send(std::move(*message))) co_return Unit{};
      continue;
    }
    if (auto* lag = std::get_if<rt::Lagged>(&event)) {
      sync_log()->error("sync: peer lagged {} broadcast updates; sending it the whole document",
                        lag->missed);
      auto whole = co_await whole_document_message(awareness);
      if (!whole) {
        co_return Err{task_error(PeerTaskError::Kind::kOther, "the document cannot be encoded")};
      }
      if (!co_await sync_tx.send(std::move(*whole))) co_return Unit{};
      continue;
    }
    co_return Unit{};  // the room's channel closed
  }
}

// ---- reader ----

// Keeps of a presence update the clients this peer owns, claiming those nobody owns yet. An id
// another connection owns is recorded as this peer's claim, and its owner is to be checked.
crdt::AwarenessUpdate owned_presence(RoomAwareness& room, const std::shared_ptr<PresencePeer>& peer,
                                     const crdt::AwarenessUpdate& update,
                                     std::vector<std::shared_ptr<PresencePeer>>& contested) {
  crdt::AwarenessUpdate owned;
  std::lock_guard lock(peer->mu);
  if (peer->gone) return owned;
  room.presence_peers.try_emplace(peer->id, peer);
  for (const auto& [client, entry] : update.clients) {
    auto [it, claimed] = room.presence_owners.try_emplace(client, peer->id);
    if (it->second == peer->id) {
      owned.clients.emplace(client, entry);
      peer->ids.insert(client);
      continue;
    }
    room.presence_claims.insert_or_assign(client, PresenceClaim{it->second, peer->id, entry});
    auto owner_it = room.presence_peers.find(it->second);
    auto owner = owner_it == room.presence_peers.end() ? nullptr : owner_it->second.lock();
    if (owner && std::find(contested.begin(), contested.end(), owner) == contested.end()) {
      contested.push_back(std::move(owner));
    }
  }
  return owned;
}

RoomMessage awareness_reply(crdt::AwarenessUpdate update) {
  return shared_message(crdt::encode_sync_message(crdt::AwarenessMessage{std::move(update)}));
}

asio::awaitable<Result<FrameOutcome, PeerTaskError>> handle_frame(
    std::shared_ptr<AwarenessLock> awareness, const std::shared_ptr<PresencePeer>& peer,
    crdt::ByteView frame) {
  auto room = co_await awareness->write();
  co_return process_frame(*room, peer, frame);
}

// Reads one message from the socket; `binary` tells, read on the socket's strand, whether it
// was a binary one.
asio::awaitable<std::tuple<beast::error_code, bool>> read_message(WsStream& ws,
                                                                  beast::flat_buffer& buffer) {
  bool binary = false;
  WsStream* stream = &ws;
  beast::flat_buffer* into = &buffer;
  bool* is_binary = &binary;
  auto start = [stream, into, is_binary](auto handler) {
    auto note_kind = [stream, is_binary, handler = std::move(handler)](beast::error_code ec,
                                                                       std::size_t n) mutable {
      *is_binary = !ec && stream->got_binary();
      std::move(handler)(ec, n);
    };
    stream->async_read(*into, asio::bind_executor(stream->get_executor(), std::move(note_kind)));
  };
  auto [ec, n] = co_await on_socket_strand<void(beast::error_code, std::size_t)>(ws, start);
  (void)n;
  co_return std::tuple{ec, binary};
}

asio::awaitable<PeerOutcome> peer_reader(std::shared_ptr<WsStream> ws,
                                         std::shared_ptr<AwarenessLock> awareness,
                                         std::shared_ptr<PresencePeer> peer, SyncSender sync_tx,
                                         LastSeen last_seen, PeerOptions options) {
  const auto ex = rt::base_executor(co_await asio::this_coro::executor);
  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, binary] = co_await read_message(*ws, buffer);
    if (ec == websocket::error::closed || ec == asio::error::eof) co_return Unit{};
    if (ec) co_return Err{task_error(PeerTaskError::Kind::kOther, ec.message())};
    last_seen->store(monotonic_ms(), std::memory_order_relaxed);
    if (!binary) continue;

    const auto data = buffer.cdata();
    const crdt::ByteView frame(static_cast<const std::uint8_t*>(data.data()), data.size());
    auto outcome = co_await handle_frame(awareness, peer, frame);
    if (!outcome.ok()) co_return Err{std::move(outcome).error()};
    for (auto& owner : outcome->contested) {
      rt::spawn_detached(
          ex, challenge_presence_owner(std::move(owner), awareness, options.presence_challenge));
    }
    for (auto& reply : outcome->replies) {
      if (!co_await sync_tx.send(std::move(reply))) co_return Unit{};
    }
  }
}

// The session's opening: sync step 1 with the room's state vector, then the room's presence
// when it has any, both read under the awareness lock so no frame is seen half handled.
asio::awaitable<std::vector<RoomMessage>> opening_messages(
    std::shared_ptr<AwarenessLock> awareness) {
  std::vector<RoomMessage> out;
  auto room = co_await awareness->read();
  crdt::StateVector vector;
  {
    crdt::ReadTransaction txn = crdt::begin_read(room->doc);
    vector = crdt::state_vector_of(txn);
  }
  out.push_back(shared_message(crdt::encode_sync_message(crdt::SyncStep1{std::move(vector)})));
  auto presence = crdt::awareness_update_all(room->awareness);
  if (!presence.ok()) {
    sync_log()->warn("sync: awareness encode failed: {}",
                     crdt::awareness_error_message(presence.error()));
  } else if (!presence->clients.empty()) {
    out.push_back(
        shared_message(crdt::encode_sync_message(crdt::AwarenessMessage{std::move(*presence)})));
  }
  co_return out;
}

}  // namespace

void end_receiving(const std::shared_ptr<WsStream>& ws) {
  asio::post(ws->get_executor(), [ws] {
    beast::error_code ec;
    ws->next_layer().shutdown(asio::ip::tcp::socket::shutdown_receive, ec);
  });
}

PeerSession::PeerSession(rt::CancellationToken task_token, rt::CancellationToken session_token)
    : task_guard(std::move(task_token)), session(std::move(session_token)) {}

PeerSession::~PeerSession() {
  forwarder.abort();
  reader.abort();
  relay.abort();
}

Status<crdt::UpdateError> apply_peer_update(const crdt::Doc& doc, crdt::Update update) {
  crdt::Transaction txn = crdt::begin_transaction(doc);
  return crdt::apply_update(txn, std::move(update), crdt::kMaxPeerSubdocuments);
}

Result<FrameOutcome, PeerTaskError> process_frame(RoomAwareness& room,
                                                  const std::shared_ptr<PresencePeer>& peer,
                                                  crdt::ByteView frame) {
  using Kind = PeerTaskError::Kind;
  FrameOutcome out;
  // Each step 1 would be answered with all the peer lacks, each query with all presence: a frame
  // of many of them would cost the document's size many times over. The frame's last vector,
  // and one presence, answer them all.
  std::optional<crdt::StateVector> step1;
  bool query = false;
  bool step2_first = false;
  std::size_t count = 0;
  crdt::SyncFrameReader reader(frame);
  for (;;) {
    auto next = reader.next();
    if (!next.ok()) return Err{task_error(Kind::kDecode, crdt::read_error_message(next.error()))};
    if (!*next) break;
    if (++count > kMaxMessagesPerFrame) {
      return Err{task_error(
          Kind::kDecode, fmt::format("more than {} messages in one frame", kMaxMessagesPerFrame))};
    }
    crdt::SyncMessage& message = **next;

    if (auto* s1 = std::get_if<crdt::SyncStep1>(&message)) {
      if (!step1 && !query) step2_first = true;
      step1 = std::move(s1->state_vector);
      continue;
    }
    const crdt::Bytes* update_bytes = nullptr;
    if (auto* step2 = std::get_if<crdt::SyncStep2>(&message)) update_bytes = &step2->update;
    if (auto* update = std::get_if<crdt::SyncUpdate>(&message)) update_bytes = &update->update;
    if (update_bytes) {
      auto decoded = crdt::decode_update_v1(*update_bytes, crdt::kMaxPeerSubdocuments);
      if (!decoded.ok()) {
        return Err{task_error(Kind::kDecode, crdt::read_error_message(decoded.error()))};
      }
      auto applied = apply_peer_update(room.doc, std::move(decoded).value());
      if (!applied.ok()) {
        return Err{task_error(Kind::kApply, crdt::update_error_message(applied.error()))};
      }
      continue;
    }
    if (auto* presence = std::get_if<crdt::AwarenessMessage>(&message)) {
      crdt::AwarenessUpdate owned = owned_presence(room, peer, presence->update, out.contested);
      if (!owned.clients.empty()) crdt::apply_awareness_update(room.awareness, owned);
      continue;
    }
    if (auto* auth = std::get_if<crdt::AuthMessage>(&message)) {
      if (auth->reason) return Err{task_error(Kind::kPermissionDenied, *auth->reason)};
      continue;
    }
    if (std::holds_alternative<crdt::AwarenessQuery>(message)) {
      query = true;
      continue;
    }
    const auto& custom = std::get<crdt::CustomMessage>(message);
    return Err{task_error(Kind::kUnsupported, fmt::format("message kind {}", custom.tag))};
  }

  std::optional<RoomMessage> step2;
  if (step1) {
    crdt::ReadResult<crdt::Bytes> missing = crdt::Bytes();
    {
      crdt::ReadTransaction txn = crdt::begin_read(room.doc);
      missing = crdt::encode_update_since(txn.store(), *step1);
    }
    if (!missing.ok()) {
      const std::string why = crdt::read_error_message(missing.error());
      sync_log()->error("sync: cannot encode the room's document: {}", why);
      return Err{task_error(Kind::kOther, why)};
    }
    step2 = shared_message(crdt::encode_sync_message(crdt::SyncStep2{std::move(missing).value()}));
  }
  std::optional<RoomMessage> presence;
  if (query) {
    auto all = crdt::awareness_update_all(room.awareness);
    if (!all.ok()) {
      return Err{task_error(Kind::kPresence, crdt::awareness_error_message(all.error()))};
    }
    presence = awareness_reply(std::move(all).value());
  }
  if (step2 && step2_first) out.replies.push_back(std::move(*step2));
  if (presence) out.replies.push_back(std::move(*presence));
  if (step2 && !step2_first) out.replies.push_back(std::move(*step2));
  return out;
}

asio::awaitable<PeerSession> serve_peer(std::shared_ptr<WsStream> ws, SharedSlot slot,
                                        rt::CancellationToken connection_token,
                                        PeerOptions options) {
  const auto ex = rt::base_executor(co_await asio::this_coro::executor);

  auto [socket_tx, socket_rx] = rt::make_queue<Outgoing>(kPeerQueueCapacity);
  auto session_token = connection_token.child();
  rt::spawn(ex, peer_writer(ws, std::move(socket_rx), session_token, options.writer_grace))
      .detach();

  auto last_seen = std::make_shared<std::atomic<std::int64_t>>(monotonic_ms());
  // Pongs, pings and close frames never reach the reader as messages: they count as signs of
  // life here. Set on the socket's strand, where the reader's operations call it.
  asio::post(ws->get_executor(), [ws, last_seen] {
    ws->control_callback([last_seen](websocket::frame_type, beast::string_view) {
      last_seen->store(monotonic_ms(), std::memory_order_relaxed);
    });
  });
  // The keep-alive holds the pinging side of the socket queue; the room's presence may ping
  // through it while it lives, without keeping the queue open itself.
  auto pinger = std::make_shared<const SocketSender>(socket_tx);
  rt::spawn(ex, peer_keepalive(session_token, last_seen, pinger, options)).detach();

  PeerSession session(session_token.child(), session_token);
  session.presence->id = next_peer_id.fetch_add(1, std::memory_order_relaxed);
  session.presence->ping = [weak = std::weak_ptr<const SocketSender>(pinger)] {
    if (auto tx = weak.lock()) (void)tx->try_send(Outgoing{});
  };
  session.presence->last_seen = [last_seen] { return last_seen->load(std::memory_order_relaxed); };
  session.presence->end = [token = session_token]() mutable { token.cancel(); };
  pinger.reset();

  std::shared_ptr<RoomBroadcast> broadcast;
  {
    auto fields = co_await slot->lock();
    broadcast = fields->broadcast;
  }

  // Subscribed before the opening is read: a change made meanwhile reaches the peer twice at
  // worst, never not at all.
  RoomReceiver receiver = broadcast->sender.subscribe();
  auto [sync_tx, sync_rx] = rt::make_queue<RoomMessage>(kPeerQueueCapacity);
  auto opening = co_await opening_messages(broadcast->awareness);
  for (auto& message : opening) {
    (void)sync_tx.try_send(std::move(message));  // a new queue: both fit
  }

  session.relay = rt::spawn(ex, peer_relay(std::move(sync_rx), std::move(socket_tx)));
  session.forwarder =
      rt::spawn(ex, peer_forwarder(std::move(receiver), sync_tx, broadcast->awareness));
  session.reader = rt::spawn(ex, peer_reader(std::move(ws), broadcast->awareness, session.presence,
                                             std::move(sync_tx), std::move(last_seen), options));

  co_return session;
}

asio::awaitable<PeerOutcome> join_peer_task(rt::JoinHandle<PeerOutcome> handle) {
  auto joined = co_await handle.join();
  if (joined.ok()) co_return std::move(joined).value();
  if (joined.error().is_cancelled()) co_return Unit{};
  co_return Err{task_error(PeerTaskError::Kind::kOther, joined.error().message)};
}

asio::awaitable<void> challenge_presence_owner(std::shared_ptr<PresencePeer> owner,
                                               std::shared_ptr<AwarenessLock> awareness,
                                               std::chrono::steady_clock::duration limit) {
  if (owner->challenged.exchange(true)) co_return;
  const std::int64_t asked = monotonic_ms();
  if (owner->ping) owner->ping();
  co_await rt::sleep_for(limit);
  owner->challenged.store(false);
  if (owner->last_seen && owner->last_seen() >= asked) {
    // Alive: it keeps its ids, and the claims on them lapse.
    auto room = co_await awareness->write();
    std::erase_if(room->presence_claims,
                  [&owner](const auto& claim) { return claim.second.owner == owner->id; });
    co_return;
  }
  ws_log()->info(
      "WS peer gave no sign of life within {}ms after another connection named its presence; "
      "dropping half-open connection",
      std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  if (owner->end) owner->end();
}

namespace {

// The departed owner's `client` goes to the connection that claimed it, with the presence it
// sent, its clock raised past the removal's so the room takes it.
void hand_over(RoomAwareness& room, crdt::ClientID client, std::uint64_t departed) {
  auto claim_it = room.presence_claims.find(client);
  if (claim_it == room.presence_claims.end()) return;
  const PresenceClaim claim = std::move(claim_it->second);
  room.presence_claims.erase(claim_it);
  if (claim.owner != departed) return;
  auto peer_it = room.presence_peers.find(claim.claimant);
  auto claimant = peer_it == room.presence_peers.end() ? nullptr : peer_it->second.lock();
  if (!claimant) return;
  crdt::AwarenessUpdate update;
  {
    std::lock_guard lock(claimant->mu);
    if (claimant->gone) return;
    room.presence_owners[client] = claimant->id;
    claimant->ids.insert(client);
  }
  crdt::AwarenessUpdateEntry entry = claim.entry;
  if (auto now = room.awareness.presence(client); now && entry.clock <= now->clock) {
    entry.clock = now->clock + 1;
  }
  update.clients.emplace(client, std::move(entry));
  crdt::apply_awareness_update(room.awareness, update);
}

}  // namespace

asio::awaitable<void> remove_peer_presence(SharedSlot slot, std::shared_ptr<PresencePeer> peer) {
  std::shared_ptr<AwarenessLock> awareness;
  {
    auto fields = co_await slot->lock();
    awareness = fields->awareness;
  }
  auto room = co_await awareness->write();
  std::vector<crdt::ClientID> clients;
  {
    std::lock_guard lock(peer->mu);
    peer->gone = true;
    clients.assign(peer->ids.begin(), peer->ids.end());
  }
  room->presence_peers.erase(peer->id);
  std::erase_if(room->presence_claims,
                [&peer](const auto& claim) { return claim.second.claimant == peer->id; });
  for (crdt::ClientID client : clients) {
    auto it = room->presence_owners.find(client);
    if (it == room->presence_owners.end() || it->second != peer->id) continue;
    room->presence_owners.erase(it);
    crdt::remove_awareness_state(room->awareness, client);
    hand_over(*room, client, peer->id);
  }
}

}  // namespace pavlet
