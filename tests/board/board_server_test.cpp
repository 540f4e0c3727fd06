// The board server through real sockets on loopback: what a peer receives first, the answers
// to its messages, the relay between peers, presence and its owners, the room paths and their
// close codes, malformed frames, keep-alive, and the rooms' storage across a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/ws_test_support.h"

namespace pavlet::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

crdt::AwarenessUpdate presence_of(const std::optional<crdt::SyncMessage>& m) {
  if (!m || !std::holds_alternative<crdt::AwarenessMessage>(*m)) {
    ADD_FAILURE() << "not a presence message";
    return {};
  }
  return std::get<crdt::AwarenessMessage>(*m).update;
}

bool logged(LogCapture& logs, const std::string& line) {
  return eventually([&] {
    for (const auto& l : logs.lines())
      if (l.find(line) != std::string::npos) return true;
    return false;
  });
}

class WsServerTest : public WsFixture {};

TEST_F(WsServerTest, OpeningIsSyncStep1ThenPresenceWhenTheRoomHasAny) {
  start();
  auto a = peer("/office:abc/board:k2");
  auto first = a->next_message();
  ASSERT_TRUE(first && std::holds_alternative<crdt::SyncStep1>(*first));
  EXPECT_TRUE(std::get<crdt::SyncStep1>(*first).state_vector.empty());
  // No presence in an empty room: the next message is the answer to a query, naming nobody.
  ASSERT_TRUE(a->send(crdt::AwarenessQuery{}));
  EXPECT_TRUE(presence_of(a->next_message()).clients.empty());

  ASSERT_TRUE(a->send(presence(100, 1, R"({"user":{"name":"A"}})")));
  EXPECT_EQ(presence_of(a->next_message()).clients.at(100).state, R"({"user":{"name":"A"}})");
  ASSERT_TRUE(a->send(update_message(text_update(7, 0, "hello"))));
  ASSERT_TRUE(a->next_message());  // its own update comes back

  auto b = peer("/office:abc/board:k2");
  auto b_first = b->next_message();
  ASSERT_TRUE(b_first && std::holds_alternative<crdt::SyncStep1>(*b_first));
  EXPECT_EQ(std::get<crdt::SyncStep1>(*b_first).state_vector.get(7), 5u);
  const auto b_presence = presence_of(b->next_message());
  ASSERT_EQ(b_presence.clients.size(), 1u);
  EXPECT_EQ(b_presence.clients.at(100).clock, 1u);
}

TEST_F(WsServerTest, Step1IsAnsweredWithWhatThePeerLacks) {
  start();
  auto a = joined();
  ASSERT_TRUE(a->send(update_message(text_update(7, 0, "hello "))));
  ASSERT_TRUE(a->send(update_message(text_update(7, 6, "world"))));
  ASSERT_TRUE(a->next_message());
  ASSERT_TRUE(a->next_message());

  auto b = joined();
  EXPECT_EQ(room_text_seen_by(*b), "hello world");
  // A peer that has everything still gets a sync step 2 (with an update that changes nothing).
  crdt::StateVector all;
  all.set(7, 11);
  ASSERT_TRUE(b->send(step1(all)));
  auto reply = b->next_message();
  ASSERT_TRUE(reply && std::holds_alternative<crdt::SyncStep2>(*reply));
  EXPECT_EQ(text_after(std::get<crdt::SyncStep2>(*reply).update), "");
}

TEST_F(WsServerTest, UpdateReachesEveryPeerAsTheSameBytes) {
  start();
  auto a = joined();
  auto b = joined();
  auto other_room = joined("/office:abc/index");
  ASSERT_TRUE(a->send(update_message(text_update(7, 0, "hi"))));
  auto at_a = a->next();
  auto at_b = b->next();
  ASSERT_TRUE(at_a && at_b);
  EXPECT_EQ(*at_a, *at_b);
  auto decoded = crdt::decode_sync_messages(*at_b);
  ASSERT_TRUE(decoded.ok());
  ASSERT_TRUE(std::holds_alternative<crdt::SyncUpdate>(decoded->messages.at(0)));
  EXPECT_EQ(text_after(std::get<crdt::SyncUpdate>(decoded->messages[0]).update), "hi");
  EXPECT_FALSE(other_room->next(200ms)) << "a change of one room reached another";
}

TEST_F(WsServerTest, PresenceIsEchoedAndRemovedWhenItsPeerLeaves) {
  start();
  auto a = joined();
  auto b = joined();
  const std::string state = R"({"user":{"id":"u1","name":"A","color":"#f00"}})";
  ASSERT_TRUE(a->send(presence(100, 3, state)));
  EXPECT_EQ(presence_of(a->next_message()).clients.at(100).state, state);
  EXPECT_EQ(presence_of(b->next_message()).clients.at(100).state, state);

  a->close();
  const auto removal = presence_of(b->next_message());
  ASSERT_EQ(removal.clients.size(), 1u);
  EXPECT_EQ(removal.clients.at(100).state, "null");
  EXPECT_EQ(removal.clients.at(100).clock, 4u);
}

TEST_F(WsServerTest, PresenceBelongsToThePeerThatNamedItFirst) {
  start();
  auto a = joined();
  auto b = joined();
  ASSERT_TRUE(a->send(presence(100, 1, R"({"n":"A"})")));
  ASSERT_TRUE(a->next_message());
  ASSERT_TRUE(b->next_message());

  // B can neither change nor remove A's presence; its own client in the same frame counts.
  crdt::AwarenessUpdate both;
  both.clients[100] = crdt::AwarenessUpdateEntry{5, "null"};
  both.clients[200] = crdt::AwarenessUpdateEntry{1, R"({"n":"B"})"};
  ASSERT_TRUE(b->send(crdt::AwarenessMessage{both}));
  const auto relayed = presence_of(b->next_message());
  EXPECT_EQ(relayed.clients.count(100), 0u);
  EXPECT_EQ(relayed.clients.count(200), 1u);
  ASSERT_TRUE(a->next_message());

  // B leaves: only its own client goes.
  b->close();
  const auto removal = presence_of(a->next_message());
  ASSERT_EQ(removal.clients.size(), 1u);
  EXPECT_EQ(removal.clients.at(200).state, "null");
  ASSERT_TRUE(a->send(crdt::AwarenessQuery{}));
  const auto now = presence_of(a->next_message());
  ASSERT_EQ(now.clients.size(), 1u);
  EXPECT_EQ(now.clients.at(100).state, R"({"n":"A"})");

  // Once A has gone, its client id is free for a new connection (a reload of the same page).
  auto c = peer("/office:abc/board:k2");
  ASSERT_TRUE(c->next_message());                                // sync step 1
  EXPECT_EQ(presence_of(c->next_message()).clients.size(), 1u);  // A's presence
  a->close();
  EXPECT_EQ(presence_of(c->next_message()).clients.at(100).state, "null");
  ASSERT_TRUE(c->send(presence(100, 9, R"({"n":"A again"})")));
  EXPECT_EQ(presence_of(c->next_message()).clients.at(100).state, R"({"n":"A again"})");
  auto d = peer("/office:abc/board:k2");
  ASSERT_TRUE(d->next_message());
  ASSERT_TRUE(d->next_message());
  ASSERT_TRUE(d->send(presence(100, 10, R"({"n":"not mine"})")));
  ASSERT_TRUE(d->send(crdt::AwarenessQuery{}));
  EXPECT_EQ(presence_of(d->next_message()).clients.at(100).state, R"({"n":"A again"})");
}

