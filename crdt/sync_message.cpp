/*
 * Translates between sync messages and their wire bytes. Writing visits the variant and appends
 * tags and payload to the caller's buffer. Reading takes the kind first, then lets that kind
 * decide what follows; nested state vectors and presence updates are parsed through a cursor of
 * their own. The frame reader calls the single-message reader repeatedly and turns a shortfall
 * into a normal end, which the whole-frame decoder collects along with the messages.
 */
#include "crdt/sync_message.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "crdt/state_vector_codec.h"

namespace crdt {
namespace {

// The smallest presence entry on the wire: client, clock and text length of one byte each.
constexpr size_t kMinAwarenessEntryBytes = 3;
// Room for a kind, a sub-kind and a var uint length in front of a payload.
constexpr size_t kMessageHeaderBytes = 12;

// Kinds, sub-kinds and flags are var uints on the wire but only ever one byte's worth; a larger
// value is as broken as a var uint that never ends.
ReadResult<uint8_t> read_tag(ByteCursor& cur) {
  PAVLET_TRY_ASSIGN(uint64_t value, read_var_u64(cur));
  if (value > 0xFF) return Err{ReadError::invalid_var_int()};
  return static_cast<uint8_t>(value);
}

// Visitor with one overload per message alternative; a new alternative in the variant won't
// compile until it has an overload here.
struct MessageWriter {
  Bytes& out;

