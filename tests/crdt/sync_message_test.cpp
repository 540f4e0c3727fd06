/*
 * Pins the bytes of sync messages and state vectors and what their readers do with short or broken
 * input. Single messages are compared with literal bytes in both directions, through
 * encode_sync_message and read_alone. Frames are written by repeated write_sync_message calls and
 * drained by SyncFrameReader, and decode_sync_messages must agree with it. The same shortage gets
 * two answers: inside a frame it ends the reading with cut_short set, while read_sync_message on
 * its own returns an error.
 */
#include "crdt/sync_message.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crdt/state_vector_codec.h"

namespace crdt {
namespace {

Bytes concat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Multiplies by 7 and keeps the low byte, so byte 37 is 259 - 256 = 3. As 7 is odd, the values
// repeat only after 256 bytes, and a copy shifted by a byte or two does not compare equal.
Bytes counting_bytes(size_t n) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i)
    bytes[i] = static_cast<uint8_t>(i * 7);
  return bytes;
}

StateVector vector_of(std::initializer_list<std::pair<ClientID, Clock>> entries) {
  StateVector vector;
  for (const auto& [client, clock] : entries)
    vector.set(client, clock);
  return vector;
}

AwarenessUpdate presence_of(
    std::initializer_list<std::pair<ClientID, AwarenessUpdateEntry>> entries) {
  AwarenessUpdate update;
  for (const auto& [client, entry] : entries)
    update.clients[client] = entry;
  return update;
}

// Reads exactly one message that fills `bytes`.
ReadResult<SyncMessage> read_alone(const Bytes& bytes) {
  ByteCursor cur(bytes);
  PAVLET_TRY_ASSIGN(SyncMessage message, read_sync_message(cur));
  // Without this check a reader that stops too early would still pass, since the message it
  // returned could equal the expected one.
  if (!cur.at_end()) return Err{ReadError::custom("bytes left after the message")};
  return message;
}

