/*
 * Checks how a host describes itself: the session JSON, the host name taken from a request header,
 * the LAN addresses, and the Wi-Fi name with its cache. The network probe finds shell stubs
 * through PATH, so a test decides what the commands print, how they exit and how long they take.
 * The cache gets a clock and a probe from the test, so a minute passes by assigning a value and a
 * refresh can be held open while readers arrive.
 */
#include "src/api/host_session.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/async/kit.h"
#include "tests/support/runtime_test_util.h"
#include "tests/support/test_support.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::put_file;
using testing::slurp;
using testing::TempDir;

// --- The session's JSON and its parts ----------------------------------------------------------

TEST(HostSessionJson, HasEveryKeyInOrderWithNullsForWhatIsUnset) {
  OfficeManifest m{1, "k3j4h5g6f7", "Harbour \"Watch\"", 5, "1.6.5", std::nullopt, std::nullopt};
  // The HTTP port comes before the WebSocket port here, while the JSON puts wsPort first, so the
  // two are easy to swap.
  HostSession lan = assemble_host_session(m, "k3j4h5g6f7", 3883, 8080, "192.168.1.20", false,
                                          NetworkInfo::lan(), {});
  EXPECT_EQ(host_session_json(lan),
            "{\"wsUrl\":\"ws://192.168.1.20:8080\",\"wsPort\":8080,\"httpPort\":3883,"
            "\"persistenceDegraded\":false,\"network\":{\"kind\":\"lan\",\"ssid\":null},"
            "\"localIps\":[],\"officeId\":\"k3j4h5g6f7\",\"officeName\":\"Harbour \\\"Watch\\\"\","
            "\"officeShade\":null,\"officeCabinet\":null}");

  m.shade = "moss";
  m.cabinet = "oak";
  HostSession wifi =
      assemble_host_session(m, "k3j4h5g6f7", 40001, 40002, "", true,
                            NetworkInfo::wifi("Caf\u00E9 Net"), {"10.0.0.10", "192.168.1.20"});
  EXPECT_EQ(
      host_session_json(wifi),
      "{\"wsUrl\":\"ws://:40002\",\"wsPort\":40002,\"httpPort\":40001,"
      "\"persistenceDegraded\":true,\"network\":{\"kind\":\"wifi\",\"ssid\":\"Caf\u00E9 Net\"},"
      "\"localIps\":[\"10.0.0.10\",\"192.168.1.20\"],\"officeId\":\"k3j4h5g6f7\","
      "\"officeName\":\"Harbour \\\"Watch\\\"\",\"officeShade\":\"moss\","
      "\"officeCabinet\":\"oak\"}");
}

