// The multicast DNS wire format as the host's responder and browser speak it: the header,
// questions (with the unicast-response bit), and the record kinds DNS-SD needs: PTR, SRV, TXT
// and A, each with its class, cache-flush bit and TTL. Records of any other kind are stepped over
// while decoding.
//
// Every packet comes from the LAN and nothing in it is trusted: compression pointers may only
// point backwards (so no name can loop), labels are at most 63 bytes and names at most 255, and
// every count and length is checked against the bytes that are left before anything is read or
// allocated. A bad packet gives an error, never a crash or an endless loop.
//
// No I/O and nothing but the standard library, so the fuzzer builds it on its own.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/result.h"

namespace pavlet::mdns {

template <typename T>
using Result = support::Result<T, std::string>;

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypePtr = 12;
inline constexpr std::uint16_t kTypeTxt = 16;
inline constexpr std::uint16_t kTypeAaaa = 28;
inline constexpr std::uint16_t kTypeSrv = 33;
inline constexpr std::uint16_t kTypeAny = 255;
inline constexpr std::uint16_t kClassIn = 1;
inline constexpr std::uint16_t kClassAny = 255;

// Header flags.
inline constexpr std::uint16_t kFlagResponse = 0x8000;
inline constexpr std::uint16_t kFlagAuthoritative = 0x0400;
inline constexpr std::uint16_t kFlagTruncated = 0x0200;
inline constexpr std::uint16_t kOpcodeMask = 0x7800;
inline constexpr std::uint16_t kRcodeMask = 0x000F;

inline constexpr std::size_t kMaxLabel = 63;
inline constexpr std::size_t kMaxName = 255;  // on the wire, length bytes and root included
// The largest packet either side sends or reads.
inline constexpr std::size_t kMaxPacket = 9000;

// A domain name as its labels, without the empty root label. Labels may hold any byte, dots
// included; two names are equal when their labels are equal without regard to ASCII case.
struct Name {
  std::vector<std::string> labels;

  // Dotted text; a trailing dot is optional, "\." and "\\" stand for a dot and a backslash
  // inside a label. Empty labels are dropped.
  static Name from_text(std::string_view dotted);
  // Dotted text with the trailing dot, dots and backslashes in labels escaped.
  std::string text() const;
  // The text in ASCII lower case: equal names give equal keys.
  std::string key() const;
  // The labels after the first `n`.
  Name suffix(std::size_t n) const;
  // This name with `label` in front.
  Name prefixed(std::string label) const;

  friend bool operator==(const Name& a, const Name& b);
};

struct PtrData {
  Name target;
  friend bool operator==(const PtrData&, const PtrData&) = default;
};
struct SrvData {
  std::uint16_t priority = 0;
  std::uint16_t weight = 0;
  std::uint16_t port = 0;
  Name target;
  friend bool operator==(const SrvData&, const SrvData&) = default;
};
// The character strings of a TXT record as they are on the wire ("key=value", "key" or
// anything else a peer wrote).
struct TxtData {
  std::vector<std::string> strings;
  friend bool operator==(const TxtData&, const TxtData&) = default;
};
using Ipv4 = std::array<std::uint8_t, 4>;
struct AData {
  Ipv4 address{};
  friend bool operator==(const AData&, const AData&) = default;
};
using RecordData = std::variant<PtrData, SrvData, TxtData, AData>;

struct Question {
  Name name;
  std::uint16_t type = kTypePtr;
  std::uint16_t qclass = kClassIn;  // without the unicast-response bit
  bool unicast_response = false;    // the QU bit
  friend bool operator==(const Question&, const Question&) = default;
};

struct Record {
  Name name;
  std::uint16_t rclass = kClassIn;  // without the cache-flush bit
  bool cache_flush = false;
  std::uint32_t ttl = 0;
  RecordData data;

  std::uint16_t type() const;
  // Same name, kind and data (class, bit and TTL aside).
  bool same_data(const Record& other) const;
  friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;

  bool is_response() const { return (flags & kFlagResponse) != 0; }
  friend bool operator==(const Message&, const Message&) = default;
};

// The message in `packet`, or why it is malformed. Records of other kinds are left out.
Result<Message> decode_message(std::span<const std::uint8_t> packet);

// The message on the wire, names compressed. Fails on a name or label too long, an empty label,
// a TXT string over 255 bytes or a packet over `kMaxPacket` bytes.
Result<std::vector<std::uint8_t>> encode_message(const Message& message);

std::string ipv4_text(const Ipv4& address);
// The address as one number, first octet highest, and back.
std::uint32_t ipv4_number(const Ipv4& address);
Ipv4 ipv4_of_number(std::uint32_t number);

// True when `a` and `b` are equal but for the letter case of ASCII letters, as DNS compares.
bool equal_ignoring_case(std::string_view a, std::string_view b);

}  // namespace pavlet::mdns
