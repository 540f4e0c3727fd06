// The mDNS wire format: names and their compression, each record kind with its class bits and
// TTL, malformed packets refused with an error, and packets of an independent implementation
// (Debian's python3-zeroconf, run in process without a network) read both ways.
#include "src/host/mdns_codec.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/base/process.h"

namespace pavlet::mdns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies by length, so a view that contains zero bytes is kept whole. A plain string literal still
// ends at its first zero when it becomes a view, which is why packets with zeros are built as
// std::string with an explicit length.
Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Two lower-case digits per byte, leading zero kept, so byte 10 becomes "0a" and the text splits
// back without separators. Packets travel to the Python side in this form because a command-line
// argument cannot hold a zero byte.
std::string hex(const Bytes& b) {
  std::string out;
  for (auto c : b)
    out += fmt::format("{:02x}", c);
  return out;
}

// The reverse of hex(). The loop condition needs a whole pair, so "0a1" gives the single byte 0x0a
// and the odd digit is dropped. Empty text gives no bytes, and a pair without a hex digit makes
// std::stoi throw.
Bytes unhex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

const Name kService = Name::from_text("_pavlet._tcp.local.");
const Name kHost = Name::from_text("pavlet.local.");

// The data comes before the TTL here, unlike in Record itself, so that the shared, class IN case
// can leave out the last two arguments. Mind the order when moving values between the two forms.
Record rec(Name name, RecordData data, std::uint32_t ttl, bool flush = false,
           std::uint16_t rclass = kClassIn) {
  return Record{std::move(name), rclass, flush, ttl, std::move(data)};
}

// A full answer of one instance, as the responder sends it.
Message answer_of(const std::string& instance, std::uint32_t ttl_scale) {
  Name full = kService.prefixed(instance);
  Message m;
  m.flags = kFlagResponse | kFlagAuthoritative;
  // The scale multiplies each TTL in this message: 1 gives the normal 4500 s and 120 s, 0 gives a
  // goodbye with the same records and TTL 0.
  m.answers.push_back(rec(kService, PtrData{full}, 4500 * ttl_scale));
  // The cache-flush bit is set on SRV and TXT, whose name belongs to one instance. The PTR and
  // address records stay shared, since other hosts may hold records under the same name.
  m.additionals.push_back(rec(full, SrvData{0, 0, 3883, kHost}, 120 * ttl_scale, true));
  m.additionals.push_back(rec(full,
                              TxtData{{"ver=1.6.5", "ws=8080", "host=Desk", "oid=k3j4h5g6f7"}},
                              4500 * ttl_scale, true));
  m.additionals.push_back(rec(kHost, AData{{198, 51, 100, 7}}, 120 * ttl_scale));
  m.additionals.push_back(rec(kHost, AData{{10, 0, 0, 2}}, 120 * ttl_scale));
  return m;
}

// One line per question and record in packet order, names in lower case: the same text the
// Python side prints for a packet.
std::vector<std::string> describe(const Message& m) {
  // The message id is not printed, nor is the section a record sits in, so two messages that
  // differ only there give the same lines.
  std::vector<std::string> lines{fmt::format("flags {}", m.flags)};
  for (const auto& q : m.questions) {
    lines.push_back(fmt::format("question {} {} {} {}", q.name.key(), q.type, q.qclass,
                                q.unicast_response ? "qu" : "qm"));
  }
  // Pointers avoid copying the sections. Their order here is the order on the wire, which the
  // comparison with the Python output depends on.
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (const auto& r : *section) {
      std::string data;
      if (const auto* p = std::get_if<PtrData>(&r.data)) {
        data = p->target.key();
      } else if (const auto* s = std::get_if<SrvData>(&r.data)) {
        data = fmt::format("{} {} {} {}", s->priority, s->weight, s->port, s->target.key());
      } else if (const auto* t = std::get_if<TxtData>(&r.data)) {
        // TXT strings may hold arbitrary bytes, so they are printed as hex joined by commas: {"a",
        // "b"} becomes "61,62". A record without strings and one with a single empty string both
        // print as nothing.
        for (std::size_t i = 0; i < t->strings.size(); ++i)
          data += (i ? "," : "") + hex(bytes_of(t->strings[i]));
      } else {
        // What is left must be an address. A new kind of record data without its own branch above
        // would make std::get throw here.
        data = ipv4_text(std::get<AData>(r.data).address);
      }
      lines.push_back(fmt::format("record {} {} {} {} {} {}", r.name.key(), r.type(), r.rclass,
                                  r.cache_flush ? "flush" : "shared", r.ttl, data));
    }
  }
  return lines;
}