TEST(HostSessionJson, TheHostNameComesFromTheHostHeader) {
  struct Case {
    std::optional<std::string> header;
    std::string name;
  };
  // The name is what stands before the first colon. A missing header, or one with DEL, NUL or a
  // byte above 0x7F, gives localhost, while a tab passes. An empty header is not a missing one and
  // gives an empty name. The length 5 in the NUL row keeps the zero byte and the x, which a plain
  // literal would cut off.
  const std::vector<Case> cases = {
      {"10.0.0.5:3883", "10.0.0.5"},
      {"192.168.1.20", "192.168.1.20"},
      {"desk.local", "desk.local"},
      {"[fe80::1]:3883", "[fe80"},  // the first colon ends the name, as browsers are told
      {"a:b:c", "a"},
      {"", ""},
      {":3883", ""},
      {"tab\there", "tab\there"},
      {std::nullopt, "localhost"},
      {"caf\xC3\xA9.local", "localhost"},
      {std::string("nul\0x", 5), "localhost"},
      {"del\x7F", "localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("<none>"));
    std::optional<std::string_view> header;
    if (c.header) header = *c.header;
    EXPECT_EQ(session_host_name(header), c.name);
  }
}

TEST(HostSessionJson, ManifestSnapshotSeesTheLatestChange) {
  SharedManifest shared(OfficeManifest{1, "a", "Old", 1, "1.6.5", std::nullopt, std::nullopt});
  shared.update([](OfficeManifest& m) {
    m.name = "New";
    m.cabinet = "oak";
  });
  OfficeManifest snap = manifest_snapshot(shared);
  EXPECT_EQ(snap.name, "New");
  EXPECT_EQ(snap.cabinet, "oak");
  EXPECT_EQ(snap.shade, std::nullopt);
}

TEST(HostSessionJson, CurrentHostContextCopiesWhatIsPublishedAndNeverWaits) {
  rt::WatchCell<HostContext> host_state;
  EXPECT_EQ(current_host_context(host_state), std::nullopt);

  auto manifest = std::make_shared<SharedManifest>(
      OfficeManifest{1, "a", "Office", 1, "1.6.5", std::nullopt, std::nullopt});
  host_state.set(HostContext{"web", "/srv/office", "a", manifest, 3883, 8080});
  auto copy = current_host_context(host_state);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(copy->office_dir, "/srv/office");
  EXPECT_EQ(copy->http_port, 3883);
  EXPECT_EQ(copy->manifest, manifest) << "a copy shares the office's manifest";

  host_state.clear();
  EXPECT_EQ(current_host_context(host_state), std::nullopt);
  EXPECT_EQ(copy->ws_port, 8080) << "a copy outlives the host that published it";
}

// --- Addresses ---------------------------------------------------------------------------------

TEST(LanAddresses, SortedAsTextWithoutLoopbackOrDuplicates) {
  EXPECT_THAT(
      lan_ipv4_texts({{10, 0, 0, 9},
                      {127, 0, 0, 1},
                      {192, 168, 1, 2},
                      {10, 0, 0, 10},
                      {127, 0, 1, 1},
                      {9, 1, 1, 1},
                      {10, 0, 0, 9},
                      {0, 0, 0, 0},
                      {255, 255, 255, 255}}),
      ElementsAre("0.0.0.0", "10.0.0.10", "10.0.0.9", "192.168.1.2", "255.255.255.255", "9.1.1.1"));
  EXPECT_THAT(lan_ipv4_texts({{127, 0, 0, 1}}), IsEmpty());
}

TEST(LanAddresses, TheMachinesOwnListFollowsTheRule) {
  // The machine decides what is in the list, even nothing, so just the rules are checked. Looking
  // at neighbours is enough to find duplicates because the list is sorted.
  auto ips = lan_ipv4_addresses();
  EXPECT_TRUE(std::is_sorted(ips.begin(), ips.end()));
  EXPECT_EQ(std::adjacent_find(ips.begin(), ips.end()), ips.end());
  for (const auto& ip : ips)
    EXPECT_FALSE(ip.starts_with("127.")) << ip;
}

// --- The network commands ----------------------------------------------------------------------

TEST(NetworkOutput, ParsesWhatTheCommandsPrint) {
  EXPECT_EQ(ssid_from_iwgetid("Office WLAN\n"), "Office WLAN");
  EXPECT_EQ(ssid_from_iwgetid(" \t\n"), std::nullopt);
  EXPECT_EQ(ssid_from_iwgetid(""), std::nullopt);
  EXPECT_EQ(ssid_from_iwgetid("Caf\xE9\n"), "Caf\uFFFD");

  // The first line that begins exactly with "yes:" and has something after it wins. A trailing CR
  // is dropped, while blanks and the backslash before a colon stay part of the name, so My\:Net is
  // returned with its backslash.
  EXPECT_EQ(ssid_from_nmcli("no:Guest\nyes:Office\n"), "Office");
  EXPECT_EQ(ssid_from_nmcli("yes:\nyes:My\\:Net\n"), "My\\:Net");
  EXPECT_EQ(ssid_from_nmcli("yes:Cafe\r\nyes:Other"), "Cafe");
  EXPECT_EQ(ssid_from_nmcli("no:A\nyes: spaced \n"), " spaced ");
  EXPECT_EQ(ssid_from_nmcli("yes:Last"), "Last");
  EXPECT_EQ(ssid_from_nmcli("yes:\nno:X\n"), std::nullopt);
  EXPECT_EQ(ssid_from_nmcli(" yes:Indented\n"), std::nullopt);
  EXPECT_EQ(ssid_from_nmcli(""), std::nullopt);
}

// Stub "iwgetid" and "nmcli" in a directory that is the whole search path while the test runs.
// Each stub records its arguments in "<name>.log".
class NetworkStubs : public ::testing::Test {
 protected:
  // PATH belongs to the whole process. The old value is copied to a string before the change,
  // because setenv may invalidate the pointer from getenv.
  NetworkStubs() {
    const char* old = ::getenv("PATH");
    saved_path_ = old ? old : "";
    ::setenv("PATH", bin_.path().c_str(), 1);
  }
  // Runs before bin_ is destroyed, so PATH does not name a deleted directory.
  ~NetworkStubs() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  // The script logs before it runs the body, so a run that fails or hangs is still counted. Each
  // argument is followed by '|' and each run by a line break: "iwgetid -r" logs "-r|". It gets by
  // on printf and echo, which the shell has built in, as PATH leads to nothing but the stubs.
  void stub(const std::string& name, const std::string& body) {
    fs::path p = bin_ / name;
    put_file(p, "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + (bin_ / (name + ".log")).string() +
                    "'\necho >> '" + (bin_ / (name + ".log")).string() + "'\n" + body);
    ::chmod(p.c_str(), 0755);
  }
  // The argument lists of every run of `name`, one line each.
  std::string runs(const std::string& name) {
    fs::path log = bin_ / (name + ".log");
    return fs::exists(log) ? slurp(log) : "";
  }

  TempDir bin_;
  std::string saved_path_;
};

TEST_F(NetworkStubs, ProbeAsksIwgetidThenNmcliWithTheirFixedArguments) {
  struct Case {
    const char* what;
    std::optional<std::string> iwgetid;  // script body; none: not installed
    std::optional<std::string> nmcli;
    NetworkInfo expected;
    bool nmcli_runs;
  };
  // nmcli is asked when iwgetid is missing, fails or prints blanks; the "Stale" printed before
  // exit 1 is ignored, and so is the "Office" of an nmcli that exits with 8. Two layers of escapes
  // apply to My\:Net: the literal gives the script two backslashes, and the shell's printf makes
  // them one.
  const std::vector<Case> cases = {
      {"iwgetid names the network", "printf 'Office WLAN\\n'\n", "printf 'yes:Other\\n'\n",
       NetworkInfo::wifi("Office WLAN"), false},
      {"iwgetid missing", std::nullopt, "printf 'no:Guest\\nyes:Office\\n'\n",
       NetworkInfo::wifi("Office"), true},
      {"iwgetid fails", "printf 'Stale'\nexit 1\n", "printf 'yes:My\\\\:Net\\n'\n",
       NetworkInfo::wifi("My\\:Net"), true},
      {"iwgetid prints blanks", "printf '  \\n'\n", "printf 'yes:Cafe\\r\\n'\n",
       NetworkInfo::wifi("Cafe"), true},
      {"nmcli fails", "exit 255\n", "printf 'yes:Office\\n'\nexit 8\n", NetworkInfo::lan(), true},
      {"nmcli finds nothing active", std::nullopt, "printf 'yes:\\nno:Office\\n'\n",
       NetworkInfo::lan(), true},
      {"neither installed", std::nullopt, std::nullopt, NetworkInfo::lan(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the stubs and logs of the previous row; a leftover stub would count as installed.
    for (const auto& e : fs::directory_iterator(bin_.path()))
      fs::remove(e.path());
    if (c.iwgetid) stub("iwgetid", *c.iwgetid);
    if (c.nmcli) stub("nmcli", *c.nmcli);
    EXPECT_EQ(probe_network(kNetworkCommandTimeout), c.expected);
    if (c.iwgetid) {
      EXPECT_EQ(runs("iwgetid"), "-r|\n");
    }
    EXPECT_EQ(runs("nmcli"), c.nmcli_runs ? "-t|-f|ACTIVE,SSID|device|wifi|\n" : "");
  }
}

TEST_F(NetworkStubs, AHangingIwgetidIsCutOffAndNmcliStillAnswers) {
  // exec puts sleep in the shell's own process, so ending that process ends the sleep as well. The
  // full path is needed because PATH holds just the stubs.
  stub("iwgetid", "exec /bin/sleep 30\n");
  stub("nmcli", "printf 'yes:Backup\\n'\n");
  EXPECT_EQ(probe_network(200ms), NetworkInfo::wifi("Backup"));
  EXPECT_EQ(runs("nmcli"), "-t|-f|ACTIVE,SSID|device|wifi|\n");
}

// --- The cache ---------------------------------------------------------------------------------

class NetworkCacheTest : public ::testing::Test {
 protected:
  NetworkInfo read(NetworkCache& cache) {
    auto r = rt_.block_on([&cache]() { return read_network_info(cache); });
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : NetworkInfo{};
  }

  rt::test::Watchdog watchdog_;
  rt::Runtime rt_{rt::RuntimeOptions{.worker_threads = 4}};
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{}};
  std::atomic<int> probes_{0};
};

TEST_F(NetworkCacheTest, AValueLastsSixtySecondsFromTheEndOfItsProbe) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  now_ = t0;
  NetworkCache cache([this] { return now_.load(); },
                     [this] {
                       int n = ++probes_;
                       // The probe takes five seconds; the value's age counts from its end.
                       now_ = now_.load() + 5s;
                       return NetworkInfo::wifi("net" + std::to_string(n));
                     });

  EXPECT_EQ(read(cache), NetworkInfo::wifi("net1"));
  EXPECT_EQ(probes_, 1);
  // The probe ended at t0 + 5 s, so the age is 59.999 s and the value still holds. Counted from
  // the probe's start it would be 64.999 s and stale.
  now_ = t0 + 5s + 59999ms;  // 59 whole seconds after the probe ended
  EXPECT_EQ(read(cache), NetworkInfo::wifi("net1"));
  EXPECT_EQ(probes_, 1);
  // An age of exactly 60 s is already too old. This probe moves the clock on to t0 + 70 s, so the
  // read after it finds an age of zero.
  now_ = t0 + 5s + 60s;
  EXPECT_EQ(read(cache), NetworkInfo::wifi("net2"));
  EXPECT_EQ(probes_, 2);
  EXPECT_EQ(read(cache), NetworkInfo::wifi("net2"));
  EXPECT_EQ(probes_, 2);
}

TEST_F(NetworkCacheTest, CallersThatFindItStaleShareOneRefresh) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  // The clock stands still, so a reader that comes after the probe has ended finds a fresh value;
  // one that comes earlier has to wait for the probe in progress. The count is 1 either way.
  NetworkCache cache([this] { return now_.load(); },
                     [&] {
                       ++probes_;
                       std::unique_lock lock(mu);
                       cv.wait(lock, [&] { return release; });
                       return NetworkInfo::wifi("shared");
                     });
  std::vector<rt::JoinHandle<NetworkInfo>> readers;
  for (int i = 0; i < 8; ++i)
    readers.push_back(rt_.spawn([&cache]() { return read_network_info(cache); }));
  ASSERT_TRUE(rt::test::eventually([&] { return probes_ == 1; }));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& r : readers) {
    auto got = rt_.block_on(r.join());
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->ok());
    EXPECT_EQ(**got, NetworkInfo::wifi("shared"));
  }
  EXPECT_EQ(probes_, 1);
}

}  // namespace
}  // namespace pavlet