  void operator()(const SyncStep1& m) const {
    // The length goes in front of the vector, so the vector is encoded into its own buffer first
    // to learn its size.
    Bytes vector;
    write_state_vector(vector, m.state_vector);
    put_var_uint(out, kMessageSync);
    put_var_uint(out, kSyncStep1);
    put_bytes(out, vector);
  }
  void operator()(const SyncStep2& m) const {
    put_var_uint(out, kMessageSync);
    put_var_uint(out, kSyncStep2);
    put_bytes(out, m.update);
  }
  void operator()(const SyncUpdate& m) const {
    put_var_uint(out, kMessageSync);
    put_var_uint(out, kSyncUpdate);
    put_bytes(out, m.update);
  }
  void operator()(const AwarenessMessage& m) const {
    Bytes update;
    write_awareness_update(update, m.update);
    put_var_uint(out, kMessageAwareness);
    put_bytes(out, update);
  }
  void operator()(const AuthMessage& m) const {
    put_var_uint(out, kMessageAuth);
    // Presence decides, not content: an empty reason is still written as a denial, with a
    // zero-length text.
    if (m.reason) {
      put_var_uint(out, kAuthPermissionDenied);
      put_text(out, *m.reason);
    } else {
      put_var_uint(out, kAuthPermitted);
    }
  }
  void operator()(const AwarenessQuery&) const { put_var_uint(out, kMessageAwarenessQuery); }
  void operator()(const CustomMessage& m) const {
    assert(m.tag > kMessageAwarenessQuery);
    put_var_uint(out, m.tag);
    put_bytes(out, m.payload);
  }
};

// Only a hint for reserving: kinds whose payload is not yet encoded answer 0 and the buffer grows
// as needed. A step 2 with a 100-byte update reserves 112.
size_t payload_size_hint(const SyncMessage& message) {
  if (auto* step2 = std::get_if<SyncStep2>(&message)) return step2->update.size();
  if (auto* update = std::get_if<SyncUpdate>(&message)) return update->update.size();
  if (auto* custom = std::get_if<CustomMessage>(&message)) return custom->payload.size();
  return 0;
}

ReadResult<SyncMessage> read_sync(ByteCursor& cur) {
  PAVLET_TRY_ASSIGN(uint8_t sub_kind, read_tag(cur));
  switch (sub_kind) {
    case kSyncStep1: {
      PAVLET_TRY_ASSIGN(ByteView payload, take_bytes(cur));
      // A cursor over the payload alone keeps an overstated entry count from reading into the next
      // message; it ends in EndOfBuffer instead.
      ByteCursor inner(payload);
      PAVLET_TRY_ASSIGN(StateVector vector, read_state_vector(inner));
      return SyncMessage(SyncStep1{std::move(vector)});
    }
    case kSyncStep2: {
      PAVLET_TRY_ASSIGN(ByteView payload, take_bytes(cur));
      // The payload is copied, so the message does not depend on the frame's buffer staying alive.
      return SyncMessage(SyncStep2{Bytes(payload.begin(), payload.end())});
    }
    case kSyncUpdate: {
      PAVLET_TRY_ASSIGN(ByteView payload, take_bytes(cur));
      return SyncMessage(SyncUpdate{Bytes(payload.begin(), payload.end())});
    }
    default:
      return Err{ReadError::unexpected_value()};
  }
}

}  // namespace

void write_awareness_update(Bytes& out, const AwarenessUpdate& update) {
  put_var_uint(out, update.clients.size());
  for (const auto& [client, entry] : update.clients) {
    put_var_uint(out, client & kClientIdMask);
    put_var_uint(out, entry.clock);
    put_text(out, entry.state);
  }
}

ReadResult<AwarenessUpdate> read_awareness_update(ByteCursor& cur) {
  PAVLET_TRY_ASSIGN(uint64_t count, read_var_u64(cur));
  AwarenessUpdate update;
  // The count is the sender's claim; only the bytes present can back it.
  update.clients.reserve(
      static_cast<size_t>(std::min<uint64_t>(count, cur.remaining() / kMinAwarenessEntryBytes)));
  // The loop still follows the claimed count: a claim of 1000 with 30 bytes left reserves room for
  // 10 entries, then fails once the bytes run out, and the entries already read are dropped.
  for (uint64_t i = 0; i < count; ++i) {
    PAVLET_TRY_ASSIGN(uint64_t client, read_var_u64(cur));
    PAVLET_TRY_ASSIGN(uint32_t clock, read_var_u32(cur));
    PAVLET_TRY_ASSIGN(std::string_view state, take_text(cur));
    update.clients[client & kClientIdMask] = AwarenessUpdateEntry{clock, std::string(state)};
  }
  return update;
}

void write_sync_message(Bytes& out, const SyncMessage& message) {
  std::visit(MessageWriter{out}, message);
}

Bytes encode_sync_message(const SyncMessage& message) {
  Bytes out;
  out.reserve(payload_size_hint(message) + kMessageHeaderBytes);
  write_sync_message(out, message);
  return out;
}

ReadResult<SyncMessage> read_sync_message(ByteCursor& cur) {
  PAVLET_TRY_ASSIGN(uint8_t kind, read_tag(cur));
  switch (kind) {
    case kMessageSync:
      return read_sync(cur);
    case kMessageAwareness: {
      PAVLET_TRY_ASSIGN(ByteView payload, take_bytes(cur));
      ByteCursor inner(payload);
      PAVLET_TRY_ASSIGN(AwarenessUpdate update, read_awareness_update(inner));
      return SyncMessage(AwarenessMessage{std::move(update)});
    }
    case kMessageAuth: {
      PAVLET_TRY_ASSIGN(uint8_t flag, read_tag(cur));
      // Every flag other than 0 reads as a grant, not just 1, and no reason is expected after it.
      if (flag != kAuthPermissionDenied) return SyncMessage(AuthMessage{});
      PAVLET_TRY_ASSIGN(std::string_view reason, take_text(cur));
      return SyncMessage(AuthMessage{std::string(reason)});
    }
    case kMessageAwarenessQuery:
      return SyncMessage(AwarenessQuery{});
    default: {
      // Kinds 0 to 3 are handled above, so the tag kept here is always 4 or more and writes back
      // as the same kind.
      PAVLET_TRY_ASSIGN(ByteView payload, take_bytes(cur));
      return SyncMessage(CustomMessage{kind, Bytes(payload.begin(), payload.end())});
    }
  }
}

ReadResult<std::optional<SyncMessage>> SyncFrameReader::next() {
  using Next = std::optional<SyncMessage>;
  // The done flag matters after a failure, when bytes may remain but the cursor stands somewhere
  // inside a broken message. An empty frame, or one ending exactly between messages, finishes here
  // without counting as cut short.
  if (done_ || cur_.at_end()) {
    done_ = true;
    return Next();
  }
  auto message = read_sync_message(cur_);
  if (message.ok()) {
    ReadResult<Next> out{Next()};
    out->emplace(std::move(message).value());
    return out;
  }
  // Set for both kinds of failure, since there is no marker from which reading could pick up the
  // next message.
  done_ = true;
  if (message.error().kind == ReadError::Kind::EndOfBuffer) {
    cut_short_ = true;
    return Next();
  }
  return Err{std::move(message).error()};
}

ReadResult<SyncFrame> decode_sync_messages(ByteView frame) {
  SyncFrameReader reader(frame);
  SyncFrame decoded;
  for (;;) {
    // For the bytes 3 2 1 1 this yields an awareness query and a granting auth message; the last 1
    // starts an awareness message with no length, so the loop ends with two messages and the frame
    // marked cut short.
    PAVLET_TRY_ASSIGN(std::optional<SyncMessage> message, reader.next());
    if (!message) break;
    decoded.messages.push_back(std::move(*message));
  }
  // Read only after the loop, because the flag is settled by the call that reports the end.
  decoded.cut_short = reader.cut_short();
  return decoded;
}

}  // namespace crdt
