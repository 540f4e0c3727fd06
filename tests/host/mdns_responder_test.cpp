// What the responder answers: the records each question asks for, with the additional records a
// browser needs, the addresses of the interface's subnet, legacy replies and goodbyes.
#include "src/host/mdns_responder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

namespace pavlet::mdns {
namespace {

const Name kType = Name::from_text("_pavlet._tcp.local.");
const Name kFull = Name::from_text("pavlet-a1._pavlet._tcp.local.");
const Name kHost = Name::from_text("pavlet.local.");
const Ipv4 kLan = {198, 51, 100, 1};
const Ipv4 kOther = {10, 0, 0, 5};
// The host part, 77, differs from that of kLan, so the two match only if the prefix length is
// applied and not by comparing whole addresses.
const std::vector<Ipv4Net> kLanNets = {{{198, 51, 100, 77}, 24}};

// The service has one address inside kLanNets and one outside, so a reply shows whether the
// addresses were filtered. The default instance name is the one in kFull.
ServiceInfo service(std::string instance = "pavlet-a1") {
  return ServiceInfo{kType, std::move(instance),     kHost, {kLan, kOther},
                     3883,  {"ver=1.6.5", "ws=8080"}};
}

// "<section> <name> <kind> <ttl> <flush|shared> <data>" per record.
std::vector<std::string> lines_of(const Message& m) {
  std::vector<std::string> out;
  auto add = [&](const char* section, const Record& r) {
    std::string data;
    if (const auto* p = std::get_if<PtrData>(&r.data)) data = p->target.text();
    if (const auto* s = std::get_if<SrvData>(&r.data))
      data = fmt::format("{}:{}", s->target.text(), s->port);
    // For TXT just the number of strings is printed, so these tests do not notice a change in
    // their content.
    if (const auto* t = std::get_if<TxtData>(&r.data)) data = fmt::format("{}", t->strings.size());
    if (const auto* a = std::get_if<AData>(&r.data)) data = ipv4_text(a->address);
    // Indexed by the position of the kind in the RecordData variant. The order must follow the
    // variant's, and a new kind needs an entry here, or the index would run past the array.
    const char* kinds[] = {"PTR", "SRV", "TXT", "A"};
    out.push_back(fmt::format("{} {} {} {} {} {}", section, r.name.text(), kinds[r.data.index()],
                              r.ttl, r.cache_flush ? "flush" : "shared", data));
  };
  // Answers come before additionals, each in message order, so the expected lists also fix the
  // order of the records. Authority records are not printed.
  for (const auto& r : m.answers)
    add("an", r);
  for (const auto& r : m.additionals)
    add("ad", r);
  return out;
}

Message query(std::vector<Question> questions) {
  Message q;
  q.questions = std::move(questions);
  return q;
}

// These lines lack the section on purpose: the same record is expected as "an" when asked for and
// as "ad" when it is sent along.
const std::string kPtr = "_pavlet._tcp.local. PTR 4500 shared pavlet-a1._pavlet._tcp.local.";
const std::string kSrv = "pavlet-a1._pavlet._tcp.local. SRV 120 flush pavlet.local.:3883";
const std::string kTxt = "pavlet-a1._pavlet._tcp.local. TXT 4500 flush 2";
const std::string kA = "pavlet.local. A 120 shared 198.51.100.1";

TEST(MdnsResponderTest, AnswersWhatEachQuestionAsksFor) {
  ServiceResponder responder;
  ASSERT_TRUE(responder.add(service()).ok());
  struct Case {
    const char* what;
    std::vector<Question> questions;
    std::vector<std::string> expected;  // empty: no reply
  };
  // A PTR brings the SRV, the TXT and the address with it, and an SRV brings the address; a TXT or
  // an address brings nothing. With several questions, a record that already answers one of them
  // is left out of the additionals.
  const Case cases[] = {
      {"the service type, with everything a browser needs next",
       {{kType, kTypePtr}},
       {"an " + kPtr, "ad " + kSrv, "ad " + kTxt, "ad " + kA}},
      {"the service record, with the target's address",
       {{kFull, kTypeSrv}},
       {"an " + kSrv, "ad " + kA}},
      {"the TXT record", {{kFull, kTypeTxt}}, {"an " + kTxt}},
      {"the host's address", {{kHost, kTypeA}}, {"an " + kA}},
      {"any kind of the instance", {{kFull, kTypeAny}}, {"an " + kSrv, "an " + kTxt, "ad " + kA}},
      {"names in other letter case",
       {{Name::from_text("_PAVLET._Tcp.LOCAL"), kTypePtr}},
       {"an " + kPtr, "ad " + kSrv, "ad " + kTxt, "ad " + kA}},
      {"class ANY", {{kFull, kTypeTxt, kClassAny}}, {"an " + kTxt}},
      {"the list of service types",
       {{services_enumeration_name(), kTypePtr}},
       {"an _services._dns-sd._udp.local. PTR 4500 shared _pavlet._tcp.local."}},
      {"a record asked for is not repeated as additional",
       {{kType, kTypePtr}, {kFull, kTypeSrv}, {kHost, kTypeA}},
       {"an " + kPtr, "an " + kSrv, "an " + kA, "ad " + kTxt}},
      {"another service type", {{Name::from_text("_http._tcp.local."), kTypePtr}}, {}},
      {"another instance", {{kType.prefixed("pavlet-zz"), kTypeSrv}}, {}},
      {"a kind not served", {{kHost, kTypeAaaa}}, {}},
      {"another class", {{kFull, kTypeTxt, 3}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = responder.answer(query(c.questions), kLanNets, false);
    // When nothing matches there is no message at all, not an empty one, so the caller has nothing
    // to send.
    if (c.expected.empty()) {
      EXPECT_FALSE(reply.has_value());
      continue;
    }
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(lines_of(*reply), c.expected);
    EXPECT_EQ(reply->flags, kFlagResponse | kFlagAuthoritative);
    // The query's id and questions are not echoed in a multicast reply, unlike in a legacy one.
    EXPECT_EQ(reply->id, 0);
    EXPECT_TRUE(reply->questions.empty());
  }
}

TEST(MdnsResponderTest, AnswersOnAnInterfaceWithTheAddressesOfItsSubnet) {
  ServiceResponder responder;
  ASSERT_TRUE(responder.add(service()).ok());
  struct Case {
    const char* what;
    std::vector<Ipv4Net> nets;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"one subnet matches", kLanNets, {"an " + kA}},
      {"the other subnet matches",
       {{{10, 0, 0, 1}, 8}},
       {"an pavlet.local. A 120 shared 10.0.0.5"}},
      {"both match",
       {{{10, 0, 0, 1}, 8}, {{198, 51, 100, 2}, 25}},
       {"an " + kA, "an pavlet.local. A 120 shared 10.0.0.5"}},
      {"none matches: all of them",
       {{{192, 168, 1, 1}, 24}},
       {"an " + kA, "an pavlet.local. A 120 shared 10.0.0.5"}},
      {"a neighbouring subnet does not match",
       {{{198, 51, 101, 1}, 24}},
       {"an " + kA, "an pavlet.local. A 120 shared 10.0.0.5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reply = responder.answer(query({{kHost, kTypeA}}), c.nets, false);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(lines_of(*reply), c.expected);
  }
}

TEST(MdnsResponderTest, LegacyRepliesEchoTheQueryWithShortLivesAndNoFlush) {
  ServiceResponder responder;
  ASSERT_TRUE(responder.add(service()).ok());
  Message q = query({{kType, kTypePtr}});
  // An id other than zero, so that an echoed id can be told from the default one.
  q.id = 0x4242;
  // The last argument asks for the legacy form. The 4500 s and 120 s lifetimes both become 10 s,
  // and SRV and TXT lose their cache-flush bit.
  auto reply = responder.answer(q, kLanNets, true);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->id, 0x4242);
  EXPECT_EQ(reply->questions, q.questions);
  EXPECT_EQ(lines_of(*reply),
            (std::vector<std::string>{
                "an _pavlet._tcp.local. PTR 10 shared pavlet-a1._pavlet._tcp.local.",
                "ad pavlet-a1._pavlet._tcp.local. SRV 10 shared pavlet.local.:3883",
                "ad pavlet-a1._pavlet._tcp.local. TXT 10 shared 2",
                "ad pavlet.local. A 10 shared 198.51.100.1"}));
}

TEST(MdnsResponderTest, AnnouncementsAndGoodbyesCarryEveryRecord) {
  ServiceResponder responder;
  ASSERT_TRUE(responder.add(service()).ok());
  const std::string kEnum = "an _services._dns-sd._udp.local. PTR 4500 shared _pavlet._tcp.local.";
  // Announcing needs no responder, just the service and the subnets. The records are all answers,
  // with none left as additionals, and the list of service types gets its entry too.
  EXPECT_EQ(
      lines_of(ServiceResponder::announcement(service(), kLanNets)),
      (std::vector<std::string>{"an " + kPtr, "an " + kSrv, "an " + kTxt, "an " + kA, kEnum}));

  // A goodbye is every record with TTL 0.
  auto removed = responder.remove(kFull);
  // remove() hands back the service because goodbye() still needs its data once the responder has
  // forgotten it.
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(responder.has(kFull));
  EXPECT_FALSE(responder.answer(query({{kType, kTypePtr}}), kLanNets, false).has_value());
  EXPECT_EQ(lines_of(responder.goodbye(*removed, kLanNets)),
            (std::vector<std::string>{
                "an _pavlet._tcp.local. PTR 0 shared pavlet-a1._pavlet._tcp.local.",
                "an pavlet-a1._pavlet._tcp.local. SRV 0 flush pavlet.local.:3883",
                "an pavlet-a1._pavlet._tcp.local. TXT 0 flush 2",
                "an pavlet.local. A 0 shared 198.51.100.1",
                "an _services._dns-sd._udp.local. PTR 0 shared _pavlet._tcp.local."}));

  // While another service names the same host and type, their records are not withdrawn.
  ASSERT_TRUE(responder.add(service()).ok());
  // This second service has the same type, host name and addresses as the first, and differs just
  // in its instance.
  ASSERT_TRUE(responder.add(service("pavlet-b2")).ok());
  removed = responder.remove(kFull);
  ASSERT_TRUE(removed.has_value());
  // The address and the service type entry are missing now: with TTL 0 they would take away what
  // pavlet-b2 still relies on. The PTR is withdrawn all the same, since its target is the removed
  // instance.
  EXPECT_EQ(
      lines_of(responder.goodbye(*removed, kLanNets)),
      (std::vector<std::string>{"an _pavlet._tcp.local. PTR 0 shared pavlet-a1._pavlet._tcp.local.",
                                "an pavlet-a1._pavlet._tcp.local. SRV 0 flush pavlet.local.:3883",
                                "an pavlet-a1._pavlet._tcp.local. TXT 0 flush 2"}));
}

TEST(MdnsResponderTest, RefusesWhatCannotBeAnnounced) {
  ServiceResponder responder;
  ASSERT_TRUE(responder.add(service()).ok());
  ServiceInfo long_txt = service("pavlet-b");
  // One byte more than the single length byte in front of a TXT string can express.
  long_txt.txt = {std::string(256, 'x')};
  struct Case {
    const char* what;
    ServiceInfo info;
  };
  const Case cases[] = {
      {"the same full name again", service()},
      {"the same full name in other letter case", service("PAVLET-A1")},
      {"an instance label of 64 bytes", service(std::string(64, 'i'))},
      {"a TXT string of 256 bytes", long_txt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(responder.add(c.info).ok());
  }
  // A refused add leaves nothing behind: after four failures the first service is still the only
  // one.
  EXPECT_EQ(responder.services().size(), 1u);
  // Removing a name that was not added gives no service back, so there is nothing to say goodbye
  // for.
  EXPECT_FALSE(responder.remove(kType.prefixed("pavlet-zz")).has_value());
}

}  // namespace
}  // namespace pavlet::mdns