// A session can end for a reason other than its reader (the server's stop, the room closed, a
// failed write) while the reader still handles a frame. Whatever that frame announces must not
// be claimed by the departed peer: the id would stay owned by a dead connection until the room
// is evicted, and the browser reconnecting with it could never show its presence again.
TEST_F(WsServerTest, PresenceAnnouncedAfterThePeerHasGoneIsNotClaimed) {
  // Not a test of the keep-alive: a pong that a busy machine delays must not end the session.
  options_.peer.keepalive_interval = std::chrono::seconds(20);
  options_.peer.silence_limit = std::chrono::seconds(50);
  serve();
  tcp::acceptor listener(rt_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = listener.local_endpoint().port();
  auto client = std::async(std::launch::async, [port] {
    return std::make_unique<TestPeer>(port, "/office:abc/board:k2");
  });
  auto ws = run([&]() -> asio::awaitable<std::shared_ptr<WsStream>> {
    // On a strand of its own, as the server's accept loop gives every connection: the session's
    // reads and pings complete on the runtime's threads.
    auto socket = co_await listener.async_accept(rt::new_strand(listener.get_executor()),
                                                 asio::use_awaitable);
    auto stream = std::make_shared<WsStream>(std::move(socket));
    co_await stream->async_accept(asio::use_awaitable);
    co_return stream;
  });
  std::unique_ptr<TestPeer> peer = client.get();
  const SharedSlot slot = open(board("k2"), /*as_connection=*/true);
  ASSERT_NE(slot, nullptr);
  auto token = rt::CancellationToken();
  PeerSession session = run([&] { return serve_peer(ws, slot, token, options_.peer); });
  ASSERT_TRUE(peer->next_message());  // sync step 1

  run([&] { return remove_peer_presence(slot, session.presence); });
  ASSERT_TRUE(peer->send(presence(300, 1, R"({"n":"late"})")));
  // The answer to a later step 1 shows the presence frame has been handled.
  ASSERT_TRUE(peer->send(step1()));
  ASSERT_TRUE(peer->next_message());

  const auto awareness = parts(slot).awareness;
  const auto owners = run([&]() -> asio::awaitable<std::size_t> {
    auto room = co_await awareness->read();
    co_return room->presence_owners.count(300);
  });
  EXPECT_EQ(owners, 0u);
  token.cancel();
}

// The next presence message of `p` that names `client`, skipping everything else; none when
// none comes before the deadline.
std::optional<crdt::AwarenessUpdateEntry> next_presence_of(TestPeer& p, crdt::ClientID client) {
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto m = p.next_message(1s);
    if (!m || !std::holds_alternative<crdt::AwarenessMessage>(*m)) continue;
    const auto& clients = std::get<crdt::AwarenessMessage>(*m).update.clients;
    if (auto it = clients.find(client); it != clients.end()) return it->second;
  }
  return std::nullopt;
}

// A browser whose network dropped comes back with its client id while the host still holds its
// old, half-open socket: the old connection is pinged at once and, as it cannot answer, ended;
// the presence the browser sent then shows. The keep-alive alone would take far longer here.
TEST_F(WsServerTest, APresenceHeldByAHalfOpenSocketGoesToTheReconnectedPeer) {
  options_.peer.keepalive_interval = std::chrono::seconds(20);
  options_.peer.silence_limit = std::chrono::seconds(50);
  start();
  auto watcher = joined();
  auto old_socket = peer("/office:abc/board:k2", /*reading=*/false);  // answers no ping
  ASSERT_TRUE(old_socket->send(presence(100, 3, R"({"n":"before"})")));
  auto seen = next_presence_of(*watcher, 100);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->state, R"({"n":"before"})");

  auto back = joined();
  ASSERT_TRUE(back->send(presence(100, 4, R"({"n":"back"})")));
  // The old socket's presence is removed, then the reconnected peer's shows.
  std::optional<crdt::AwarenessUpdateEntry> shown;
  while ((shown = next_presence_of(*watcher, 100)) && shown->state == "null") {
  }
  ASSERT_TRUE(shown) << "the reconnected peer's presence never showed";
  EXPECT_EQ(shown->state, R"({"n":"back"})");
  old_socket->start_reading();
  EXPECT_TRUE(old_socket->wait_ended());
  // The id is the reconnected peer's now: it changes it, and its leaving removes it.
  ASSERT_TRUE(back->send(presence(100, 20, R"({"n":"still back"})")));
  shown = next_presence_of(*watcher, 100);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->state, R"({"n":"still back"})");
  back->close();
  shown = next_presence_of(*watcher, 100);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->state, "null");
}

// An owner that answers the ping keeps its id; the other connection's claim lapses, so the id
// stays the owner's also when it leaves later.
TEST_F(WsServerTest, ALiveOwnerKeepsItsPresenceWhenAnotherConnectionNamesIt) {
  options_.peer.keepalive_interval = std::chrono::seconds(20);
  options_.peer.silence_limit = std::chrono::seconds(50);
  options_.peer.presence_challenge = 300ms;
  start();
  auto owner = joined();
  ASSERT_TRUE(owner->send(presence(100, 3, R"({"n":"owner"})")));
  ASSERT_TRUE(owner->next_message());
  auto other = joined();
  ASSERT_TRUE(other->next_message());  // the owner's presence
  ASSERT_TRUE(other->send(presence(100, 9, R"({"n":"impostor"})")));

  const auto awareness = parts(open(board("k2"))).awareness;
  auto claims = [&] {
    return run([&]() -> asio::awaitable<std::size_t> {
      auto room = co_await awareness->read();
      co_return room->presence_claims.size();
    });
  };
  ASSERT_TRUE(rt::test::eventually([&] { return claims() == 1; }));
  ASSERT_TRUE(
      rt::test::eventually([&] { return claims() == 0; }));  // the owner answered: the claim lapsed
  ASSERT_TRUE(owner->send(crdt::AwarenessQuery{}));
  auto now = presence_of(owner->next_message());
  EXPECT_EQ(now.clients.at(100).state, R"({"n":"owner"})");

  owner->close();
  auto removal = next_presence_of(*other, 100);
  ASSERT_TRUE(removal);
  EXPECT_EQ(removal->state, "null");
  ASSERT_TRUE(other->send(crdt::AwarenessQuery{}));
  const auto all = presence_of(other->next_message());
  const auto it = all.clients.find(100);
  EXPECT_TRUE(it == all.clients.end() || it->second.state == "null");
}

