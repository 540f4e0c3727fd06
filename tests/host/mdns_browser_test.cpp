// What the browser makes of the answers it hears: services resolved from one sender with that
// sender's addresses, goodbyes and expiry, cache-flush, follow-up questions and a bounded cache.
// The packets come from the host's own responder logic, as another host would send them.
#include "src/host/mdns_browser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/host/mdns_responder.h"

namespace pavlet::mdns {
namespace {

using namespace std::chrono_literals;
using Clock = ServiceBrowser::Clock;

const Name kType = Name::from_text("_pavlet._tcp.local.");
const Name kHost = Name::from_text("pavlet.local.");
const Ipv4 kA = {198, 51, 100, 1};
const Ipv4 kB = {198, 51, 100, 2};
const Clock::time_point t0 = Clock::time_point{} + 1h;

ServiceInfo host(const std::string& instance, Ipv4 address, std::uint16_t port = 3883) {
  return ServiceInfo{kType, instance, kHost, {address}, port, {"ver=1.6.5", "oid=" + instance}};
}

Message announcement_of(const ServiceInfo& s) {
  return ServiceResponder::announcement(s, std::vector<Ipv4Net>{});
}

Message goodbye_of(const ServiceInfo& s) {
  return ServiceResponder().goodbye(s, {});
}

// One line per event: "found NAME", "resolved NAME port=P ips=I,J from=S", "removed NAME".
std::vector<std::string> lines_of(const std::vector<TypedEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    EXPECT_EQ(e.type_key, kType.key());
    if (const auto* f = std::get_if<ServiceFound>(&e.event)) out.push_back("found " + f->full_name);
    if (const auto* r = std::get_if<ServiceResolved>(&e.event)) {
      std::vector<std::string> ips;
      for (const auto& a : r->addresses)
        ips.push_back(ipv4_text(a));
      out.push_back(fmt::format("resolved {} port={} ips={} from={}", r->full_name, r->port,
                                fmt::join(ips, ","), ipv4_text(r->sender)));
    }
    if (const auto* g = std::get_if<ServiceRemoved>(&e.event))
      out.push_back("removed " + g->full_name);
  }
  return out;
}

using Lines = std::vector<std::string>;

class MdnsBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override { browser.watch(kType); }
  Lines hear(const Message& m, Ipv4 from, Clock::time_point at) {
    return lines_of(browser.on_response(m, from, at));
  }
  Lines expire(Clock::time_point at) { return lines_of(browser.expire(at)); }
  ServiceBrowser browser;
};

TEST_F(MdnsBrowserTest, ResolvesAServiceFromOneSenderWithItsAddresses) {
  EXPECT_EQ(hear(announcement_of(host("pavlet-a1", kA)), kA, t0),
            Lines{"resolved pavlet-a1._pavlet._tcp.local. port=3883 ips=198.51.100.1 "
                  "from=198.51.100.1"});
  // The same announcement again changes nothing.
  EXPECT_EQ(hear(announcement_of(host("pavlet-a1", kA)), kA, t0 + 1s), Lines{});
  auto resolved = browser.resolved(kType);
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].host_name, "pavlet.local.");
  EXPECT_EQ(resolved[0].txt, (std::vector<std::string>{"ver=1.6.5", "oid=pavlet-a1"}));
}

TEST_F(MdnsBrowserTest, AddressesOfTheSharedHostNameStayWithTheirSender) {
  // Both hosts name "pavlet.local."; each service takes only its own sender's address, even
  // when one host's answer carries the other's address record too.
  Message b = announcement_of(host("pavlet-b2", kB, 3884));
  b.additionals.push_back(Record{kHost, kClassIn, false, 120, AData{{10, 9, 9, 9}}});
  EXPECT_EQ(hear(announcement_of(host("pavlet-a1", kA)), kA, t0),
            Lines{"resolved pavlet-a1._pavlet._tcp.local. port=3883 ips=198.51.100.1 "
                  "from=198.51.100.1"});
  EXPECT_EQ(hear(b, kB, t0),
            Lines{"resolved pavlet-b2._pavlet._tcp.local. port=3884 ips=198.51.100.2,10.9.9.9 "
                  "from=198.51.100.2"});
  EXPECT_EQ(browser.resolved(kType).size(), 2u);
}

