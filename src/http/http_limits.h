// The fixed sizes and times of the host's HTTP server, in one place. `ServeOptions` starts from
// these; tests shrink them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pavlet {

// A request header (request line and every field) larger than this is answered 431.
inline constexpr std::size_t kMaxRequestHeaderBytes = 16 * 1024;
// Body limit of the routes that keep the server's default: the plain JSON routes.
inline constexpr std::uint64_t kDefaultBodyLimit = 1024 * 1024;
// Body limit of the three multipart routes: one media file of 100 MiB plus its framing.
inline constexpr std::uint64_t kUploadBodyLimit = 101ull * 1024 * 1024;

// Multipart bodies: one part's header block, how many parts, and the reader's own buffer.
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxMultipartParts = 32;
inline constexpr std::size_t kMultipartBufferBytes = 64 * 1024;

// Connections served at once; further ones wait in the listen backlog until one ends.
inline constexpr std::size_t kMaxConnections = 512;
// Connections of one peer address that wait for a request header at once (a browser keeps six
// at most, idle between requests); a newer one evicts the one that has waited longest. Peers
// that send their headers a byte at a time then hold an eighth of the connections per address,
// and a browser elsewhere is served at once.
inline constexpr std::size_t kMaxHeaderWaitsPerAddress = 64;
// An evicted connection is closed this long after its eviction: closed at once, a peer that
// connects again whenever it is dropped would be back at once, and the server would spend its
// time accepting and closing its connections.
inline constexpr std::chrono::milliseconds kEvictedHold{1'000};

// From the end of one response until the next request header is complete (idle keep-alive
// connections and slow headers alike).
inline constexpr std::chrono::milliseconds kHeaderTimeout{30'000};
// A body read or a response write that makes no progress for this long ends the connection.
inline constexpr std::chrono::milliseconds kIoTimeout{60'000};
// At a stop, requests in progress get this long to finish before their connections are cut.
// The host's whole stop has 8 s, and the rooms still have to be persisted after this.
inline constexpr std::chrono::milliseconds kStopGrace{3'000};
// After an early answer to a request whose body was not read, the rest of the body is read and
// dropped for at most this long before the socket closes, so the client sees the answer and
// not a reset.
inline constexpr std::chrono::milliseconds kLingerTime{2'000};
// A body left unread by its handler is read and dropped to keep the connection when at most
// this much of it remains; a longer one closes the connection after the answer.
inline constexpr std::uint64_t kMaxDrainBytes = 64 * 1024;

// Static files: answered from one read up to this size, streamed above it.
inline constexpr std::size_t kStaticChunkBytes = 65'536;
// The connection's read buffer: a request header, or body bytes on their way to a handler.
inline constexpr std::size_t kReadBufferBytes = 64 * 1024;

}  // namespace pavlet
