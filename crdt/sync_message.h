// The messages of the synchronisation protocol and their bytes, and the binary form of a
// presence update.
//
//   sync step 1      0 0 <len> state vector        (what I have)
//   sync step 2      0 1 <len> v1 update           (what you lack)
//   update           0 2 <len> v1 update
//   awareness        1 <len> presence update
//   auth             2 1 | 2 0 <len> reason        (0: permission denied)
//   awareness query  3
//   custom           <tag 4..255> <len> bytes
//
// Lengths and counts are var uints. Several messages may follow one another in one WebSocket
// frame; SyncFrameReader takes them in turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crdt/awareness.h"
#include "crdt/encoding.h"
#include "crdt/ranges.h"

namespace crdt {

// Message kinds and sync sub-kinds on the wire.
inline constexpr uint8_t kMessageSync = 0;
inline constexpr uint8_t kMessageAwareness = 1;
inline constexpr uint8_t kMessageAuth = 2;
inline constexpr uint8_t kMessageAwarenessQuery = 3;
inline constexpr uint8_t kSyncStep1 = 0;
inline constexpr uint8_t kSyncStep2 = 1;
inline constexpr uint8_t kSyncUpdate = 2;
inline constexpr uint8_t kAuthPermissionDenied = 0;
inline constexpr uint8_t kAuthPermitted = 1;

struct SyncStep1 {
  StateVector state_vector;
  friend bool operator==(const SyncStep1&, const SyncStep1&) = default;
};

struct SyncStep2 {
  Bytes update;  // a v1 update, not decoded here
  friend bool operator==(const SyncStep2&, const SyncStep2&) = default;
};

struct SyncUpdate {
  Bytes update;  // a v1 update, not decoded here
  friend bool operator==(const SyncUpdate&, const SyncUpdate&) = default;
};

struct AwarenessMessage {
  AwarenessUpdate update;
  friend bool operator==(const AwarenessMessage&, const AwarenessMessage&) = default;
};

struct AuthMessage {
  // A reason means permission denied; without one the message grants (and says nothing).
  std::optional<std::string> reason;
  friend bool operator==(const AuthMessage&, const AuthMessage&) = default;
};

struct AwarenessQuery {
  friend bool operator==(const AwarenessQuery&, const AwarenessQuery&) = default;
};

// Any kind the protocol does not define. The tag must be 4 or more: a smaller one would be read
// back as one of the kinds above.
struct CustomMessage {
  uint8_t tag = 4;
  Bytes payload;
  friend bool operator==(const CustomMessage&, const CustomMessage&) = default;
};

using SyncMessage = std::variant<SyncStep1, SyncStep2, SyncUpdate, AwarenessMessage, AuthMessage,
                                 AwarenessQuery, CustomMessage>;

// ---- Presence updates ----

// Var uint count, then per client: var uint client (low 53 bits), var uint clock, state text.
void write_awareness_update(Bytes& out, const AwarenessUpdate& update);
// Clients are read as 64-bit and kept as their low 53 bits, clocks as 32-bit; state texts are
// taken as they stand. A client named twice keeps its later entry.
ReadResult<AwarenessUpdate> read_awareness_update(ByteCursor& cur);

// ---- Messages ----

// A new buffer holding the message alone. Never fails.
Bytes encode_sync_message(const SyncMessage& message);
// Appends the message, so several can share one frame.
void write_sync_message(Bytes& out, const SyncMessage& message);

// One message, strictly: every shortfall is an EndOfBuffer. A kind, sub-kind or auth flag above
// 255 is InvalidVarInt, a sync sub-kind 3..255 UnexpectedValue. Bytes left inside a
// length-prefixed state vector or presence update after its last entry are ignored.
ReadResult<SyncMessage> read_sync_message(ByteCursor& cur);

// The messages of one frame, in order, handled one at a time by the caller (so that what the
// first message did stays done when a later one is refused):
//
//   SyncFrameReader reader(frame);
//   for (;;) {
//     auto next = reader.next();
//     if (!next.ok()) { ...malformed frame: next.error()... }
//     if (!*next) break;  // done; reader.cut_short() says whether a tail was dropped
//     handle(**next);
//   }
//
// A frame may stop inside its last message: running out of bytes anywhere in a message (its
// kind, a length, a byte string, a state vector, a presence update) ends the frame normally and
// the partial message is dropped. Any other malformation is an error; after it, and after the
// end, next() keeps answering "done".
class SyncFrameReader {
 public:
  explicit SyncFrameReader(ByteView frame) : cur_(frame) {}

  ReadResult<std::optional<SyncMessage>> next();

  // Whether the frame ended inside a message.
  bool cut_short() const { return cut_short_; }
  // Where the next message starts (or where reading stopped).
  size_t position() const { return cur_.position(); }

 private:
  ByteCursor cur_;
  bool done_ = false;
  bool cut_short_ = false;
};

struct SyncFrame {
  std::vector<SyncMessage> messages;
  bool cut_short = false;
};

// Every message of a frame at once; an error drops the messages read before it.
ReadResult<SyncFrame> decode_sync_messages(ByteView frame);

}  // namespace crdt