TEST_F(MdnsBrowserTest, AddressesOfOtherFamiliesAreLeftOut) {
  // An IPv6 address record (AAAA) of the target, as it comes off the wire after the rest.
  std::vector<std::uint8_t> aaaa = {6,   'p', 'a', 'v', 'l',  'e', 't', 5, 'l', 'o', 'c', 'a',
                                    'l', 0,   0,   28,  0x80, 1,   0,   0, 0,   120, 0,   16};
  aaaa.resize(aaaa.size() + 16, 0xfe);
  struct Case {
    const char* what;
    std::vector<Ipv4> ipv4;
    const char* ips;
  };
  const Case cases[] = {
      {"two IPv4 addresses and one IPv6 address", {kA, {10, 0, 0, 1}}, "198.51.100.1,10.0.0.1"},
      {"an IPv6 address only", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServiceBrowser fresh;
    fresh.watch(kType);
    ServiceInfo info = host("pavlet-a1", kA);
    info.addresses = c.ipv4;
    Message m = announcement_of(info);
    auto wire = encode_message(m);
    ASSERT_TRUE(wire.ok());
    wire->insert(wire->end(), aaaa.begin(), aaaa.end());
    (*wire)[7] = static_cast<std::uint8_t>((*wire)[7] + 1);
    auto heard = decode_message(*wire);
    ASSERT_TRUE(heard.ok()) << heard.error();
    EXPECT_EQ(lines_of(fresh.on_response(*heard, kA, t0)),
              Lines{fmt::format("resolved pavlet-a1._pavlet._tcp.local. port=3883 ips={} "
                                "from=198.51.100.1",
                                c.ips)});
  }
}

TEST_F(MdnsBrowserTest, ServicesResolveOnlyFromRecordsOfOneSender) {
  Message ptr = announcement_of(host("pavlet-a1", kA));
  Message rest = ptr;
  ptr.answers.resize(1);                     // the PTR alone, from A
  rest.answers.erase(rest.answers.begin());  // its SRV, TXT and address, from B
  EXPECT_EQ(hear(ptr, kA, t0), Lines{"found pavlet-a1._pavlet._tcp.local."});
  EXPECT_EQ(hear(rest, kB, t0), Lines{});
  EXPECT_TRUE(browser.resolved(kType).empty());
  // Its address comes later, in an answer of its own: the service resolves without it first.
  Message services = ptr;
  services.answers = {rest.answers[0], rest.answers[1]};
  EXPECT_EQ(hear(services, kA, t0),
            Lines{"resolved pavlet-a1._pavlet._tcp.local. port=3883 ips= from=198.51.100.1"});
  Message address;
  address.flags = kFlagResponse;
  address.answers = {rest.answers[2]};
  EXPECT_EQ(hear(address, kA, t0 + 100ms),
            Lines{"resolved pavlet-a1._pavlet._tcp.local. port=3883 ips=198.51.100.1 "
                  "from=198.51.100.1"});
}

TEST_F(MdnsBrowserTest, AGoodbyeRemovesTheServiceAfterOneSecond) {
  hear(announcement_of(host("pavlet-a1", kA)), kA, t0);
  EXPECT_EQ(hear(goodbye_of(host("pavlet-a1", kA)), kA, t0 + 10s), Lines{});
  EXPECT_EQ(expire(t0 + 10s + 999ms), Lines{});
  EXPECT_EQ(expire(t0 + 11s), Lines{"removed pavlet-a1._pavlet._tcp.local."});
  EXPECT_TRUE(browser.resolved(kType).empty());
  EXPECT_EQ(browser.cached_records(), 0u);
  // A goodbye of records never heard adds nothing.
  EXPECT_EQ(hear(goodbye_of(host("pavlet-b2", kB)), kB, t0 + 12s), Lines{});
  EXPECT_EQ(browser.cached_records(), 0u);
}

TEST_F(MdnsBrowserTest, RecordsExpireWithTheirTtl) {
  hear(announcement_of(host("pavlet-a1", kA)), kA, t0);
  EXPECT_EQ(expire(t0 + 119s), Lines{});
  // The address and the service record live 120 s; the PTR stays, so the service is known but
  // no longer resolved, and the missing records are asked for.
  EXPECT_EQ(expire(t0 + 120s), Lines{"removed pavlet-a1._pavlet._tcp.local."});
  auto questions = browser.follow_ups(t0 + 120s);
  ASSERT_EQ(questions.size(), 1u);
  EXPECT_EQ(questions[0].type, kTypeSrv);
  EXPECT_EQ(expire(t0 + 4500s), Lines{});
  EXPECT_EQ(browser.cached_records(), 0u);
}

TEST_F(MdnsBrowserTest, CacheFlushReplacesTheSendersOlderRecords) {
  hear(announcement_of(host("pavlet-a1", kA, 3883)), kA, t0);
  // The host restarts on another port: the new record wins at once, the old one is gone a
  // second later and no removal is told.
  EXPECT_EQ(hear(announcement_of(host("pavlet-a1", kA, 4000)), kA, t0 + 5s),
            Lines{"resolved pavlet-a1._pavlet._tcp.local. port=4000 ips=198.51.100.1 "
                  "from=198.51.100.1"});
  const auto before = browser.cached_records();
  EXPECT_EQ(expire(t0 + 6s), Lines{});
  EXPECT_EQ(browser.cached_records(), before - 1);
}

TEST_F(MdnsBrowserTest, AsksForWhatIsMissingAFewTimes) {
  Message ptr = announcement_of(host("pavlet-a1", kA));
  ptr.answers.resize(1);
  hear(ptr, kA, t0);
  auto asked = [&](Clock::time_point at) {
    Lines out;
    for (const auto& q : browser.follow_ups(at))
      out.push_back(fmt::format("{} {}", q.name.text(), q.type));
    return out;
  };
  const Lines srv_txt = {"pavlet-a1._pavlet._tcp.local. 33", "pavlet-a1._pavlet._tcp.local. 16"};
  EXPECT_EQ(asked(t0), srv_txt);
  EXPECT_EQ(asked(t0 + 500ms), Lines{});
  EXPECT_EQ(asked(t0 + 1s), srv_txt);
  EXPECT_EQ(asked(t0 + 2s), srv_txt);
  EXPECT_EQ(asked(t0 + 3s), Lines{});  // three times at most
  // The service record and TXT arrive without an address: the address is asked for.
  Message services = announcement_of(host("pavlet-a1", kA));
  services.answers.resize(3);
  hear(services, kA, t0 + 4s);
  EXPECT_EQ(asked(t0 + 4s), Lines{"pavlet.local. 1"});
}

TEST_F(MdnsBrowserTest, KeepsOnlyRecordsOfWatchedTypesAndABoundedNumber) {
  ServiceInfo http = host("web", kA);
  http.type = Name::from_text("_http._tcp.local.");
  EXPECT_EQ(hear(announcement_of(http), kA, t0), Lines{});
  EXPECT_EQ(browser.cached_records(), 0u);

  // A flood of answers from many senders fills the cache to its bound and no further.
  for (int i = 0; i < 4000; ++i) {
    Message m;
    m.flags = kFlagResponse;
    m.answers.push_back(
        Record{kType, kClassIn, false, 4500, PtrData{kType.prefixed(fmt::format("flood-{}", i))}});
    browser.on_response(
        m, Ipv4{10, 0, static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)}, t0);
  }
  EXPECT_EQ(browser.cached_records(), ServiceBrowser::kMaxRecords);
  EXPECT_EQ(browser.follow_ups(t0).size(), ServiceBrowser::kMaxQuestions);

  // When the last browse of the type ends, the cache is emptied.
  browser.unwatch(kType);
  EXPECT_EQ(browser.cached_records(), 0u);
  EXPECT_FALSE(browser.watching());
  EXPECT_EQ(hear(announcement_of(host("pavlet-a1", kA)), kA, t0), Lines{});
}

TEST(MdnsTxtTest, LooksUpKeysAsDnsSdReadsThem) {
  const std::vector<std::string> txt = {"Host=Desk", "host=Other", "flag",   "bin=\xff\xfe",
                                        "=orphan",   "ws=",        "ver=1=2"};
  struct Case {
    const char* key;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"host", "Desk"},  // letter case ignored, the first match counts
      {"HOST", "Desk"},
      {"flag", ""},  // no "=": empty text
      {"bin", ""},   // not UTF-8: empty text
      {"ws", ""},
      {"ver", "1=2"},  // split at the first "="
      {"oid", std::nullopt},
      {"", "orphan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(txt_value(txt, c.key), c.value);
  }
}

}  // namespace
}  // namespace pavlet::mdns
