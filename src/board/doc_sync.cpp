#include "src/board/doc_sync.h"

#include <sys/mman.h>

#include <algorithm>
#include <memory>
#include <new>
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

// One message for the socket as both of a peer's queues carry it.
struct Outgoing {
  enum class Kind {
    kPing,           // an empty ping
    kMessage,        // `binary`, counted among the peer's queued bytes until the writer takes it
    kStep2,          // the peer's sync step 2, read from the document when it is written
    kWholeDocument,  // the whole document as an update (the peer lagged), read likewise
  };
  Kind kind = Kind::kPing;
  RoomMessage binary;
};
using SocketSender = rt::QueueSender<Outgoing>;
using SocketReceiver = rt::QueueReceiver<Outgoing>;
using SyncSender = rt::QueueSender<Outgoing>;
using SyncReceiver = rt::QueueReceiver<Outgoing>;

RoomMessage shared_message(crdt::Bytes bytes) {
  return std::make_shared<const crdt::Bytes>(std::move(bytes));
}

PeerTaskError task_error(PeerTaskError::Kind kind, std::string detail) {
  return PeerTaskError{kind, std::move(detail)};
}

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

// What a peer has been sent and its writer has not taken yet. Messages count by their bytes: a
// peer that lets more than the limit pile up is not reading, and its session is ended. The two
// answers that carry what the peer lacks of the document wait as requests, at most one of each
// kind, and are read from the document when the writer gets to them: a peer asking again before
// the last answer was written gets one answer, however often it asked.
class PeerOutbox {
 public:
  PeerOutbox(std::shared_ptr<AwarenessLock> awareness, std::size_t limit,
             rt::CancellationToken session)
      : awareness_(std::move(awareness)), limit_(limit), session_(std::move(session)) {}

  // Counts a message of `bytes` as queued; a message with nothing before it always goes. False
  // when it would take the queued bytes past the limit: the session is then ended (logged).
  bool admit(std::size_t bytes) {
    const std::size_t before = queued_.fetch_add(bytes, std::memory_order_relaxed);
    if (before == 0 || before + bytes <= limit_) return true;
    queued_.fetch_sub(bytes, std::memory_order_relaxed);
    if (!dropped_.exchange(true)) {
      ws_log()->info("WS peer left {} bytes unread; dropping lagging connection", before);
      session_.cancel();
    }
    return false;
  }
  // The writer took a counted message of `bytes`.
  void taken(std::size_t bytes) { queued_.fetch_sub(bytes, std::memory_order_relaxed); }

  // A sync step 2 against `vector` is wanted: true when the writer is to be told, false when a
  // request it has not taken yet now answers `vector` instead.
  bool want_step2(crdt::StateVector vector) {
    std::lock_guard lock(mu_);
    const bool told = step2_.has_value();
    step2_ = std::move(vector);
    return !told;
  }
  // The whole document is wanted: true when the writer is to be told.
  bool want_whole() {
    std::lock_guard lock(mu_);
    return !std::exchange(whole_, true);
  }

  // The message a request stands for, read from the document now. None when there is nothing to
  // send, or when the document cannot be encoded (logged; the session is ended then).
  asio::awaitable<std::optional<RoomMessage>> answer(Outgoing::Kind kind) {
    if (kind == Outgoing::Kind::kWholeDocument) {
      {
        std::lock_guard lock(mu_);
        if (!std::exchange(whole_, false)) co_return std::nullopt;
      }
      auto whole = co_await whole_document_message(awareness_);
      if (!whole) session_.cancel();
      co_return whole;
    }
    std::optional<crdt::StateVector> vector;
    {
      std::lock_guard lock(mu_);
      vector = std::exchange(step2_, std::nullopt);
    }
    if (!vector) co_return std::nullopt;
    auto room = co_await awareness_->read();
    auto reply = step2_reply(*room, *vector);
    if (!reply.ok()) {
      session_.cancel();
      co_return std::nullopt;
    }
    co_return std::move(reply).value();
  }