// A presence message naming `count` client ids from `first` on.
crdt::SyncMessage presence_of_ids(crdt::ClientID first, std::size_t count) {
  crdt::AwarenessUpdate update;
  for (std::size_t i = 0; i < count; ++i)
    update.clients[first + i] = crdt::AwarenessUpdateEntry{1, R"({"n":"x"})"};
  return crdt::AwarenessMessage{std::move(update)};
}

// The client ids of a presence message whose state is `state` ("null": removed).
std::size_t count_in_state(const crdt::AwarenessUpdate& update, const std::string& state) {
  return static_cast<std::size_t>(
      std::count_if(update.clients.begin(), update.clients.end(),
                    [&](const auto& e) { return e.second.state == state; }));
}

// A browser names one presence client id. A connection may own a few, over several messages,
// but a message that would take it past them is refused and ends its session, nothing of it
// shown. A leaver's ids go to the room in one removal, however many it held.
TEST_F(WsServerTest, PresenceIdsPerConnectionAreBoundedAndALeaverGoesInOneMessage) {
  start();
  auto watcher = joined();
  auto owner = joined();
  ASSERT_TRUE(owner->send(presence_of_ids(1000, 10)));
  ASSERT_TRUE(owner->send(presence_of_ids(1010, kMaxPresenceIdsPerPeer - 10)));
  EXPECT_EQ(presence_of(watcher->next_message()).clients.size(), 10u);
  EXPECT_EQ(presence_of(watcher->next_message()).clients.size(), kMaxPresenceIdsPerPeer - 10);

  struct Case {
    const char* name;
    std::vector<crdt::SyncMessage> messages;
    std::size_t shown;  // ids the room took before the refused message
  };
  const std::vector<Case> cases = {
      {"one message of one id too many", {presence_of_ids(2000, kMaxPresenceIdsPerPeer + 1)}, 0},
      {"one id more after as many as it may own",
       {presence_of_ids(3000, kMaxPresenceIdsPerPeer), presence_of_ids(3100, 1)},
       kMaxPresenceIdsPerPeer},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto greedy = joined();
    ASSERT_TRUE(greedy->next_message());  // the room's presence
    for (const auto& m : c.messages)
      ASSERT_TRUE(greedy->send(m));
    EXPECT_TRUE(greedy->wait_ended());
    if (c.shown == 0) continue;
    EXPECT_EQ(count_in_state(presence_of(watcher->next_message()), R"({"n":"x"})"), c.shown);
    const auto removal = presence_of(watcher->next_message());
    EXPECT_EQ(removal.clients.size(), c.shown);
    EXPECT_EQ(count_in_state(removal, "null"), c.shown);
  }
  ASSERT_TRUE(watcher->send(crdt::AwarenessQuery{}));
  const auto shown = presence_of(watcher->next_message());
  EXPECT_EQ(shown.clients.size(), kMaxPresenceIdsPerPeer) << "a refused message showed";
  EXPECT_EQ(shown.clients.count(1000), 1u);

  owner->close();
  const auto removal = presence_of(watcher->next_message());
  EXPECT_EQ(removal.clients.size(), kMaxPresenceIdsPerPeer);
  EXPECT_EQ(count_in_state(removal, "null"), kMaxPresenceIdsPerPeer);
  ASSERT_TRUE(watcher->send(crdt::AwarenessQuery{}));
  EXPECT_TRUE(presence_of(watcher->next_message()).clients.empty());
}

struct PathCase {
  const char* path;
  bool accepted;
};

TEST_F(WsServerTest, RoomPathsAreAcceptedOrRefusedWithOfficeClosed) {
  const std::string id64(64, 'a');
  const std::string id65(65, 'a');
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/office:abc/index", true},
      {"/office:abc/index?x=1", true},
      {"////office:abc/board:k2", true},
      {"/office:abc/board:" + id64, true},
      {"/office:abc/board:" + id65, false},
      {"/office:abc/index/", false},
      {"/office:abc/Index", false},
      {"/office:abc/board:", false},
      {"/office:abc/board:K2", false},
      {"/office:abc/board:k-2", false},
      {"/office:abc/board:..", false},
      {"/office:abc", false},
      {"/office:abcd/index", false},
      {"/office:ab/index", false},
      {"/board:k2", false},
      {"/index", false},
      {"/", false},
  };
  start();
  for (const auto& [path, accepted] : cases) {
    SCOPED_TRACE(path);
    auto p = peer(path);
    if (accepted) {
      auto first = p->next_message();
      EXPECT_TRUE(first && std::holds_alternative<crdt::SyncStep1>(*first));
      continue;
    }
    ASSERT_TRUE(p->wait_ended());
    EXPECT_EQ(p->close_reason().code, kCloseOfficeClosed);
    EXPECT_EQ(std::string(p->close_reason().reason.data(), p->close_reason().reason.size()),
              "office-closed");
    EXPECT_EQ(p->pending(), 0u);
  }
}

TEST_F(WsServerTest, RefusalsAreLoggedWithTheirPathCutShort) {
  LogCapture logs;
  start();
  auto root = peer("/");
  ASSERT_TRUE(root->wait_ended());
  EXPECT_TRUE(logged(logs, "app_lib::websocket info Refused room  (office abc is open)"));

  const std::string long_path = "/office:abc/" + std::string(5000, 'x');
  auto long_one = peer(long_path);
  ASSERT_TRUE(long_one->wait_ended());
  EXPECT_TRUE(logged(logs, "Refused room office:abc/" + std::string(kLoggedPathMax - 11, 'x') +
                               "... (office abc is open)"));
}

