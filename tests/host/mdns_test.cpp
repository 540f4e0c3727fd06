// The announcement's texts and rules, the hosts discovery lists, and the announcer's cases that
// need no network: no address, a broken slot, a slot already holding a responder. (The
// announcement on a link, its withdrawal and discovery run in mdns_two_hosts_test.sh, inside
// network namespaces of their own.)
#include "src/host/mdns.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace pavlet::testing {
namespace {

// White space is trimmed first, then trailing ".local" endings go, and an empty rest becomes
// "Pavlet host". So " .local.local " is trimmed to ".local.local", loses both endings and takes
// the default. The ending is matched with its letter case, which is why "desk.LOCAL" stays whole.
TEST(MdnsNamesTest, DisplayNameFromTheNodeName) {
  struct Case {
    std::string node;
    std::string expected;
  };
  const Case cases[] = {
      {"", "Pavlet host"},
      {"   \t", "Pavlet host"},
      {".local", "Pavlet host"},
      {" .local.local ", "Pavlet host"},
      {"Desk.local", "Desk"},
      {"desk.local.local", "desk"},
      {"desk.LOCAL", "desk.LOCAL"},
      {"desk.locals", "desk.locals"},
      {"  desk.local\n", "desk"},
      {"desk .local", "desk "},  // trimmed before the suffix goes
      {"\xe3\x80\x80"
       "desk\xc2\xa0",
       "desk"},                        // Unicode white space
      {"d\xffsk", "d\xef\xbf\xbdsk"},  // not UTF-8: U+FFFD
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    EXPECT_EQ(host_display_name_from(c.node), c.expected);
  }
  // Called without an argument, the name can depend on the machine, so the test asks only that it
  // is not empty.
  EXPECT_FALSE(host_display_name().empty());
}

TEST(MdnsNamesTest, InstanceAndServiceNames) {
  EXPECT_EQ(instance_name("k3j4h5g6f7"), "pavlet-k3j4h5g6f7");
  EXPECT_EQ(full_service_name(instance_name("k3j4h5g6f7")),
            "pavlet-k3j4h5g6f7._pavlet._tcp.local.");
  // A label holds 63 bytes; the cut never splits a character.
  EXPECT_EQ(instance_name(std::string(70, 'x')), "pavlet-" + std::string(56, 'x'));
  // The prefix "pavlet-" takes 7 of the 63 bytes and leaves 56. The 55 letters fit, but the first
  // two-byte character would end at byte 57, so it goes as a whole and the label is 62 bytes long.
  const std::string accents = std::string(55, 'x') + "\xc3\xa9\xc3\xa9";  // 55 + 2 + 2 bytes
  EXPECT_EQ(instance_name(accents), "pavlet-" + std::string(55, 'x'));

  auto plain = split_service_type(kMdnsServiceType);
  EXPECT_EQ(plain.type, "_pavlet._tcp.local.");
  EXPECT_FALSE(plain.subtype.has_value());
  // The text before "._sub." is the subtype, and what follows it is the type that remains.
  auto sub = split_service_type("_printer._sub._http._tcp.local.");
  EXPECT_EQ(sub.type, "_http._tcp.local.");
  EXPECT_EQ(sub.subtype, "_printer");
}

TEST(MdnsTxtRulesTest, TheAnnouncementsEntries) {
  auto txt = txt_strings(announcement_txt(8080, "k3j4h5g6f7", "Desk"));
  ASSERT_TRUE(txt.ok()) << txt.error();
  // The entries are compared as a set: sorting keeps the test independent of the order in which
  // they were built. The version is written out below, so a change of the announced version must
  // be made here too.
  std::sort(txt->begin(), txt->end());
  EXPECT_EQ(*txt,
            (std::vector<std::string>{"host=Desk", "oid=k3j4h5g6f7", "ver=1.6.5", "ws=8080"}));
}

TEST(MdnsTxtRulesTest, EntriesDnsSdRefuses) {
  struct Case {
    const char* what;
    TxtEntries entries;
    const char* error;  // none: accepted
  };
  // The limit counts the key, the '=' and the value, because a DNS TXT string carries its length
  // in a single byte. "host=" is 5 bytes, so a value of 250 makes 255 and passes, while 251 makes
  // 256 and is refused. A '=' is allowed in the value only, since the first one ends the key.
  const Case cases[] = {
      {"key, '=' and value of 255 bytes", {{"host", std::string(250, 'v')}}, nullptr},
      {"a value with '=' and non-ASCII text", {{"host", "a=b \xc3\xa9"}}, nullptr},
      {"an empty value", {{"host", ""}}, nullptr},
      {"256 bytes", {{"host", std::string(251, 'v')}}, "longer than 255 bytes"},
      {"a key holding '='", {{"ho=st", "x"}}, "not printable ASCII"},
      {"a key that is not ASCII", {{"h\xc3\xb6st", "x"}}, "not printable ASCII"},
      {"a key with a control byte", {{"ho\tst", "x"}}, "not printable ASCII"},
      {"an empty key", {{"", "x"}}, "empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto txt = txt_strings(c.entries);
    if (c.error == nullptr) {
      EXPECT_TRUE(txt.ok()) << txt.error();
    } else {
      ASSERT_FALSE(txt.ok());
      // Only a fragment of the message is compared, so its other words may change.
      EXPECT_NE(txt.error().find(c.error), std::string::npos) << txt.error();
    }
  }
}

TEST(MdnsDiscoveredHostTest, WebSocketPortOfTheTxtEntry) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  };
  // The whole text must be a decimal number from 0 to 65535, with at most one leading '+' and any
  // leading zeros; nothing is trimmed. The last case has 23 digits, more than 64 bits can hold,
  // and must give no port instead of a wrapped one.
  const Case cases[] = {
      {"8080", 8080},          {"+8080", 8080},         {"0", 0},
      {"65535", 65535},        {"08080", 8080},         {"80 80", std::nullopt},
      {"-1", std::nullopt},    {"70000", std::nullopt}, {"65536", std::nullopt},
      {"", std::nullopt},      {"+", std::nullopt},     {"++1", std::nullopt},
      {"8080a", std::nullopt}, {" 8080", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ws_port(c.text), c.port);
  }
}