 private:
  const std::shared_ptr<AwarenessLock> awareness_;
  const std::size_t limit_;
  rt::CancellationToken session_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<bool> dropped_{false};
  std::mutex mu_;
  std::optional<crdt::StateVector> step2_;  // guarded by mu_
  bool whole_ = false;                      // guarded by mu_
};

PeerTaskError lagging() {
  return task_error(PeerTaskError::Kind::kLagging, "the peer does not read what it is sent");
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

// Writes one binary message, or an empty ping when `binary` is null.
asio::awaitable<beast::error_code> write_one(std::shared_ptr<WsStream> ws, RoomMessage binary) {
  WsStream* stream = ws.get();
  if (binary) {
    const std::uint8_t* data = binary->data();
    const std::size_t size = binary->size();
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
                                  std::shared_ptr<PeerOutbox> outbox, rt::CancellationToken session,
                                  std::chrono::steady_clock::duration grace) {
  const auto ex = rt::base_executor(co_await asio::this_coro::executor);
  auto closer = rt::spawn(ex, close_after_session(ws, session, grace));
  while (auto message = co_await rx.recv()) {
    RoomMessage binary;
    switch (message->kind) {
      case Outgoing::Kind::kPing:
        break;
      case Outgoing::Kind::kMessage:
        outbox->taken(message->binary->size());
        binary = std::move(message->binary);
        break;
      case Outgoing::Kind::kStep2:
      case Outgoing::Kind::kWholeDocument: {
        auto answer = co_await outbox->answer(message->kind);
        if (!answer) continue;
        binary = std::move(*answer);
        break;
      }
    }
    if (co_await write_one(ws, std::move(binary))) break;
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
    Outgoing outgoing = std::move(*message);
    if (!co_await socket_tx.send(std::move(outgoing))) {
      co_return Err{task_error(PeerTaskError::Kind::kOther, "the socket queue is closed")};
    }
  }
  co_return Unit{};
}

// ---- forwarder ----

asio::awaitable<PeerOutcome> peer_forwarder(RoomReceiver broadcast, SyncSender sync_tx,
                                            std::shared_ptr<PeerOutbox> outbox) {
  for (;;) {
    auto event = co_await broadcast.recv();
    if (auto* message = std::get_if<0>(&event)) {
      if (!outbox->admit((*message)->size())) co_return Err{lagging()};
      Outgoing outgoing{Outgoing::Kind::kMessage, std::move(*message)};
      if (!co_await sync_tx.send(std::move(outgoing))) co_return Unit{};
      continue;
    }
    if (auto* lag = std::get_if<rt::Lagged>(&event)) {
      sync_log()->error("sync: peer lagged {} broadcast updates; sending it the whole document",
                        lag->missed);
      if (!outbox->want_whole()) continue;  // the one asked for before is not written yet
      Outgoing outgoing{Outgoing::Kind::kWholeDocument, nullptr};
      if (!co_await sync_tx.send(std::move(outgoing))) co_return Unit{};
      continue;
    }
    co_return Unit{};  // the room's channel closed
  }
}

// ---- reader ----

// Keeps of a presence update the clients this peer owns, claiming those nobody owns yet. An id
// another connection owns is recorded as this peer's claim, and its owner is to be checked. An
// update that names more ids than the peer may own, counting those it owns already, is refused
// whole: each id costs the room a record and every newcomer's opening an entry.
Result<crdt::AwarenessUpdate, PeerTaskError> owned_presence(
    RoomAwareness& room, const std::shared_ptr<PresencePeer>& peer,
    const crdt::AwarenessUpdate& update, std::vector<std::shared_ptr<PresencePeer>>& contested) {
  crdt::AwarenessUpdate owned;
  std::lock_guard lock(peer->mu);
  if (peer->gone) return owned;
  std::size_t named = peer->ids.size();
  for (const auto& entry : update.clients) {
    if (!peer->ids.contains(entry.first)) ++named;
  }
  if (named > kMaxPresenceIdsPerPeer) {
    return Err{task_error(
        PeerTaskError::Kind::kPresence,
        fmt::format("more than {} presence client ids on one connection", kMaxPresenceIdsPerPeer))};
  }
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

// Memory for a peer's read buffer: a large block is mapped from the system and given back to it
// when freed. The C allocator would keep freed blocks of up to tens of MiB for later, and a peer
// that sent one large message would still cost the host that memory long after.
template <typename T>
struct ReadBufferAllocator {
  using value_type = T;
  ReadBufferAllocator() = default;
  template <typename U>
  ReadBufferAllocator(const ReadBufferAllocator<U>&) {}  // NOLINT: converts as allocators do

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kWsReadBufferKeptBytes) return std::allocator<T>().allocate(n);
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < kWsReadBufferKeptBytes) {
      std::allocator<T>().deallocate(p, n);
      return;
    }
    ::munmap(p, bytes);
  }
  friend bool operator==(const ReadBufferAllocator&, const ReadBufferAllocator&) { return true; }
  friend bool operator!=(const ReadBufferAllocator&, const ReadBufferAllocator&) { return false; }
};
using ReadBuffer = beast::basic_flat_buffer<ReadBufferAllocator<char>>;