TEST(SyncMessage, WireBytes) {
  struct Case {
    const char* name;
    SyncMessage message;
    Bytes bytes;
  };
  const Bytes update200 = counting_bytes(200);
  // Numbers are var uints, low seven bits first: 300 is 0xAC 0x02, as 44 + 2 * 128. In step 1 with
  // one writer, 0x04 counts the bytes after it: one entry, client 5, clock 300 in two bytes. Auth
  // without a reason is flag 1 and nothing more; a reason brings flag 0, a length and the text.
  const Case cases[] = {
      {"step 1 of an empty state vector", SyncStep1{}, {0x00, 0x00, 0x01, 0x00}},
      {"step 1 with one writer",
       SyncStep1{vector_of({{5, 300}})},
       {0x00, 0x00, 0x04, 0x01, 0x05, 0xAC, 0x02}},
      {"step 2", SyncStep2{{0x00, 0x00}}, {0x00, 0x01, 0x02, 0x00, 0x00}},
      {"update of 200 bytes", SyncUpdate{update200}, concat({0x00, 0x02, 0xC8, 0x01}, update200)},
      {"awareness of an empty update", AwarenessMessage{}, {0x01, 0x01, 0x00}},
      {"awareness with one client",
       AwarenessMessage{presence_of({{7, {2, "{}"}}})},
       {0x01, 0x06, 0x01, 0x07, 0x02, 0x02, '{', '}'}},
      {"awareness removing a client",
       AwarenessMessage{presence_of({{300, {9, "null"}}})},
       {0x01, 0x09, 0x01, 0xAC, 0x02, 0x09, 0x04, 'n', 'u', 'l', 'l'}},
      {"auth without reason", AuthMessage{}, {0x02, 0x01}},
      {"auth denied with a reason", AuthMessage{"no"}, {0x02, 0x00, 0x02, 'n', 'o'}},
      {"awareness query", AwarenessQuery{}, {0x03}},
      {"custom", CustomMessage{9, {0x01, 0x02}}, {0x09, 0x02, 0x01, 0x02}},
      {"custom with the top tag", CustomMessage{255, {}}, {0xFF, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directions are held to the literal bytes. A round trip alone would miss a mistake that
    // the writer and the reader share.
    EXPECT_EQ(encode_sync_message(c.message), c.bytes);
    auto read = read_alone(c.bytes);
    ASSERT_TRUE(read.ok()) << read_error_message(read.error());
    EXPECT_EQ(*read, c.message);
  }
}

TEST(SyncMessage, RoundTripsEveryKind) {
  const ClientID top = kClientIdMask;
  // The values sit at edges of the encoding, such as 70000 and 129 bytes, whose lengths take three
  // and two bytes. The length 13 given to the non-UTF-8 state takes in the literal's closing nul,
  // so the state holds a zero byte too. An empty auth reason must not come back as no reason.
  const SyncMessage messages[] = {
      SyncStep1{vector_of({{1, 0}, {top, 0xFFFFFFFF}, {123456789, 70000}})},
      SyncStep2{counting_bytes(70000)},
      SyncUpdate{{}},
      AwarenessMessage{presence_of({{top, {0xFFFFFFFF, R"({"user":{"name":"Zoë"}})"}},
                                    {2, {0, "null"}},
                                    {3, {1, ""}},
                                    {4, {1, std::string("\xff\xfe not UTF-8", 13)}}})},
      AuthMessage{""},
      AuthMessage{std::string(300, 'r')},
      AuthMessage{},
      AwarenessQuery{},
      CustomMessage{4, counting_bytes(129)},
  };
  for (const auto& message : messages) {
    SCOPED_TRACE(message.index());
    auto read = read_alone(encode_sync_message(message));
    ASSERT_TRUE(read.ok()) << read_error_message(read.error());
    EXPECT_EQ(*read, message);
  }
}

TEST(SyncMessage, ClientsAreReadAsTheirLow53Bits) {
  // A peer may write a client with more than 53 bits; the engine knows only the low 53.
  const Bytes wide_client = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
  // The ten bytes decode to 2^64 - 1, whose low 53 bits are all set, so the expected client is the
  // mask itself. With the count before and the clock after, the state vector is 12 bytes, which
  // still fits in a one-byte length.
  Bytes sv = concat({0x01}, wide_client);
  sv.push_back(0x03);
  auto step1 = read_alone(concat({0x00, 0x00, static_cast<uint8_t>(sv.size())}, sv));
  ASSERT_TRUE(step1.ok());
  EXPECT_EQ(std::get<SyncStep1>(*step1).state_vector, vector_of({{kClientIdMask, 3}}));

  Bytes presence = concat({0x01}, wide_client);
  presence.insert(presence.end(), {0x03, 0x02, '{', '}'});
  auto awareness = read_alone(concat({0x01, static_cast<uint8_t>(presence.size())}, presence));
  ASSERT_TRUE(awareness.ok());
  EXPECT_EQ(std::get<AwarenessMessage>(*awareness).update,
            presence_of({{kClientIdMask, {3, "{}"}}}));
}

TEST(SyncMessage, RepeatedClientKeepsItsLaterEntry) {
  // state vector: 2 entries, client 5 at 1 then at 9
  auto step1 = read_alone({0x00, 0x00, 0x05, 0x02, 0x05, 0x01, 0x05, 0x09});
  ASSERT_TRUE(step1.ok());
  // Here the later clock is also the higher one. The presence below separates the two: clock 2
  // comes after clock 3 and still wins, so order in the message decides there, not the clock.
  EXPECT_EQ(std::get<SyncStep1>(*step1).state_vector, vector_of({{5, 9}}));

  // presence: 2 entries, client 5 with "a" at clock 3, then "null" at clock 2
  auto presence =
      read_alone({0x01, 0x0C, 0x02, 0x05, 0x03, 0x01, 'a', 0x05, 0x02, 0x04, 'n', 'u', 'l', 'l'});
  ASSERT_TRUE(presence.ok());
  EXPECT_EQ(std::get<AwarenessMessage>(*presence).update, presence_of({{5, {2, "null"}}}));
}

TEST(SyncFrameReader, SeveralMessagesInOneFrame) {
  const std::vector<SyncMessage> sent = {
      SyncStep1{vector_of({{8, 2}})},
      AwarenessMessage{presence_of({{8, {1, R"({"pointer":[1,2]})"}}})},
      SyncUpdate{counting_bytes(300)},
      AwarenessQuery{},
      AuthMessage{},
  };
  Bytes frame;
  // Nothing separates the messages; each one's own kind and lengths tell the reader where the next
  // begins.
  for (const auto& message : sent)
    write_sync_message(frame, message);

  SyncFrameReader reader(frame);
  std::vector<SyncMessage> read;
  for (;;) {
    auto next = reader.next();
    ASSERT_TRUE(next.ok()) << read_error_message(next.error());
    // next() has three outcomes: an error, a message, or an empty optional once the frame is used
    // up. The error has to be ruled out before the optional is looked at.
    if (!*next) break;
    read.push_back(std::move(**next));
  }
  EXPECT_EQ(read, sent);
  EXPECT_FALSE(reader.cut_short());
  EXPECT_EQ(reader.position(), frame.size());
  // Once done it stays done.
  auto again = reader.next();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());

  auto all = decode_sync_messages(frame);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->messages, sent);
  EXPECT_FALSE(all->cut_short);
}