TEST_F(WsServerTest, RefusalDoesNotWaitForAPeerThatNeverAnswersTheClose) {
  start();
  auto tasks = [this] {
    return run([this]() -> asio::awaitable<std::size_t> {
      auto slot = co_await server().server_slot.lock();
      co_return (*slot)->tracker.len();
    });
  };
  // A peer that reads nothing never answers the close frame: its connection task must end
  // anyway, leaving only the accept loop.
  auto mute = peer("/office:abc/nowhere", /*reading=*/false);
  EXPECT_TRUE(eventually([&] { return tasks() == 1u; }))
      << "the refused connection still waits for its close reply";
  mute->start_reading();
  ASSERT_TRUE(mute->wait_ended());
  EXPECT_EQ(mute->close_reason().code, kCloseOfficeClosed);
}

// A failure is logged as an error whatever its text says: even one worded like the refusal of a
// board that is no case file is a failure, not that refusal.
TEST_F(WsServerTest, RoomThatCannotOpenIsRefusedWithBoardOpenFailed) {
  LogCapture logs;
  std::mutex fault_mu;
  std::string fault;
  faults_->set_fail([&](std::string_view step, std::string_view) -> std::optional<std::string> {
    std::lock_guard lock(fault_mu);
    if (step == "open") return fault;
    return std::nullopt;
  });
  start();
  for (const std::string& text : {std::string("disk on fire"), std::string(kNotACaseFile)}) {
    {
      std::lock_guard lock(fault_mu);
      fault = text;
    }
    auto p = peer("/office:abc/board:k2");
    ASSERT_TRUE(p->wait_ended());
    EXPECT_EQ(p->close_reason().code, kCloseBoardOpenFailed);
    EXPECT_EQ(std::string(p->close_reason().reason.data(), p->close_reason().reason.size()),
              "board-open-failed");
    EXPECT_TRUE(logged(logs, "app_lib::websocket error Failed to open board board:k2: " + text))
        << text;
    EXPECT_FALSE(registered(board("k2")));
  }

  faults_->set_fail(nullptr);
  auto retry = joined();
  auto slot = open(board("k2"));
  EXPECT_EQ(parts(slot).connections, 1u) << "the refused connection was counted";
}

TEST_F(WsServerTest, RequestsThatAreNoUpgradeOrNeverFinishEndQuietly) {
  start();
  LogCapture logs;
  asio::io_context ioc;
  const tcp::endpoint server(asio::ip::address_v4::loopback(), port_);
  {
    tcp::socket plain(ioc);
    plain.connect(server);
    const std::string request = "GET /office:abc/index HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(plain, asio::buffer(request));
    std::string answer;
    beast::error_code ec;
    std::array<char, 1024> buf;
    for (;;) {
      std::size_t n = plain.read_some(asio::buffer(buf), ec);
      if (ec) break;
      answer.append(buf.data(), n);
    }
    EXPECT_THAT(answer, ::testing::Not(HasSubstr("101")));
  }
  {
    // Says nothing at all: dropped when the handshake time is over.
    tcp::socket mute(ioc);
    mute.connect(server);
    std::array<char, 16> buf;
    beast::error_code ec;
    mute.read_some(asio::buffer(buf), ec);
    EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
  }
  for (const auto& line : logs.lines())
    EXPECT_THAT(line, ::testing::Not(HasSubstr("app_lib::websocket")));
}

// ---- malformed and unusual frames ----

std::vector<crdt::SyncMessage> many_step1s(std::size_t n) {
  return std::vector<crdt::SyncMessage>(n, step1());
}

struct FrameCase {
  const char* name;
  crdt::Bytes frame;
  bool ends_session;
  int replies;  // sync step 2 / presence replies expected before the probe's
};

TEST_F(WsServerTest, FramesAreHandledOrEndTheSessionAsTheirKindSays) {
  crdt::Bytes step1_bytes = crdt::encode_sync_message(step1());
  crdt::Bytes cut_step1 = step1_bytes;
  cut_step1.push_back(crdt::kMessageSync);
  cut_step1.push_back(crdt::kSyncStep1);
  cut_step1.push_back(5);  // a state vector of 5 bytes, of which one is there
  cut_step1.push_back(1);
  crdt::Bytes cut_update = crdt::encode_sync_message(step1());
  for (std::uint8_t b : {crdt::kMessageSync, crdt::kSyncUpdate, std::uint8_t{3}, std::uint8_t{1},
                         std::uint8_t{1}, std::uint8_t{9}})
    cut_update.push_back(b);  // an update whose length fits the frame and whose payload is short
  const std::vector<FrameCase> cases = {
      {"empty frame", {}, false, 0},
      {"two sync step 1 in one frame", frame_of({step1(), step1()}), false, 1},
      {"last message cut short", cut_step1, false, 1},
      {"auth granted", {crdt::kMessageAuth, crdt::kAuthPermitted}, false, 0},
      {"presence query", {crdt::kMessageAwarenessQuery}, false, 1},
      {"sync sub-kind 3", {crdt::kMessageSync, 3, 0}, true, 0},
      {"kind 4, well formed", crdt::encode_sync_message(crdt::CustomMessage{4, {1, 2}}), true, 0},
      {"kind 256", {0x80, 0x02, 0}, true, 0},
      {"auth denied", crdt::encode_sync_message(crdt::AuthMessage{"no"}), true, 0},
      {"step 1 then an update cut short", cut_update, true, 0},
      {"update that does not decode",
       {crdt::kMessageSync, crdt::kSyncStep2, 2, 0xff, 0xff},
       true,
       0},
      {"as many messages as a frame may hold", frame_of(many_step1s(kMaxMessagesPerFrame)), false,
       1},
      {"more messages than a frame may hold", frame_of(many_step1s(kMaxMessagesPerFrame + 1)), true,
       0},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = joined();
    ASSERT_TRUE(p->send(c.frame));
    if (c.ends_session) {
      ASSERT_TRUE(p->wait_ended());
      EXPECT_EQ(p->pending(), 0u) << "the replies of a refused frame were sent";
      EXPECT_EQ(p->close_reason().code, 0) << "the host sent a close frame";
      continue;
    }
    for (int i = 0; i < c.replies; ++i)
      EXPECT_TRUE(p->next_message());
    // The session goes on: a probe is still answered.
    EXPECT_EQ(room_text_seen_by(*p), "");
  }
}

