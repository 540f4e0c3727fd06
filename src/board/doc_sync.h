// One WebSocket peer of a room: `serve_peer` turns a connection whose handshake is done into a
// `PeerSession` of five tasks that speak the synchronisation protocol with that peer on behalf
// of the room.
//
//   writer     socket queue -> socket (ends when the queue ends, a write fails, or the
//              session has been over for the writer's grace time)
//   keep-alive pings the peer every interval; drops it after too long a silence
//   relay      sync queue -> socket queue
//   forwarder  room broadcast -> sync queue (a lagging peer gets the whole document)
//   reader     socket -> the room's document and presence; replies -> sync queue
//
// What waits in the two queues is counted in bytes: a peer that lets more than the limit pile
// up is not reading, and is dropped. The answers that carry what a peer lacks of the document
// (a sync step 2, the whole document after a lag) wait as requests, one of each kind at most:
// the writer reads the document when it gets to one, and a newer request of a kind that has not
// been written yet replaces the older one.
//
// The host is the passive side: it sends its state vector and the room's presence once, answers
// sync step 1 with what the peer lacks, applies every update and presence message, and relays
// every change of the room to every peer, the sender included.
//
// Presence belongs to the connection that first named a client id: a peer can change or remove
// only the presence of client ids it owns (the others are dropped from its messages), and when
// it leaves only its own are removed, in one presence message. A connection owns at most
// kMaxPresenceIdsPerPeer ids. A connection that names an id another connection owns
// (a browser back after its network dropped, while the host still holds its half-open old
// socket) makes the room ping that owner at once: an owner that gives no sign of life within
// the challenge time is ended, and its id goes to the newcomer with the presence it sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "crdt/apply_update.h"
#include "crdt/doc.h"
#include "crdt/ids.h"
#include "crdt/update.h"
#include "src/async/kit.h"
#include "src/base/result.h"
#include "src/board/room.h"
#include "src/board/room_registry.h"
#include "src/board/ws_format.h"
#include "src/board/ws_frame_limit.h"

namespace pavlet {

namespace asio = boost::asio;

// A board-sync WebSocket over an accepted TCP connection. The socket's executor is a strand of
// its own: while a session runs, every step of the reader's and the writer's operations on the
// stream runs on it (their completions are bound to it), so the stream is never touched from
// two threads at once.
// Its socket watches the frame headers a peer sends (ws_frame_limit.h).
using WsStream = boost::beast::websocket::stream<FrameLimitedSocket>;

// Ends the receiving side of the socket (on its strand): a read in progress ends, and with it
// the reader of the session.
void end_receiving(const std::shared_ptr<WsStream>& ws);

struct PeerOptions {
  std::chrono::steady_clock::duration keepalive_interval = kKeepaliveInterval;
  std::chrono::steady_clock::duration silence_limit = kPeerSilenceLimit;
  std::chrono::steady_clock::duration writer_grace = kWsWriterGrace;
  std::chrono::steady_clock::duration presence_challenge = kPresenceChallengeTimeout;
  std::size_t queued_bytes_limit = kPeerQueuedBytesLimit;
  // For tests: called on the socket's reader before each read, with the capacity its buffer
  // keeps from the messages before.
  std::function<void(std::size_t)> before_read;
};

// Why a reader, forwarder or relay ended. Nobody acts on the kind; it says why a session ended.
struct PeerTaskError {
  enum class Kind {
    kDecode,            // a malformed message or an update that does not decode
    kPresence,          // more presence ids than a connection may own, or the answer to a
                        // presence query could not be built
    kLagging,           // the peer left more than the limit of messages unread
    kPermissionDenied,  // the peer sent "permission denied"
    kUnsupported,       // a message kind of 4 to 255
    kApply,             // an update the document refused
    kOther,             // the socket failed, the socket queue closed, the task failed
  };
  Kind kind = Kind::kOther;
  std::string detail;
};
using PeerOutcome = Status<PeerTaskError>;

// What serve_peer gives the connection task. The forwarder, reader and relay do not watch the
// task token themselves (a wait per message would cost every broadcast): whoever holds the
// session watches it and destroys the session, which cancels the task token and aborts the three
// tasks it still holds. The writer and the keep-alive are detached.
struct PeerSession {
  PeerSession(rt::CancellationToken task_token, rt::CancellationToken session_token);
  PeerSession(PeerSession&&) = default;
  PeerSession& operator=(PeerSession&&) = delete;
  ~PeerSession();