TEST(SyncFrameReader, MalformedFrames) {
  struct Case {
    const char* name;
    Bytes frame;
    std::vector<SyncMessage> before;  // read before the frame ended or failed
    bool cut_short;                   // ended normally, its tail dropped
    std::optional<ReadError> error;   // or failed with this
  };
  // A 64-bit var uint takes at most ten bytes, so eleven continuation bytes are an error whatever
  // follows. The five in the length case below run out before that limit and count as cut short.
  const Bytes eleven_continuations(11, 0x80);
  // Running out of bytes is a dropped tail, also inside a payload that is there in full; a value
  // that cannot be is an error. Kinds and flags must fit in a byte: 0x80 0x02 is 256 and fails,
  // while 0xFF 0x01 is 255 and, as an auth flag, still grants. A payload's length decides where
  // the next message starts: after 0x00 0xEE 0xEE the reader goes on at 0x03.
  const Case cases[] = {
      {"empty frame", {}, {}, false, std::nullopt},
      {"kind of a second message missing its sub-kind",
       {0x03, 0x00},
       {AwarenessQuery{}},
       true,
       std::nullopt},
      {"length of a step 1 missing", {0x00, 0x00}, {}, true, std::nullopt},
      {"step 1 length past the frame",
       {0x03, 0x00, 0x00, 0x05, 0x00},
       {AwarenessQuery{}},
       true,
       std::nullopt},
      {"state vector cut short inside its length",
       {0x00, 0x00, 0x01, 0x02},
       {},
       true,
       std::nullopt},
      {"state vector claiming 2^32-1 entries",
       {0x00, 0x00, 0x07, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x01, 0x01},
       {},
       true,
       std::nullopt},
      {"update length past the frame", {0x00, 0x02, 0xC8, 0x01, 0xAA}, {}, true, std::nullopt},
      {"var uint length never ending",
       concat({0x00, 0x02}, Bytes(5, 0x80)),
       {},
       true,
       std::nullopt},
      {"presence update cut short inside its length",
       {0x01, 0x03, 0x01, 0x07, 0x02},
       {},
       true,
       std::nullopt},
      {"presence update claiming 2^64-1 entries",
       {0x01, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x07, 0x01},
       {},
       true,
       std::nullopt},
      {"auth reason past the frame", {0x02, 0x00, 0x05, 'a'}, {}, true, std::nullopt},
      {"auth flag missing", {0x02}, {}, true, std::nullopt},
      {"custom payload past the frame", {0x04, 0x02, 0x01}, {}, true, std::nullopt},
      {"kind of 256", {0x80, 0x02}, {}, false, ReadError::invalid_var_int()},
      {"kind that never ends", eleven_continuations, {}, false, ReadError::invalid_var_int()},
      {"sync sub-kind 3", {0x00, 0x03, 0x00}, {}, false, ReadError::unexpected_value()},
      {"sync sub-kind 255", {0x00, 0xFF, 0x01, 0x00}, {}, false, ReadError::unexpected_value()},
      {"sync sub-kind 256", {0x00, 0x80, 0x02}, {}, false, ReadError::invalid_var_int()},
      {"auth flag 300", {0x02, 0xAC, 0x02}, {}, false, ReadError::invalid_var_int()},
      {"broken var uint inside a state vector",
       concat({0x00, 0x00, 0x0B}, eleven_continuations),
       {},
       false,
       ReadError::invalid_var_int()},
      {"broken var uint inside a presence update",
       concat({0x01, 0x0B}, eleven_continuations),
       {},
       false,
       ReadError::invalid_var_int()},
      {"error after a good message",
       {0x03, 0x00, 0x07},
       {AwarenessQuery{}},
       false,
       ReadError::unexpected_value()},
      {"auth flags other than 0 grant",
       {0x02, 0x07, 0x02, 0xFF, 0x01},
       {AuthMessage{}, AuthMessage{}},
       false,
       std::nullopt},
      {"bytes after a state vector inside its payload are skipped",
       {0x00, 0x00, 0x03, 0x00, 0xEE, 0xEE, 0x03},
       {SyncStep1{}, AwarenessQuery{}},
       false,
       std::nullopt},
      {"over-long kind still names the kind",
       {0x83, 0x00},
       {AwarenessQuery{}},
       false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFrameReader reader(c.frame);
    std::vector<SyncMessage> read;
    std::optional<ReadError> error;
    for (;;) {
      auto next = reader.next();
      if (!next.ok()) {
        error = next.error();
        break;
      }
      if (!*next) break;
      read.push_back(std::move(**next));
    }
    EXPECT_EQ(read, c.before);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(reader.cut_short(), c.cut_short);
    // After the end or an error the reader answers "done", never reads on.
    auto after = reader.next();
    ASSERT_TRUE(after.ok());
    EXPECT_FALSE(after->has_value());

    auto all = decode_sync_messages(c.frame);
    // The one-call form gives either messages or an error, so for a failing frame there are no
    // earlier messages to compare.
    ASSERT_EQ(all.ok(), !c.error.has_value());
    if (all.ok()) {
      EXPECT_EQ(all->messages, c.before);
      EXPECT_EQ(all->cut_short, c.cut_short);
    } else {
      EXPECT_EQ(all.error(), *c.error);
    }
  }
}

TEST(SyncMessage, StrictReadReportsTheShortfall) {
  // Outside a frame (one message given whole), a shortfall is an error with its size.
  const Bytes update_cut = {0x00, 0x02, 0xC8, 0x01, 0xAA};
  ByteCursor cur(update_cut);
  auto read = read_sync_message(cur);
  ASSERT_FALSE(read.ok());
  // The size is the whole length asked for, 200, not the 199 bytes missing after the single 0xAA.
  EXPECT_EQ(read.error(), ReadError::end_of_buffer(200));
  EXPECT_EQ(read_error_message(read.error()),
            "while trying to read more data (expected: 200 bytes), an unexpected end of buffer "
            "was reached");
}

TEST(StateVectorCodec, RoundTripAndErrors) {
  const StateVector vectors[] = {
      StateVector{},
      vector_of({{0, 0}}),
      vector_of({{1, 1}, {kClientIdMask, 0xFFFFFFFF}, {1u << 20, 1u << 30}}),
  };
  for (const auto& vector : vectors) {
    Bytes bytes;
    write_state_vector(bytes, vector);
    ByteCursor cur(bytes);
    auto read = read_state_vector(cur);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, vector);
    // A state vector carries no byte length of its own, so the reader must find its end by the
    // entry count alone.
    EXPECT_TRUE(cur.at_end());
  }

  struct Bad {
    Bytes bytes;
    ReadError error;
  };
  // Each shortfall is 1, the next byte needed: no count at all, a second entry with its client but
  // no clock, and a clock whose continuation bit promises another byte. Eleven 0xFF bytes break
  // the var uint itself.
  const Bad bad[] = {
      {{}, ReadError::end_of_buffer(1)},
      {{0x02, 0x01, 0x01, 0x02}, ReadError::end_of_buffer(1)},
      {{0x01, 0x01, 0x80}, ReadError::end_of_buffer(1)},
      {concat({0x01}, Bytes(11, 0xFF)), ReadError::invalid_var_int()},
  };
  for (const auto& b : bad) {
    ByteCursor cur(b.bytes);
    auto read = read_state_vector(cur);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), b.error);
  }
}

}  // namespace
}  // namespace crdt