// Reads one message from the socket; `binary` tells, read on the socket's strand, whether it
// was a binary one.
asio::awaitable<std::tuple<beast::error_code, bool>> read_message(WsStream& ws,
                                                                  ReadBuffer& buffer) {
  bool binary = false;
  WsStream* stream = &ws;
  ReadBuffer* into = &buffer;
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
                                         std::shared_ptr<PresencePeer> peer,
                                         std::shared_ptr<PeerOutbox> outbox, SyncSender sync_tx,
                                         LastSeen last_seen, PeerOptions options) {
  const auto ex = rt::base_executor(co_await asio::this_coro::executor);
  ReadBuffer buffer;
  for (;;) {
    buffer.clear();
    // The buffer grew to the largest message so far: a rare large one is not kept for the
    // connection's life.
    if (buffer.capacity() > kWsReadBufferKeptBytes) buffer.shrink_to_fit();
    if (options.before_read) options.before_read(buffer.capacity());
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
    // The sync step 2 is read from the document when the writer gets to it; while one waits
    // unwritten, it answers this frame's step 1 as well.
    std::optional<Outgoing> step2;
    if (outcome->step1 && outbox->want_step2(std::move(*outcome->step1))) {
      step2 = Outgoing{Outgoing::Kind::kStep2, nullptr};
    }
    std::optional<Outgoing> presence;
    if (outcome->presence) {
      if (!outbox->admit((*outcome->presence)->size())) co_return Err{lagging()};
      presence = Outgoing{Outgoing::Kind::kMessage, std::move(*outcome->presence)};
    }
    std::optional<Outgoing>* replies[] = {&presence, &step2};
    if (outcome->step2_first) std::swap(replies[0], replies[1]);
    for (std::optional<Outgoing>* reply : replies) {
      if (*reply && !co_await sync_tx.send(std::move(**reply))) co_return Unit{};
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
      auto owned = owned_presence(room, peer, presence->update, out.contested);
      if (!owned.ok()) return Err{std::move(owned).error()};
      if (!owned->clients.empty()) crdt::apply_awareness_update(room.awareness, *owned);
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

  out.step1 = std::move(step1);
  out.step2_first = step2_first;
  if (query) {
    auto all = crdt::awareness_update_all(room.awareness);
    if (!all.ok()) {
      return Err{task_error(Kind::kPresence, crdt::awareness_error_message(all.error()))};
    }
    out.presence = awareness_reply(std::move(all).value());
  }
  return out;
}

Result<RoomMessage, PeerTaskError> step2_reply(const RoomAwareness& room,
                                               const crdt::StateVector& vector) {
  crdt::ReadResult<crdt::Bytes> missing = crdt::Bytes();
  {
    crdt::ReadTransaction txn = crdt::begin_read(room.doc);
    missing = crdt::encode_update_since(txn.store(), vector);
  }
  if (!missing.ok()) {
    const std::string why = crdt::read_error_message(missing.error());
    sync_log()->error("sync: cannot encode the room's document: {}", why);
    return Err{task_error(PeerTaskError::Kind::kOther, why)};
  }
  return shared_message(crdt::encode_sync_message(crdt::SyncStep2{std::move(missing).value()}));
}

asio::awaitable<PeerSession> serve_peer(std::shared_ptr<WsStream> ws, SharedSlot slot,
                                        rt::CancellationToken connection_token,
                                        PeerOptions options) {
  const auto ex = rt::base_executor(co_await asio::this_coro::executor);

  std::shared_ptr<RoomBroadcast> broadcast;
  {
    auto fields = co_await slot->lock();
    broadcast = fields->broadcast;
  }

  auto [socket_tx, socket_rx] = rt::make_queue<Outgoing>(kPeerQueueCapacity);
  auto session_token = connection_token.child();
  auto outbox =
      std::make_shared<PeerOutbox>(broadcast->awareness, options.queued_bytes_limit, session_token);
  rt::spawn(ex, peer_writer(ws, std::move(socket_rx), outbox, session_token, options.writer_grace))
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

  // Subscribed before the opening is read: a change made meanwhile reaches the peer twice at
  // worst, never not at all.
  RoomReceiver receiver = broadcast->sender.subscribe();
  auto [sync_tx, sync_rx] = rt::make_queue<Outgoing>(kPeerQueueCapacity);
  auto opening = co_await opening_messages(broadcast->awareness);
  for (auto& message : opening) {
    // A new queue: both fit, and the first always counts in.
    if (!outbox->admit(message->size())) break;
    (void)sync_tx.try_send(Outgoing{Outgoing::Kind::kMessage, std::move(message)});
  }

  session.relay = rt::spawn(ex, peer_relay(std::move(sync_rx), std::move(socket_tx)));
  session.forwarder = rt::spawn(ex, peer_forwarder(std::move(receiver), sync_tx, outbox));
  session.reader =
      rt::spawn(ex, peer_reader(std::move(ws), broadcast->awareness, session.presence, outbox,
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
// sent, its clock raised past the removal's so the room takes it: its entry, or none when nobody
// claimed it.
std::optional<crdt::AwarenessUpdateEntry> hand_over(RoomAwareness& room, crdt::ClientID client,
                                                    std::uint64_t departed) {
  auto claim_it = room.presence_claims.find(client);
  if (claim_it == room.presence_claims.end()) return std::nullopt;
  const PresenceClaim claim = std::move(claim_it->second);
  room.presence_claims.erase(claim_it);
  if (claim.owner != departed) return std::nullopt;
  auto peer_it = room.presence_peers.find(claim.claimant);
  auto claimant = peer_it == room.presence_peers.end() ? nullptr : peer_it->second.lock();
  if (!claimant) return std::nullopt;
  {
    std::lock_guard lock(claimant->mu);
    if (claimant->gone) return std::nullopt;
    room.presence_owners[client] = claimant->id;
    claimant->ids.insert(client);
  }
  crdt::AwarenessUpdateEntry entry = claim.entry;
  if (auto now = room.awareness.presence(client); now && entry.clock <= now->clock) {
    entry.clock = now->clock + 1;
  }
  return entry;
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
  std::vector<crdt::ClientID> removed;
  for (crdt::ClientID client : clients) {
    auto it = room->presence_owners.find(client);
    if (it == room->presence_owners.end() || it->second != peer->id) continue;
    room->presence_owners.erase(it);
    removed.push_back(client);
  }
  // One message for the room, however many ids the peer held: one per id would flood the
  // room's channel, and its watchers would lose some of them.
  crdt::remove_awareness_states(room->awareness, removed);
  crdt::AwarenessUpdate handed;
  for (crdt::ClientID client : removed) {
    if (auto entry = hand_over(*room, client, peer->id)) handed.clients.emplace(client, *entry);
  }
  if (!handed.clients.empty()) crdt::apply_awareness_update(room->awareness, handed);
}

}  // namespace pavlet