TEST(MdnsCodecTest, MessagesSurviveEncodingAndDecoding) {
  Message query;
  // The two bytes differ and neither is zero, so a swapped or dropped byte of the id would show.
  query.id = 0x1234;
  // Between them these questions carry the unicast-response bit set and clear with class IN, and
  // class ANY without it. The bit shares the 16-bit class field, so each must come back without
  // disturbing the other.
  query.questions = {
      {kService, kTypePtr, kClassIn, false},
      {kService.prefixed("pavlet-a"), kTypeSrv, kClassIn, true},
      {Name::from_text("_services._dns-sd._udp.local."), kTypePtr, kClassAny, false},
      {kHost, kTypeAny, kClassIn, true},
  };
  query.answers.push_back(rec(kService, PtrData{kService.prefixed("pavlet-b")}, 4321));

  Message odd;  // names with dots, backslashes and bytes outside ASCII in a label; no TXT strings
  odd.flags = kFlagResponse;
  Name dotted = kService.prefixed("Mr. Smith\\s \xc3\xa9 host");
  odd.answers.push_back(rec(kService, PtrData{dotted}, 1, false, kClassAny));
  // The largest TTL checks that all 32 bits survive, next to the cache-flush bit and a TXT record
  // without strings.
  odd.answers.push_back(rec(dotted, TxtData{}, 0xFFFFFFFF, true));
  // A TXT string is preceded by one length byte, so 255 bytes is the longest that fits. The empty
  // string in front must keep its place in the list.
  odd.answers.push_back(rec(dotted, TxtData{{"", std::string(255, 'z'), "a=\0b"}}, 7, true));

  Message empty;

  struct Case {
    const char* what;
    Message message;
  };
  const Case cases[] = {
      {"query with QU bits, class ANY and a known answer", query},
      {"answer", answer_of("pavlet-k3j4h5g6f7", 1)},
      {"goodbye", answer_of("pavlet-k3j4h5g6f7", 0)},
      {"odd names and TXT strings", odd},
      {"empty", empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The assertions inside the loop end the whole test at the first failure, because the lines
    // after them dereference the result.
    auto wire = encode_message(c.message);
    ASSERT_TRUE(wire.ok()) << wire.error();
    auto back = decode_message(*wire);
    ASSERT_TRUE(back.ok()) << back.error();
    Message expected = c.message;
    // No TXT strings go out as one empty string.
    for (auto& r : expected.answers) {
      // One zero length byte is what such a record holds on the wire, and it reads back as {""},
      // so the expectation is adjusted the same way. Just the answers are walked: a case with an
      // empty TXT in another section would need that section here too.
      if (auto* t = std::get_if<TxtData>(&r.data); t && t->strings.empty()) t->strings = {""};
    }
    // The text comes first because its differences are readable; comparing the messages themselves
    // also covers what the text leaves out.
    EXPECT_EQ(describe(*back), describe(expected));
    EXPECT_EQ(*back, expected);
  }
}

TEST(MdnsCodecTest, NamesAreTextWithEscapes) {
  // prefixed() takes its argument as one label, so the dot stays inside the label and does not
  // split it.
  const Name dotted = kService.prefixed("Mr. Smith\\s");
  // The dot and the backslash within the label each get a backslash in front, while the dots
  // between labels stay bare. That difference lets from_text() find the same label borders again.
  EXPECT_EQ(dotted.text(), "Mr\\. Smith\\\\s._pavlet._tcp.local.");
  EXPECT_EQ(Name::from_text(dotted.text()), dotted);
  // Letter case does not count in comparisons, and the final dot may be left out.
  EXPECT_EQ(Name::from_text("PAVLET.Local"), kHost);
  EXPECT_NE(Name::from_text("pavlet.local.x"), kHost);
  // Names that compare equal also share one key, so the key can stand for the name in lookups and
  // in printed lines.
  EXPECT_EQ(kHost.key(), Name::from_text("Pavlet.LOCAL.").key());
}

TEST(MdnsCodecTest, EncodingSharesSuffixes) {
  Message m;
  m.flags = kFlagResponse;
  Name full = kService.prefixed("pavlet-a");
  m.answers.push_back(rec(kService, PtrData{full}, 120));
  m.answers.push_back(rec(full, SrvData{0, 0, 80, kHost}, 120));
  auto wire = encode_message(m);
  ASSERT_TRUE(wire.ok());
  // The first name is written whole at offset 12; the PTR's target writes its own label and
  // points back at it; the SRV's name is a pointer to that target; its target "pavlet.local."
  // writes "pavlet" and points into the middle of the first name, at "local".
  const std::string header = "000080000000000200000000";
  // This name takes 20 bytes, offsets 12 to 31: "_pavlet" starts at 12, "_tcp" at 20 and "local"
  // at 25, which is 0x19. Hence the pointers c00c and c019 further down.
  const std::string first = "075f7061766c6574045f746370056c6f63616c00";
  // The record's fixed fields fill offsets 32 to 41, so its target starts at 42, which is 0x2a,
  // and the SRV's name can point there. The data length 0x0b is 1 + 8 bytes for the label and 2
  // for the pointer.
  const std::string ptr = "000c000100000078000b" + hex(bytes_of("\x08pavlet-a")) + "c00c";
  // The data length 0x0f is 6 bytes of priority, weight and port, 7 for the "pavlet" label and 2
  // for the pointer.
  const std::string srv =
      "c02a002100010000007800"
      "0f"
      "000000000050" +
      hex(bytes_of("\x06pavlet")) + "c019";
  EXPECT_EQ(hex(*wire), header + first + ptr + srv);
}

TEST(MdnsCodecTest, DecodesPointersIntoTheMiddleOfAName) {
  // A question for "a.b.example.", then a record named by a pointer at "b.example." and a PTR
  // whose target is "c" and a pointer at "example.".
  const std::string packet = std::string("\x00\x00\x84\x00\x00\x01\x00\x01\x00\x00\x00\x00", 12) +
                             std::string(
                                 "\x01"
                                 "a"
                                 "\x01"
                                 "b"
                                 "\x07"
                                 "example"
                                 "\x00",
                                 13) +
                             std::string("\x00\x0c\x00\x01", 4) +
                             std::string(
                                 "\xc0\x0e"
                                 "\x00\x0c\x00\x01"
                                 "\x00\x00\x00\x05"
                                 "\x00\x04",
                                 12) +
                             std::string(
                                 "\x01"
                                 "c"
                                 "\xc0\x10",
                                 4);
  // In the packet "a" starts at offset 12, "b" at 14 (0x0e) and "example" at 16 (0x10), the two
  // pointer targets. The literals are split after an escape because a hex escape swallows the hex
  // digits that follow: "\x01a" in one piece would be the single byte 0x1a.
  auto m = decode_message(bytes_of(packet));
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_EQ(m->answers.size(), 1u);
  EXPECT_EQ(m->questions.at(0).name.text(), "a.b.example.");
  EXPECT_EQ(m->answers[0].name.text(), "b.example.");
  EXPECT_EQ(std::get<PtrData>(m->answers[0].data).target.text(), "c.example.");
  EXPECT_EQ(m->answers[0].ttl, 5u);
}

TEST(MdnsCodecTest, OtherKindsAreSteppedOver) {
  Message m = answer_of("pavlet-x", 1);
  auto wire = encode_message(m);
  ASSERT_TRUE(wire.ok());
  // Put an AAAA and an unknown kind of record in front of the additionals.
  Bytes packet = *wire;
  // Byte 11 is the low byte of the additional count, which goes from 4 to 6 for the two records
  // added below.
  packet[11] = static_cast<std::uint8_t>(packet[11] + 2);
  // The name is a pointer to offset 12, the first name in the packet. Then come type 28 (AAAA),
  // class IN with the cache-flush bit, TTL 120 and a length of 16, filled in by the resize.
  Bytes aaaa = {0xc0, 0x0c, 0x00, 0x1c, 0x80, 0x01, 0, 0, 0, 120, 0, 16};
  aaaa.resize(aaaa.size() + 16, 0xfe);
  Bytes other = {0xc0, 0x0c, 0xff, 0x00, 0x00, 0x01, 0, 0, 0, 1, 0, 3, 1, 2, 3};
  // The bytes go at the very end, after the last additional. Nothing before them moves, so the
  // existing compression pointers stay right.
  packet.insert(packet.end(), aaaa.begin(), aaaa.end());
  packet.insert(packet.end(), other.begin(), other.end());
  auto back = decode_message(packet);
  ASSERT_TRUE(back.ok()) << back.error();
  // Both records are dropped without an error and without a trace in the message. The decoder has
  // to use their data length to get past them.
  EXPECT_EQ(*back, m);
}

TEST(MdnsCodecTest, MalformedPacketsGiveErrors) {
  const std::string header1q = std::string("\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  // One answer is counted, in the low byte at offset 7. A case below raises it to 2 and follows
  // the good record with ten zero bytes: nine read as root name, type, class and TTL, leaving one
  // byte where the two-byte data length belongs.
  const std::string header1a = std::string("\x00\x00\x84\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12);
  const std::string qtail = std::string("\x00\x0c\x00\x01", 4);
  // Writes the length byte without checking it, so label(64) produces the oversized label that the
  // decoder has to refuse.
  auto label = [](std::size_t n) {
    return std::string(1, static_cast<char>(n)) + std::string(n, 'x');
  };
  std::string name256;  // four labels of 63 bytes and one of 0... makes 1+4*64 = 257 > 255
  for (int i = 0; i < 4; ++i)
    name256 += label(63);
  name256 += '\0';
  std::string name255;
  for (int i = 0; i < 3; ++i)
    name255 += label(63);
  // Three labels of 1 + 63 bytes, one of 1 + 61 and the final zero make 192 + 62 + 1 = 255, the
  // longest name that is accepted.
  name255 += label(61) + '\0';
  // Name "x", type A, class IN and TTL 120, stopping just before the data length. Each case
  // appends its own length and bytes.
  const std::string a_record = std::string("\x01x\x00", 3) + std::string("\x00\x01\x00\x01", 4) +
                               std::string("\x00\x00\x00\x78", 4);

  struct Case {
    const char* what;
    std::string packet;
    const char* error;  // a part of the error text; none: the packet is sound
  };
  // The name of a first question starts at offset 12, so c00c there points at itself. In the
  // two-pointer loop the pointer at 14 leads forward to 16 and is refused at that step. Demanding
  // that pointers lead backwards is what rules out endless chains.
  const Case cases[] = {
      {"shorter than a header", std::string("\x00\x00\x00", 3), "header"},
      {"a pointer to itself", header1q + std::string("\xc0\x0c", 2) + qtail, "backwards"},
      {"a loop of two pointers",
       header1q +
           std::string("\x01"
                       "a"
                       "\xc0\x10"
                       "\xc0\x0c",
                       6) +
           qtail,
       "backwards"},
      {"a forward pointer", header1q + std::string("\xc0\x20", 2) + qtail + std::string(20, 0),
       "backwards"},
      {"a pointer beyond the packet", header1q + std::string("\xff\xff", 2) + qtail, "backwards"},
      {"a pointer cut off",
       header1q + std::string("\x03"
                              "abc"
                              "\xc0",
                              5),
       "pointer cut off"},
      {"a label of 64 bytes", header1q + label(64) + '\0' + qtail, "63"},
      {"a label running out",
       header1q + std::string("\x09"
                              "abcd",
                              5),
       "past the end"},
      {"a name of 256 bytes", header1q + name256 + qtail, "255"},
      {"a name of 255 bytes", header1q + name255 + qtail, nullptr},
      {"a name without its end", header1q + label(4), "past the end"},
      {"a question cut off",
       header1q + std::string("\x01"
                              "a"
                              "\x00"
                              "\x00\x0c"
                              "\x00",
                              6),
       "16-bit"},
      {"a record cut in its TTL", header1a + label(5) + '\0' + std::string("\x00\x01\x00\x01", 4),
       "32-bit"},
      {"record data beyond the packet", header1a + a_record + std::string("\x00\x05\x01\x02", 4),
       "record data"},
      {"an address of 5 bytes",
       header1a + a_record + std::string("\x00\x05\x01\x02\x03\x04\x05", 7), "4 bytes"},
      {"a TXT string beyond its record",
       header1a + std::string("\x00\x00\x10\x00\x01\x00\x00\x00\x01\x00\x02\x05x", 13) +
           std::string("\x00\x00\x00\x00", 4),
       "TXT"},
      {"a PTR with bytes after its name",
       header1a + std::string("\x00\x00\x0c\x00\x01\x00\x00\x00\x01\x00\x03\x00\x00\x00", 14),
       "end with its name"},
      {"a PTR whose name runs into the next record",
       header1a + std::string("\x00\x00\x0c\x00\x01\x00\x00\x00\x01\x00\x01\x01x\x00", 14),
       "end with its name"},
      {"an SRV too short for its fields",
       header1a + std::string("\x00\x00\x21\x00\x01\x00\x00\x00\x01\x00\x02\x00\x00", 13) +
           std::string(9, 0),
       "SRV"},
      {"question counts far beyond the packet",
       std::string("\x00\x00\x00\x00\xff\xff\x00\x00\x00\x00\x00\x00", 12) + qtail + '\0',
       "counts"},
      {"record counts far beyond the packet",
       std::string("\x00\x00\x84\x00\x00\x00\xff\xff\xff\xff\xff\xff", 12) + std::string(40, 0),
       "counts"},
      {"one record fewer than counted",
       header1a.substr(0, 7) + '\x02' + header1a.substr(8) + a_record +
           std::string("\x00\x04\x01\x02\x03\x04", 6) + std::string(10, 0),
       "16-bit"},
      {"larger than 9000 bytes", header1a + std::string(9000, 0), "9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto m = decode_message(bytes_of(c.packet));
    // The sound packet sits in the same table so that the limit is tested from both sides.
    if (c.error == nullptr) {
      EXPECT_TRUE(m.ok()) << m.error();
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_NE(m.error().find(c.error), std::string::npos) << m.error();
    }
  }
}

TEST(MdnsCodecTest, EncodingRefusesWhatTheWireCannotHold) {
  Message m;
  struct Case {
    const char* what;
    Record record;
  };
  // The long name breaks no label limit: four labels of 1 + 63 bytes and the final zero make 257
  // bytes, so just the total is over.
  const Case cases[] = {
      {"label of 64 bytes", rec(kService.prefixed(std::string(64, 'x')), AData{}, 1)},
      {"empty label", rec(Name{{"a", "", "b"}}, AData{}, 1)},
      {"name over 255 bytes", rec(Name{{std::string(63, 'a'), std::string(63, 'b'),
                                        std::string(63, 'c'), std::string(63, 'd')}},
                                  AData{}, 1)},
      {"TXT string of 256 bytes", rec(kHost, TxtData{{std::string(256, 't')}}, 1)},
      {"target name too long", rec(kHost, PtrData{Name{{std::string(70, 'p')}}}, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Message one;
    // Each record goes into a message of its own, so a refusal can be put down to that record.
    one.answers.push_back(c.record);
    EXPECT_FALSE(encode_message(one).ok());
  }
  // Each of these records would fit alone. Together their strings take 40 * 251 = 10040 bytes with
  // the length bytes, more than the 9000 the decoder accepts.
  Message big;
  for (int i = 0; i < 40; ++i)
    big.answers.push_back(rec(kHost, TxtData{{std::string(250, 'b')}}, 1));
  EXPECT_FALSE(encode_message(big).ok());
}

// --- An independent implementation -------------------------------------------------------------

constexpr const char* kPython = "/usr/bin/python3";

// Without the environment variable the path is relative to the working directory, so the test then
// has to run from the source root.
std::filesystem::path peer_script() {
  const char* source = std::getenv("PAVLET_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "tests/host/python/zeroconf_packets.py";
}

bool zeroconf_available() {
  // A loaded machine can take seconds to start python; only a failed import means it is missing.
  auto probe = run_process(kPython, {"-c", "import zeroconf"},
                           ProcessOptions{.timeout = std::chrono::seconds(60)});
  // A python that cannot be started and an import that fails both give false, and the tests then
  // skip instead of failing.
  return probe.ok() && probe->exit_code == 0;
}

// The packets the peer printed, each with the lines that follow it.
std::vector<std::pair<std::string, std::vector<std::string>>> packets_of(const std::string& out) {
  std::vector<std::pair<std::string, std::vector<std::string>>> packets;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 looks only at the start of the line. The description lines begin with
    // "flags", "question" or "record", so they are not taken for a new packet.
    if (line.rfind("packet", 0) == 0) {
      // "packet" and one separator are 7 characters: "packet 0a0b" yields "0a0b", and a bare
      // "packet" yields an empty name.
      packets.emplace_back(line.size() > 7 ? line.substr(7) : "", std::vector<std::string>{});
    } else if (!packets.empty()) {
      // Lines printed before the first packet belong to none and are dropped.
      packets.back().second.push_back(line);
    }
  }
  return packets;
}

TEST(MdnsCodecTest, ReadsPacketsOfAnIndependentImplementation) {
  if (!zeroconf_available()) GTEST_SKIP() << "python3-zeroconf is not installed";
  auto ran = run_process(kPython, {peer_script().string(), "write"},
                         ProcessOptions{.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  ASSERT_EQ(ran->exit_code, 0) << ran->out;
  auto packets = packets_of(ran->out);
  // The exact count keeps the loop from passing on empty output.
  ASSERT_EQ(packets.size(), 3u) << ran->out;
  for (const auto& [packet, lines] : packets) {
    SCOPED_TRACE(packet);
    auto m = decode_message(unhex(packet));
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(describe(*m), lines);
    // And what we read, written by us, reads the same again.
    auto again = encode_message(*m);
    ASSERT_TRUE(again.ok()) << again.error();
    // The messages are compared and not the bytes, since two encoders may compress names
    // differently and both be right.
    EXPECT_EQ(decode_message(*again).value(), *m);
  }
}

TEST(MdnsCodecTest, IndependentImplementationReadsOurPackets) {
  if (!zeroconf_available()) GTEST_SKIP() << "python3-zeroconf is not installed";
  Message query;
  query.questions = {{kService, kTypePtr, kClassIn, false},
                     {kService.prefixed("Desk One"), kTypeTxt, kClassIn, true}};
  query.answers.push_back(rec(kService, PtrData{kService.prefixed("pavlet-b")}, 4321));
  // 63 bytes is the longest label the format allows.
  Message long_names = answer_of(std::string(63, 'q'), 1);
  const std::vector<Message> ours = {query, answer_of("pavlet-k3j4h5g6f7", 1),
                                     answer_of("pavlet-k3j4h5g6f7", 0), long_names};
  // The script takes its mode first and then one argument of hex per packet.
  std::vector<std::string> args = {peer_script().string(), "read"};
  for (const auto& m : ours)
    args.push_back(hex(encode_message(m).value()));
  auto ran = run_process(kPython, args, ProcessOptions{.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(ran.ok()) << ran.error().message;
  ASSERT_EQ(ran->exit_code, 0) << ran->out;
  auto packets = packets_of(ran->out);
  // Checked before the loop, which indexes both lists with the same number.
  ASSERT_EQ(packets.size(), ours.size()) << ran->out;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    SCOPED_TRACE(i);
    // Just the lines the peer printed are compared; the text after "packet" plays no part here.
    EXPECT_EQ(packets[i].second, describe(ours[i]));
  }
}

}  // namespace
}  // namespace pavlet::mdns