TEST(MdnsDiscoveredHostTest, HostsFromResolvedServices) {
  // The instance name, the port 3883 and the last address are the same in each case; only the
  // entries, the listed addresses and the host name vary.
  auto resolved = [](std::vector<std::string> txt, std::vector<mdns::Ipv4> ips,
                     std::string host_name = "pavlet.local.") {
    return mdns::ServiceResolved{"pavlet-a1._pavlet._tcp.local.",
                                 std::move(host_name),
                                 3883,
                                 std::move(ips),
                                 std::move(txt),
                                 {198, 51, 100, 1}};
  };
  const mdns::Ipv4 a = {198, 51, 100, 1};
  // This address is numerically below the first yet is expected second, so the list must keep the
  // order it was given.
  const mdns::Ipv4 b = {10, 0, 0, 2};
  struct Case {
    const char* what;
    mdns::ServiceResolved service;
    const char* json;
  };
  // A key without a value differs from a missing key: "ver" alone gives the version "", no "ver"
  // gives null. Likewise "host" alone gives an empty name and does not fall back to the host name.
  // An unusable "ws" gives a null port but keeps the host in the list.
  const Case cases[] = {
      {"every entry", resolved({"ver=1.6.5", "ws=8080", "host=Desk", "oid=k3"}, {a, b}),
       R"({"name":"Desk","fullName":"pavlet-a1._pavlet._tcp.local.","ips":["198.51.100.1",)"
       R"("10.0.0.2"],"port":3883,"wsPort":8080,"version":"1.6.5"})"},
      {"no host entry: the host name without its trailing dots", resolved({}, {}, "desk.local.."),
       R"({"name":"desk.local","fullName":"pavlet-a1._pavlet._tcp.local.","ips":[],"port":3883,)"
       R"("wsPort":null,"version":null})"},
      {"keys in other letter case; ws with a plus sign",
       resolved({"VER=2", "Ws=+8080", "HOST=X"}, {a}),
       R"({"name":"X","fullName":"pavlet-a1._pavlet._tcp.local.","ips":["198.51.100.1"],)"
       R"("port":3883,"wsPort":8080,"version":"2"})"},
      {"entries without values", resolved({"ver", "ws", "host"}, {}),
       R"({"name":"","fullName":"pavlet-a1._pavlet._tcp.local.","ips":[],"port":3883,)"
       R"("wsPort":null,"version":""})"},
      {"ws out of range", resolved({"ws=70000"}, {}),
       R"({"name":"pavlet.local","fullName":"pavlet-a1._pavlet._tcp.local.","ips":[],)"
       R"("port":3883,"wsPort":null,"version":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The JSON is compared as text, so the order of its keys is checked as well.
    EXPECT_EQ(json::compact(discovered_host_value(discovered_host_from(c.service))), c.json);
  }
}

// --- The slot, where no network is needed -----------------------------------------------------

void break_slot(MdnsSlot& slot) {
  try {
    // The guard must still be alive at the throw: a holder left by an exception is what breaks the
    // slot. The exception is caught here so that the test can go on with the broken slot.
    auto guard = slot.lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
}

TEST(MdnsSlotTest, NoAddressSkipsTheAnnouncement) {
  // An empty list and a list in which no entry is a usable IPv4 address must end the same way: one
  // text does not parse, the other is the IPv6 loopback address.
  for (const auto& addresses :
       {std::vector<std::string>{}, std::vector<std::string>{"not an address", "::1"}}) {
    MdnsSlot slot;
    LogCapture log;
    announce_host(slot, "k3", 3883, 8080, addresses);
    EXPECT_FALSE(slot.lock()->has_value());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "app_lib::mdns info mDNS: no non-loopback IPs available, skipping "
                               "registration"}));
  }
}