// A client frame holding `payload`; with `announced`, its header claims that many bytes instead.
crdt::Bytes raw_frame(std::uint8_t opcode, const crdt::Bytes& payload,
                      std::optional<std::uint64_t> announced = std::nullopt) {
  crdt::Bytes out = frame_header(opcode, announced.value_or(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A frame announcing more than 16 MiB ends the session at its header, without waiting for a
// payload a peer may never send; what the peer sent before it, in the same write, is applied. A
// frame of exactly the limit is read whole.
TEST_F(WsServerTest, AFrameOverSixteenMebibytesEndsTheSessionAtItsHeader) {
  // Only the limit may end a session here, and no pong may cut into the frames written by hand.
  options_.peer.keepalive_interval = std::chrono::minutes(5);
  options_.peer.silence_limit = std::chrono::minutes(10);
  start();
  constexpr std::uint8_t kText = 1;
  constexpr std::uint8_t kBinary = 2;
  {
    SCOPED_TRACE("one byte over the limit, after an update in the same write");
    auto p = joined();
    crdt::Bytes bytes =
        raw_frame(kBinary, crdt::encode_sync_message(update_message(text_update(7, 0, "kept"))));
    const crdt::Bytes over = raw_frame(kText, crdt::Bytes(1024, 'a'), kWsMaxFrameBytes + 1);
    bytes.insert(bytes.end(), over.begin(), over.end());
    ASSERT_TRUE(p->send_raw(bytes));
    EXPECT_TRUE(p->wait_ended(30s)) << "the host waits for the frame's payload";
  }
  {
    SCOPED_TRACE("a text frame of the limit");
    auto p = joined();
    ASSERT_TRUE(p->send_raw(raw_frame(kText, crdt::Bytes(kWsMaxFrameBytes, 'a'))));
    EXPECT_EQ(room_text_seen_by(*p), "kept");
  }
}

// Every sync step 1 would be answered with all the peer lacks and every query with all presence:
// a frame of many would cost the document's size many times over. The frame's last state vector,
// read once the frame is applied, and one presence answer them all, in the order their kinds
// came.
TEST_F(WsServerTest, AFrameIsAnsweredOncePerKindFromItsLastStateVector) {
  start();
  auto p = joined();
  ASSERT_TRUE(p->send(update_message(text_update(7, 0, "hello"))));
  ASSERT_TRUE(p->next_message());
  ASSERT_TRUE(p->send(presence(100, 1, R"({"n":"A"})")));
  ASSERT_TRUE(p->next_message());
  crdt::StateVector all;
  all.set(7, 5);

  struct Case {
    const char* name;
    std::vector<crdt::SyncMessage> frame;
    bool step2_first;
    const char* lacked;  // the text the sync step 2 carries
  };
  const std::vector<Case> cases = {
      {"the last vector has everything", {step1(), crdt::AwarenessQuery{}, step1(all)}, true, ""},
      {"the last vector has nothing",
       {crdt::AwarenessQuery{}, step1(all), step1()},
       false,
       "hello"},
      {"many of each",
       [&] {
         std::vector<crdt::SyncMessage> m(40, step1());
         m.insert(m.end(), 40, crdt::AwarenessQuery{});
         return m;
       }(),
       true, "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(p->send(frame_of(c.frame)));
    auto first = p->next_message();
    auto second = p->next_message();
    ASSERT_TRUE(first && second);
    const auto& step2 = c.step2_first ? *first : *second;
    const auto& answer = c.step2_first ? *second : *first;
    ASSERT_TRUE(std::holds_alternative<crdt::SyncStep2>(step2));
    EXPECT_EQ(text_after(std::get<crdt::SyncStep2>(step2).update), c.lacked);
    EXPECT_EQ(presence_of(answer).clients.size(), 1u);
    // Nothing more came for that frame: the next message answers the probe.
    EXPECT_EQ(room_text_seen_by(*p), "hello");
  }
}

// A subdocument costs the host a whole document of memory for a few bytes of update: a peer
// that sends more than a document may take ends its session, and nothing of it is applied.
TEST_F(WsServerTest, ASubdocumentFloodEndsTheSessionWithNothingApplied) {
  start();
  struct Case {
    const char* name;
    std::vector<crdt::Bytes> updates;  // each in a frame of its own; the last one is refused
  };
  const std::size_t half = crdt::kMaxPeerSubdocuments / 2 + 1;
  const std::vector<Case> cases = {
      {"in one update", {subdoc_update(40, 0, 20 * crdt::kMaxPeerSubdocuments)}},
      {"over several updates", {subdoc_update(41, 0, half), subdoc_update(41, half, half)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto room = joined("/office:abc/board:flood" + std::to_string(&c - cases.data()));
    for (std::size_t i = 0; i + 1 < c.updates.size(); ++i) {
      ASSERT_TRUE(room->send(update_message(c.updates[i])));
      ASSERT_TRUE(room->next_message());
    }
    crdt::StateVector before;
    {
      ASSERT_TRUE(room->send(step1()));
      auto reply = room->next_message();
      ASSERT_TRUE(reply && std::holds_alternative<crdt::SyncStep2>(*reply));
      auto held = crdt::decode_update_v1(std::get<crdt::SyncStep2>(*reply).update);
      ASSERT_TRUE(held.ok());
      for (const auto& [client, list] : held->blocks)
        before.set(client, list.end_clock());
    }
    ASSERT_TRUE(room->send(update_message(c.updates.back())));
    ASSERT_TRUE(room->wait_ended());
    EXPECT_EQ(room->pending(), 0u) << "the refused update was applied and broadcast";

    auto probe = peer("/office:abc/board:flood" + std::to_string(&c - cases.data()));
    auto opening = probe->next_message();
    ASSERT_TRUE(opening && std::holds_alternative<crdt::SyncStep1>(*opening));
    EXPECT_EQ(std::get<crdt::SyncStep1>(*opening).state_vector, before);
  }
}

TEST_F(WsServerTest, TextMessagesAreIgnoredAndUpdatesBeforeAFailureStay) {
  start();
  auto p = joined();
  ASSERT_TRUE(p->send(crdt::Bytes{'h', 'i'}, /*binary=*/false));
  EXPECT_EQ(room_text_seen_by(*p), "");

  crdt::Bytes frame = frame_of({update_message(text_update(7, 0, "kept")), step1()});
  frame.push_back(crdt::kMessageSync);
  frame.push_back(crdt::kSyncUpdate);
  frame.push_back(2);
  frame.push_back(1);
  frame.push_back(1);  // one writer, then nothing: the payload is cut short
  ASSERT_TRUE(p->send(frame));
  ASSERT_TRUE(p->wait_ended());
  // The update came back through the broadcast before the session ended; no sync step 2 did.
  while (auto m = p->next(100ms)) {
    auto decoded = crdt::decode_sync_messages(*m);
    ASSERT_TRUE(decoded.ok());
    EXPECT_FALSE(std::holds_alternative<crdt::SyncStep2>(decoded->messages.at(0)));
  }
  auto q = joined();
  EXPECT_EQ(room_text_seen_by(*q), "kept");
}

// ---- keep-alive ----

TEST_F(WsServerTest, PeersArePingedAndPongsKeepThemAlive) {
  start();
  auto p = joined();
  // Two silence limits long; the peer sends nothing but its automatic pongs.
  std::this_thread::sleep_for(options_.peer.silence_limit * 2);
  EXPECT_GE(p->pings(), 4);
  EXPECT_EQ(room_text_seen_by(*p), "");
}

TEST_F(WsServerTest, SilentPeerIsDroppedAndLeavesTheRoom) {
  LogCapture logs;
  start();
  auto talker = joined();
  ASSERT_TRUE(talker->send(update_message(text_update(7, 0, "x"))));
  ASSERT_TRUE(talker->next_message());
  auto silent = peer("/office:abc/board:k2", /*reading=*/false);
  ASSERT_TRUE(silent->send(presence(300, 1, "{}")));
  ASSERT_TRUE(talker->next_message());

  // The silent peer's presence leaves with it.
  const auto removal = presence_of(talker->next_message());
  EXPECT_EQ(removal.clients.at(300).state, "null");
  EXPECT_TRUE(logged(logs, "app_lib::websocket info WS peer silent for"));
  silent->start_reading();
  EXPECT_TRUE(silent->wait_ended());
  EXPECT_EQ(parts(open(board("k2"))).connections, 1u);
}

TEST_F(WsServerTest, PongsAnsweredDuringBigWritesLeaveTheStreamWhole) {
  // The host answers a ping from inside its socket read while its writer is sending to the same
  // peer: the two must never work on the stream at the same time, or frames interleave and the
  // stream stalls. Nobody is dropped for silence meanwhile, however slow the machine.
  options_.peer.keepalive_interval = std::chrono::seconds(10);
  options_.peer.silence_limit = std::chrono::seconds(50);
  start();
  auto writer = joined();
  auto pinger = joined();
  const std::string chunk(256 * 1024, 'q');
  constexpr int kUpdates = 60;
  std::atomic<bool> done{false};
  std::atomic<int> sent_pings{0};
  std::thread pings([&] {
    while (!done.load() && pinger->ping())
      sent_pings.fetch_add(1);
  });
  crdt::Clock clock = 0;
  bool all_sent = true;
  for (int i = 0; i < kUpdates && all_sent; ++i) {
    all_sent = writer->send(update_message(text_update(7, clock, chunk)));
    clock += static_cast<crdt::Clock>(chunk.size());
  }
  int received = 0;
  while (received < kUpdates && pinger->next(10s))
    ++received;
  done.store(true);
  pings.join();
  ASSERT_TRUE(all_sent);
  EXPECT_EQ(received, kUpdates);
  EXPECT_GT(sent_pings.load(), 0);
  EXPECT_TRUE(eventually([&] { return pinger->pongs() >= sent_pings.load(); }));
  EXPECT_EQ(pinger->pongs(), sent_pings.load());
  EXPECT_EQ(room_text_seen_by(*pinger).size(), static_cast<std::size_t>(kUpdates) * chunk.size());
}

// ---- rooms and their storage ----

TEST_F(WsServerTest, LastPeerStoresTheSnapshotAndARestartKeepsTheData) {
  start();
  {
    auto a = joined();
    auto b = joined();
    ASSERT_TRUE(a->send(update_message(text_update(7, 0, "kept across"))));
    ASSERT_TRUE(a->next_message());
    ASSERT_TRUE(b->next_message());
    a->close();
    ASSERT_TRUE(a->wait_ended());
    EXPECT_TRUE(registered(board("k2"))) << "the first to leave released the room";
    b->close();
    ASSERT_TRUE(b->wait_ended());
  }
  ASSERT_TRUE(rt::test::eventually([&] { return !registered(board("k2")); }));
  auto keys = stored(board("k2"));
  EXPECT_TRUE(update_keys(keys).empty());
  EXPECT_EQ(keys.count("board:k2|snapshot"), 1u);
  EXPECT_EQ(keys.size(), 1u);

  stop();
  start();
  auto c = joined();
  EXPECT_EQ(room_text_seen_by(*c), "kept across");
}

TEST_F(WsServerTest, StopEndsEveryConnectionAfterItsCleanUp) {
  start();
  auto a = joined();
  ASSERT_TRUE(a->send(presence(100, 1, "{}")));
  ASSERT_TRUE(a->next_message());
  ASSERT_TRUE(a->send(update_message(text_update(7, 0, "stored at stop"))));
  ASSERT_TRUE(a->next_message());
  auto mute_in_handshake = std::make_unique<tcp::socket>(rt_.context());
  mute_in_handshake->connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));

  stop();
  EXPECT_TRUE(a->wait_ended());
  EXPECT_FALSE(registered(board("k2")));
  auto keys = stored(board("k2"));
  EXPECT_EQ(keys.count("board:k2|snapshot"), 1u);
  EXPECT_TRUE(update_keys(keys).empty());

  // A second start is refused while one runs, and changes nothing.
  start();
  tcp::acceptor again(rt_.context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto second = run([&]() {
    return start_board_server(server(), std::move(again), office_dir(), "other", catalog_,
                              options_);
  });
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Server is already running");
  auto c = joined();
  EXPECT_EQ(room_text_seen_by(*c), "stored at stop");
  mute_in_handshake.reset();
}

TEST_F(WsServerTest, DeletingTheCaseFileDisconnectsItsPeersWithoutHarm) {
  start();
  auto a = joined();
  auto other = joined("/office:abc/board:k3");
  ASSERT_TRUE(a->send(update_message(text_update(7, 0, "doomed"))));
  ASSERT_TRUE(a->next_message());

  auto closure = run([this]() { return server().close_room("k2"); });
  EXPECT_TRUE(a->wait_ended());
  EXPECT_FALSE(flag()->load());
  EXPECT_FALSE(registered(board("k2")));
  // While the closure lives the board stays closed; other rooms go on.
  auto refused = peer("/office:abc/board:k2");
  ASSERT_TRUE(refused->wait_ended());
  EXPECT_EQ(refused->close_reason().code, kCloseBoardOpenFailed);
  EXPECT_EQ(room_text_seen_by(*other), "");
  closure.release();
  EXPECT_FALSE(flag()->load());
}

// A peer may open the board of a case file the office lists, or of one being seeded; any other
// well-formed board id is refused as a board that cannot open, and leaves nothing on disk.
TEST_F(WsServerTest, OnlyBoardsOfListedOrSeedingCaseFilesOpen) {
  LogCapture logs;
  start();
  catalog_->unlist("gone");
  catalog_->unlist("seeding");
  const auto dir_of = [this](const std::string& id) { return office_dir() / "boards" / id; };

  auto refused = peer("/office:abc/board:gone");
  ASSERT_TRUE(refused->wait_ended());
  EXPECT_EQ(refused->close_reason().code, kCloseBoardOpenFailed);
  EXPECT_FALSE(std::filesystem::exists(dir_of("gone")));
  EXPECT_FALSE(registered(board("gone")));
  EXPECT_TRUE(logged(logs,
                     "app_lib::websocket info Refused room board:gone (not a case file of "
                     "office abc)"));

  {
    auto hold = server().seeding->hold("seeding");
    auto seeded = joined("/office:abc/board:seeding");
    EXPECT_TRUE(std::filesystem::exists(dir_of("seeding")));
  }
  // Listed or not, the index is the office's own.
  joined("/office:abc/index");

  // A case file deleted while its board is open: its peers are let go, and one that comes back
  // finds the board refused and its directory gone for good.
  auto a = joined();
  ASSERT_TRUE(a->send(update_message(text_update(7, 0, "doomed"))));
  ASSERT_TRUE(a->next_message());
  catalog_->unlist("k2");
  {
    auto closure = run([this]() { return server().close_room("k2"); });
    std::filesystem::remove_all(dir_of("k2"));
  }
  ASSERT_TRUE(a->wait_ended());
  auto back = peer("/office:abc/board:k2");
  ASSERT_TRUE(back->wait_ended());
  EXPECT_EQ(back->close_reason().code, kCloseBoardOpenFailed);
  EXPECT_FALSE(std::filesystem::exists(dir_of("k2")));
}

// Loading a room is blocking work that must not hold up the rooms that are open: a peer joining
// an open room is answered while another room's load is stuck.
TEST_F(WsServerTest, AJoinToAnOpenRoomDoesNotWaitForAnotherRoomsLoad) {
  start();
  auto first = joined();
  Gate gate;
  faults_->set_fail(
      [&gate](std::string_view step, std::string_view dir) -> std::optional<std::string> {
        if (step == "open" && dir.find("slow") != std::string_view::npos) gate.wait();
        return std::nullopt;
      });
  auto slow = std::async(std::launch::async, [this] { return peer("/office:abc/board:slow"); });
  ASSERT_TRUE(rt::test::eventually([&] { return gate.reached(); }));

  auto second = joined();  // the open room k2
  ASSERT_TRUE(second->send(update_message(text_update(7, 0, "meanwhile"))));
  EXPECT_TRUE(first->next_message());
  EXPECT_TRUE(second->next_message());
  EXPECT_EQ(room_text_seen_by(*second), "meanwhile");

  // A second peer of the room being loaded waits for that one load.
  auto also_slow =
      std::async(std::launch::async, [this] { return peer("/office:abc/board:slow"); });
  gate.open();
  auto s1 = slow.get();
  auto s2 = also_slow.get();
  EXPECT_TRUE(s1->next_message());
  EXPECT_TRUE(s2->next_message());
  EXPECT_EQ(faults_->count("open"), 2) << "k2 and slow, each opened once";
  faults_->set_fail(nullptr);
}

TEST_F(WsServerTest, LaggingPeerIsSentTheWholeDocument) {
  LogCapture logs;
  // The slow peer reads nothing for a while and must not be dropped meanwhile.
  options_.peer.keepalive_interval = std::chrono::seconds(10);
  options_.peer.silence_limit = std::chrono::seconds(50);
  start();
  auto writer = joined();
  auto slow = std::make_unique<TestPeer>(port_, "/office:abc/board:k2", /*reading=*/false,
                                         /*receive_buffer=*/4096);
  // Far more than the room channel and the peer's queues hold, in changes big enough to fill the
  // socket buffers between the host and the peer that reads nothing.
  const std::string chunk(4096, 'z');
  constexpr int kChanges = 3000;
  constexpr int kPerFrame = 50;
  crdt::Clock clock = 0;
  for (int f = 0; f < kChanges / kPerFrame; ++f) {
    std::vector<crdt::SyncMessage> batch;
    for (int i = 0; i < kPerFrame; ++i) {
      batch.push_back(update_message(text_update(7, clock, chunk)));
      clock += static_cast<crdt::Clock>(chunk.size());
    }
    ASSERT_TRUE(writer->send(frame_of(batch)));
  }
  for (int i = 0; i < kChanges; ++i)
    ASSERT_TRUE(writer->next(30s)) << i;

  // Everything the slow peer gets, applied in order, comes to the whole room: read until it
  // does (the whole document is 12 MB, and may come after a long pause on a busy machine).
  slow->start_reading();
  crdt::Doc doc = crdt::new_doc();
  const crdt::Clock whole = clock;
  auto held = [&doc] {
    crdt::ReadTransaction txn = crdt::begin_read(doc);
    return crdt::state_vector_of(txn).get(7);
  };
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (held() < whole && std::chrono::steady_clock::now() < deadline) {
    auto frame = slow->next(1s);
    if (!frame) continue;
    auto decoded = crdt::decode_sync_messages(*frame);
    ASSERT_TRUE(decoded.ok());
    for (auto& m : decoded->messages) {
      const crdt::Bytes* update = nullptr;
      if (auto* u = std::get_if<crdt::SyncUpdate>(&m)) update = &u->update;
      if (auto* s = std::get_if<crdt::SyncStep2>(&m)) update = &s->update;
      if (!update) continue;
      auto parsed = crdt::decode_update_v1(*update);
      ASSERT_TRUE(parsed.ok());
      crdt::Transaction txn = crdt::begin_transaction(doc);
      ASSERT_TRUE(crdt::apply_update(txn, std::move(parsed).value()).ok());
    }
  }
  ASSERT_EQ(held(), whole);
  EXPECT_EQ(doc_text(doc).size(), static_cast<std::size_t>(kChanges) * chunk.size());
  EXPECT_TRUE(logged(logs, "app_lib::doc_sync error sync: peer lagged"));
}

// A peer that reads nothing but keeps asking for what it lacks gets one answer for all the asks
// its writer has not got to: the host keeps no copy of the document per ask, and goes on reading
// the peer's frames. Once the peer reads, what it gets holds the whole room.
TEST_F(WsServerTest, APeerThatReadsNothingGetsOneAnswerForManyAsks) {
  options_.peer.keepalive_interval = std::chrono::seconds(10);
  options_.peer.silence_limit = std::chrono::seconds(50);
  start();
  auto writer = joined();
  const std::string body(1024 * 1024, 'd');
  ASSERT_TRUE(writer->send(update_message(text_update(7, 0, body))));
  ASSERT_TRUE(writer->next(30s));
  auto asker = std::make_unique<TestPeer>(port_, "/office:abc/board:k2", /*reading=*/false,
                                          /*receive_buffer=*/4096);
  constexpr int kAsks = 300;
  for (int i = 0; i < kAsks; ++i)
    ASSERT_TRUE(asker->send(step1()));
  // Handled after every ask: once its echo reaches the writer, so has the host read them all.
  ASSERT_TRUE(asker->send(update_message(text_update(8, 0, "end"))));
  ASSERT_TRUE(writer->next(30s)) << "the host stopped reading the peer that reads nothing";

  asker->start_reading();
  crdt::Doc doc = crdt::new_doc();
  auto held = [&doc](crdt::ClientID client) {
    crdt::ReadTransaction txn = crdt::begin_read(doc);
    return crdt::state_vector_of(txn).get(client);
  };
  int answers = 0;
  while (held(8) < 3 || held(7) < body.size()) {
    auto frame = asker->next(30s);
    ASSERT_TRUE(frame) << "the peer never got the whole room";
    auto decoded = crdt::decode_sync_messages(*frame);
    ASSERT_TRUE(decoded.ok());
    for (auto& m : decoded->messages) {
      const crdt::Bytes* update = nullptr;
      if (auto* s2 = std::get_if<crdt::SyncStep2>(&m)) {
        ++answers;
        update = &s2->update;
      }
      if (auto* u = std::get_if<crdt::SyncUpdate>(&m)) update = &u->update;
      if (!update) continue;
      auto parsed = crdt::decode_update_v1(*update);
      ASSERT_TRUE(parsed.ok());
      crdt::Transaction txn = crdt::begin_transaction(doc);
      ASSERT_TRUE(crdt::apply_update(txn, std::move(parsed).value()).ok());
    }
  }
  EXPECT_GE(answers, 1);
  EXPECT_LT(answers, kAsks / 10) << "an answer was queued per ask";
}

// Messages a peer leaves unread are counted in bytes: past the limit it is not reading, and is
// dropped, while the peer that sends the changes is served on.
TEST_F(WsServerTest, APeerThatLeavesTooMuchUnreadIsDropped) {
  LogCapture logs;
  // Only the limit may drop the peer that reads nothing (it answers no ping either).
  options_.peer.keepalive_interval = std::chrono::seconds(10);
  options_.peer.silence_limit = std::chrono::seconds(50);
  options_.peer.queued_bytes_limit = 1024 * 1024;
  start();
  auto writer = joined();
  auto slow = std::make_unique<TestPeer>(port_, "/office:abc/board:k2", /*reading=*/false,
                                         /*receive_buffer=*/4096);
  // Far more than the socket buffers between the host and the slow peer hold, and the limit.
  const std::string chunk(64 * 1024, 'z');
  constexpr int kChanges = 200;
  crdt::Clock clock = 0;
  for (int i = 0; i < kChanges; ++i) {
    ASSERT_TRUE(writer->send(update_message(text_update(7, clock, chunk))));
    clock += static_cast<crdt::Clock>(chunk.size());
  }
  for (int i = 0; i < kChanges; ++i)
    ASSERT_TRUE(writer->next(30s)) << i;
  EXPECT_TRUE(logged(logs, "app_lib::websocket info WS peer left"));
  slow->start_reading();
  EXPECT_TRUE(slow->wait_ended(30s)) << "the peer that reads nothing was kept";
  // The writer is still served, and the room holds every change (read in the room itself: its
  // 13 MB as a sync step 2 take a sanitized build longer than the wait for a message).
  ASSERT_TRUE(writer->send(update_message(text_update(7, clock, "!"))));
  EXPECT_TRUE(writer->next(30s));
  EXPECT_EQ(text_of(open(board("k2"))).size(),
            static_cast<std::size_t>(kChanges) * chunk.size() + 1);
}

// A message of some MiB grows the read buffer to its size; the buffer's memory is given back
// once it has been handled, not kept for the connection's life.
TEST_F(WsServerTest, AReadBufferGrownByALargeMessageIsGivenBack) {
  struct Seen {
    std::mutex mu;
    std::vector<std::size_t> capacities;  // guarded by mu
  };
  auto seen = std::make_shared<Seen>();
  options_.peer.before_read = [seen](std::size_t capacity) {
    std::lock_guard lock(seen->mu);
    seen->capacities.push_back(capacity);
  };
  start();
  auto p = joined();
  // A text message, which the host reads whole and then passes over.
  ASSERT_TRUE(p->send(crdt::Bytes(2 * 1024 * 1024, 'x'), /*binary=*/false));
  EXPECT_EQ(room_text_seen_by(*p), "");  // read after it
  std::lock_guard lock(seen->mu);
  ASSERT_GE(seen->capacities.size(), 3u);
  EXPECT_LE(*std::max_element(seen->capacities.begin(), seen->capacities.end()),
            kWsReadBufferKeptBytes);
}

// One peer address holds only so many connections: one more is closed before its handshake,
// other addresses are not touched, and a place comes free when a connection ends.
TEST_F(WsServerTest, APeerAddressHoldsAFewConnectionsAtMost) {
  options_.max_connections_per_address = 3;
  start();
  auto can_join = [this](asio::ip::address_v4 from) {
    try {
      TestPeer p(port_, "/office:abc/board:k2", true, 0, from);
      return p.next_message().has_value();
    } catch (const boost::system::system_error&) {
      return false;
    }
  };
  const auto here = asio::ip::address_v4::loopback();
  const auto other = asio::ip::make_address_v4("127.0.0.2");
  std::vector<std::unique_ptr<TestPeer>> held;
  for (int i = 0; i < 3; ++i)
    held.push_back(joined());
  EXPECT_FALSE(can_join(here));
  EXPECT_TRUE(can_join(other));

  held.front()->close();
  ASSERT_TRUE(held.front()->wait_ended());
  bool joined_again = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!joined_again && std::chrono::steady_clock::now() < deadline) {
    joined_again = can_join(here);
    if (!joined_again) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(joined_again) << "the place of the connection that ended stayed taken";
}

}  // namespace
}  // namespace pavlet::testing
