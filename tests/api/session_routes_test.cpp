// "/api/session" and "/api/health" over real sockets.
#include <atomic>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_harness.h"
#include "src/api/host_session.h"
#include "src/base/clock.h"
#include "src/base/json_reader.h"

namespace pavlet {
namespace {

using testing::Reply;

class SessionRoutes : public testing::ApiServer {
 protected:
  void start_with(std::uint16_t ws_port) {
    // The first callback must return a pointer, so it aborts after recording the failure. The
    // second reads degraded_ on each call, so a test can change the answer while the server runs.
    start(BoardAccess{[](const ApiState&) -> BoardRooms* {
                        ADD_FAILURE() << "the session never closes rooms";
                        std::abort();
                      },
                      [this](const ApiState&) { return degraded_.load(); }},
          ws_port);
  }
  // Atomic, since the server may read it on another thread while the test body sets it.
  std::atomic<bool> degraded_{false};
};

TEST_F(SessionRoutes, TheSessionNamesTheHostAsTheBrowserReachedIt) {
  start_with(8080);
  struct Case {
    std::string head;
    std::string ws_url;
  };
  // The port in Host is dropped and ws_port takes its place, so 3883 in the first case turns into
  // 8080. A missing header or a host with non-ASCII bytes falls back to localhost, whereas a
  // present but empty Host is kept and leaves the host part blank.
  const std::vector<Case> cases = {
      {"Host: 10.0.0.5:3883\r\n", "ws://10.0.0.5:8080"},
      {"Host: 192.168.1.20\r\n", "ws://192.168.1.20:8080"},
      {"Host: desk.local\r\n", "ws://desk.local:8080"},
      {"", "ws://localhost:8080"},
      {"Host: caf\xC3\xA9.local:3883\r\n", "ws://localhost:8080"},
      {"Host: \r\n", "ws://:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    Reply r = get("/api/session", c.head);
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(json::Value::parse(r.body)["wsUrl"], c.ws_url);
  }
}

TEST_F(SessionRoutes, TheSessionHasEveryKeyInOrderAndFollowsTheOffice) {
  start_with(45678);
  Reply r = get("/api/session", "Host: 10.1.2.3:9\r\n");
  ASSERT_EQ(r.status, 200u);
  // The local addresses differ from machine to machine, so the expected list is built at run time
  // instead of written out.
  const std::string ips = json::compact(json::Value(lan_ipv4_addresses()));
  // The raw body is compared, since a comparison of parsed values could miss a change in key order
  // or spacing.
  EXPECT_EQ(r.body, "{\"wsUrl\":\"ws://10.1.2.3:45678\",\"wsPort\":45678,\"httpPort\":" +
                        std::to_string(port_) +
                        ",\"persistenceDegraded\":false,"
                        "\"network\":{\"kind\":\"wifi\",\"ssid\":\"Test Net\"},\"localIps\":" +
                        ips +
                        ",\"officeId\":\"k3j4h5g6f7\",\"officeName\":\"Harbour\","
                        "\"officeShade\":null,\"officeCabinet\":null}");

  // A rename and a shade are seen at the next read; so is degraded persistence.
  manifest_->update([](OfficeManifest& m) {
    m.name = "Quay";
    m.shade = "moss";
  });
  degraded_ = true;
  auto next = json::Value::parse(get("/api/session").body);
  EXPECT_EQ(next["officeName"], "Quay");
  EXPECT_EQ(next["officeShade"], "moss");
  EXPECT_TRUE(next["officeCabinet"].is_null());
  EXPECT_EQ(next["persistenceDegraded"], true);
}

TEST_F(SessionRoutes, HealthAnswersItsFourKeysInOrder) {
  start_with(8080);
  // Clock readings on both sides of the request bound nowMillis.
  const auto before = now_millis();
  Reply r = get("/api/health");
  const auto after = now_millis();
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, "application/json");
  auto v = json::Value::parse(r.body);
  std::vector<std::string> keys;
  // ElementsAre is order-sensitive, so this also needs json::Value to iterate in document order;
  // sorted keys would put httpPort first.
  for (auto it = v.begin(); it != v.end(); ++it)
    keys.push_back(it.key());
  EXPECT_THAT(keys, ::testing::ElementsAre("ok", "httpPort", "wsPort", "nowMillis"));
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["httpPort"], port_);
  EXPECT_EQ(v["wsPort"], 8080);
  EXPECT_GE(v["nowMillis"].get<std::uint64_t>(), before);
  EXPECT_LE(v["nowMillis"].get<std::uint64_t>(), after);
  // nowMillis is put back from the parsed reply because its value can't be known beforehand.
  EXPECT_EQ(r.body, "{\"ok\":true,\"httpPort\":" + std::to_string(port_) +
                        ",\"wsPort\":8080,\"nowMillis\":" + v["nowMillis"].dump() + "}");
}

}  // namespace
}  // namespace pavlet