TEST(MdnsSlotTest, ABrokenSlotIsNeitherAnnouncedNorBrowsed) {
  MdnsAnnouncer announcer;
  // The slot is broken before the capture starts, so the lines checked below come from the
  // announcer's own calls.
  break_slot(announcer.slot());
  LogCapture log;
  announcer.announce(Announcement{"k3", 3883, 8080});
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"app_lib::host warning mDNS responder not "
                                                   "started: mDNS responder mutex poisoned"}));
  EXPECT_TRUE(announcer.discover().empty());
  announcer.withdraw();
  // Reading the captured lines also takes them out: the warning was consumed by the check above.
  // An empty list here therefore means that neither discover() nor withdraw() logged anything.
  EXPECT_TRUE(log.lines().empty());
  // A broken slot can still be locked; the guard reports the damage, and withdraw() has not
  // repaired it.
  auto guard = announcer.slot().lock();
  EXPECT_TRUE(guard.broken());
  EXPECT_FALSE(guard->has_value());
}

TEST(MdnsSlotTest, AHeldAnnouncementStaysAsItIs) {
  MdnsSlot slot;
  *slot.lock() = MdnsResponder{"pavlet-old._pavlet._tcp.local.", nullptr};
  LogCapture log;
  // The address is a usable one, so the call cannot end early for want of an address. What stops
  // it is the responder already in the slot, although the identifier and both ports differ.
  announce_host(slot, "new", 4000, 9000, {"198.51.100.1"});
  EXPECT_TRUE(log.lines().empty());
  auto guard = slot.lock();
  ASSERT_TRUE(guard->has_value());
  EXPECT_EQ((*guard)->full_name, "pavlet-old._pavlet._tcp.local.");
  EXPECT_FALSE(guard.broken());
}

}  // namespace
}  // namespace pavlet::testing