  rt::DropGuard task_guard;
  rt::JoinHandle<PeerOutcome> forwarder;
  rt::JoinHandle<PeerOutcome> reader;
  rt::JoinHandle<PeerOutcome> relay;
  rt::CancellationToken session;
  // The peer as the room's presence knows it: its id and the client ids it owns.
  std::shared_ptr<PresencePeer> presence = std::make_shared<PresencePeer>();
};

// Starts the session of one peer of `slot`'s room (already counted as one of its connections).
// Its session token is a child of `connection_token`. The peer's first messages are sync step 1
// and, when the room has presence, one presence message; broadcasts come after them. Cannot
// fail; waits only for the slot's lock and the room's awareness lock (for reading).
asio::awaitable<PeerSession> serve_peer(std::shared_ptr<WsStream> ws, SharedSlot slot,
                                        rt::CancellationToken connection_token,
                                        PeerOptions options = {});

// What a peer task ended with: success also when it was aborted, kOther when it failed
// abnormally.
asio::awaitable<PeerOutcome> join_peer_task(rt::JoinHandle<PeerOutcome> handle);

// Applies a peer's update in one write transaction, committed also when the update is refused
// half-way (what was placed stays). The document takes no more subdocuments from peers than
// crdt::kMaxPeerSubdocuments.
Status<crdt::UpdateError> apply_peer_update(const crdt::Doc& doc, crdt::Update update);

// What one frame of a peer asks back, and whose presence it contests.
struct FrameOutcome {
  // The state vector of the frame's last sync step 1: the peer is to get a sync step 2 of what
  // the room holds beyond it (`step2_reply`), read once the frame has been applied.
  std::optional<crdt::StateVector> step1;
  // One presence message for all of the frame's presence queries.
  std::optional<RoomMessage> presence;
  // The sync step 2 goes before the presence message: its kind came first in the frame.
  bool step2_first = false;
  // The owners of client ids that the frame named and another connection owns.
  std::vector<std::shared_ptr<PresencePeer>> contested;
};

// Handles the messages of one frame of `peer` in order, under the room's awareness lock (held
// by the caller). A frame that stops inside a message ends there normally. A failure (a
// malformed message, more than kMaxMessagesPerFrame messages, a refused update, a presence
// message that would give the connection more than kMaxPresenceIdsPerPeer ids, ...) drops the
// replies, but what the frame changed before it stays.
Result<FrameOutcome, PeerTaskError> process_frame(RoomAwareness& room,
                                                  const std::shared_ptr<PresencePeer>& peer,
                                                  crdt::ByteView frame);

// The sync step 2 answering a sync step 1 of `vector`: what the room's document holds beyond
// it, read under the room's awareness lock (held by the caller). Fails (logged) only when the
// document cannot be encoded.
Result<RoomMessage, PeerTaskError> step2_reply(const RoomAwareness& room,
                                               const crdt::StateVector& vector);

// Checks that `owner`, whose presence another connection named, is alive: pings it and, when it
// gives no sign of life within `limit`, ends its session (its leaving hands the contested ids to
// their claimants). A live owner keeps its ids, and the claims on them lapse. One check per
// owner at a time.
asio::awaitable<void> challenge_presence_owner(std::shared_ptr<PresencePeer> owner,
                                               std::shared_ptr<AwarenessLock> awareness,
                                               std::chrono::steady_clock::duration limit);

// Marks the peer gone and removes, under the room's awareness lock, the presence of the client
// ids it owns, all in one presence message to the room; an id another connection has claimed
// goes to that connection with the presence it sent (the ids handed over in one more message),
// the others are free to be claimed again. The peer claims nothing any more.
asio::awaitable<void> remove_peer_presence(SharedSlot slot, std::shared_ptr<PresencePeer> peer);

}  // namespace pavlet
