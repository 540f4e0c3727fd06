// The constants of the board-sync WebSocket server: its close codes, its peer queues, its
// keep-alive and the limits it puts on what a peer may send or hold.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pavlet {

// Sent when the path is not a room of the served office; the client stops reconnecting.
inline constexpr std::uint16_t kCloseOfficeClosed = 4401;
inline constexpr std::string_view kCloseOfficeClosedReason = "office-closed";
// Sent when the room exists by name but could not be opened; the client tries again.
inline constexpr std::uint16_t kCloseBoardOpenFailed = 4500;
inline constexpr std::string_view kCloseBoardOpenFailedReason = "board-open-failed";

// Messages each of a peer's two outgoing queues holds.
inline constexpr std::size_t kPeerQueueCapacity = 64;
// Bytes of messages a peer may have waiting to be written to it (the one being written and the
// answers that carry what it lacks of the document aside): a peer past it is not reading what
// it is sent, and is dropped as the keep-alive drops a silent one.
inline constexpr std::size_t kPeerQueuedBytesLimit = 8u * 1024 * 1024;
// A ping goes to every peer this often; a peer silent for longer than the limit is dropped.
inline constexpr std::chrono::seconds kKeepaliveInterval{30};
inline constexpr std::chrono::milliseconds kPeerSilenceLimit{75'000};

// The largest message a peer may send; a longer one ends its session.
inline constexpr std::size_t kWsMaxMessageBytes = 64u * 1024 * 1024;
// A peer's read buffer grows to its largest message; past this size its memory is given back
// once the message has been handled, so a rare large message is not held for the connection's
// life.
inline constexpr std::size_t kWsReadBufferKeptBytes = 1024u * 1024;
// The largest frame payload a peer may send; a frame announcing more ends its session before
// its payload is read.
inline constexpr std::size_t kWsMaxFrameBytes = 16u * 1024 * 1024;
// The most protocol messages one frame may hold (a browser sends one per frame); a frame with
// more ends its session.
inline constexpr std::size_t kMaxMessagesPerFrame = 100;
// Presence client ids one connection may own: a browser names one. A presence message that
// would take a connection past it ends its session.
inline constexpr std::size_t kMaxPresenceIdsPerPeer = 16;
// WebSocket connections one peer address may hold at once (a browser tab holds two); one more
// is closed as soon as it is accepted.
inline constexpr std::size_t kMaxWsConnectionsPerAddress = 256;
// A connection whose presence client id another connection names is pinged; without a sign of
// life within this time it is taken for a half-open socket and ended.
inline constexpr std::chrono::seconds kPresenceChallengeTimeout{2};
// Reading the upgrade request and answering it; a connection that takes longer is dropped.
inline constexpr std::chrono::seconds kWsHandshakeTimeout{10};
// A refused connection waits this long for the peer to answer its close frame.
inline constexpr std::chrono::seconds kWsCloseReplyTimeout{1};
// What a session's writer still sends after the session ended, it sends within this time: a
// peer that reads nothing must not keep its socket open for ever.
inline constexpr std::chrono::seconds kWsWriterGrace{5};
// The largest upgrade request header the server reads.
inline constexpr std::uint32_t kWsMaxRequestHeaderBytes = 16 * 1024;
// Pauses of the accept loop after accept errors (out of descriptors and the like): the first,
// doubled while errors repeat, up to the last.
inline constexpr std::chrono::milliseconds kAcceptBackoffFirst{10};
inline constexpr std::chrono::milliseconds kAcceptBackoffMax{1000};
// A requested path is cut to this many bytes in a log line.
inline constexpr std::size_t kLoggedPathMax = 200;

}  // namespace pavlet
