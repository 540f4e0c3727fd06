#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crdt/sync_message.h"
#include "src/base/open_files.h"
#include "tests/support/room_test_support.h"

namespace pavlet::testing {
namespace {

class RoomRegistryTest : public RoomFixture {
 protected:
  Result<crdt::Bytes, std::string> snapshot_board_now(std::string id) {
    return run([&]() { return snapshot_board(server(), id); });
  }
  std::size_t room_count() {
    return run([&]() -> asio::awaitable<std::size_t> {
      auto rooms = co_await registry()->rooms().read();
      co_return rooms->size();
    });
  }
  bool has_snapshot(const RoomKey& key) { return stored(key).count(snapshot_key(key)) == 1; }
};

// However many ask for an absent room at once, it is opened and loaded once and everybody gets
// the same slot; only those who asked as connections are counted.
TEST_F(RoomRegistryTest, ConcurrentOpensLoadTheRoomOnce) {
  std::vector<rt::JoinHandle<OpenResult>> opens;
  for (int i = 0; i < 16; ++i) {
    opens.push_back(rt_.spawn(open_room(board("k1"), registry(), office_, flag(), i % 2 == 0)));
  }
  SharedSlot first;
  for (auto& h : opens) {
    auto r = run([&]() { return h.join(); });
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->ok()) << r->error().message;
    if (!first) first = **r;
    EXPECT_EQ(**r, first);
  }
  EXPECT_EQ(faults_->count("open"), 1);
  EXPECT_EQ(faults_->count("get"), 1) << "loaded once";
  EXPECT_EQ(parts(first).connections, 8u);
  EXPECT_TRUE(std::filesystem::is_directory(office_dir() / "boards" / "k1" / "crdt"));
  EXPECT_EQ(room_count(), 1u);
}

// Loading a room keeps a core busy for as long as its update log replays: only so many rooms
// load at once, the others wait their turn in the order they asked, and a room that is open
// answers at once meanwhile.
TEST_F(RoomRegistryTest, ColdLoadsRunAFewAtATimeInTheOrderAsked) {
  max_cold_loads_ = 2;
  constexpr int kRooms = 6;
  SharedSlot open_room_slot = open(board("warm"));
  ASSERT_NE(open_room_slot, nullptr);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> started;  // the loads in the order they began, guarded by mu
  int running = 0;                   // guarded by mu
  int most = 0;                      // guarded by mu
  int let_through = 0;               // loads the test has let finish, guarded by mu
  faults_->set_fail([&](std::string_view step, std::string_view dir) -> std::optional<std::string> {
    if (step != "open" || dir.find("cold") == std::string_view::npos) return std::nullopt;
    std::unique_lock lock(mu);
    const auto at = dir.find("cold");
    started.emplace_back(dir.substr(at, dir.find('/', at) - at));
    most = std::max(most, ++running);
    const int mine = static_cast<int>(started.size());
    cv.wait(lock, [&] { return let_through >= mine; });
    --running;
    return std::nullopt;
  });
  auto seen = [&] {
    std::lock_guard lock(mu);
    return static_cast<int>(started.size());
  };

  std::vector<rt::JoinHandle<OpenResult>> loads;
  for (int i = 0; i < kRooms; ++i) {
    loads.push_back(rt_.spawn(
        open_room(board("cold" + std::to_string(i)), registry(), office_, flag(), false)));
    // Each asks only once the one before it has begun or waits for its turn.
    const int loading = std::min(i + 1, 2);
    const std::size_t queued = static_cast<std::size_t>(std::max(0, i + 1 - 2));
    ASSERT_TRUE(eventually(
        [&] { return seen() == loading && registry()->cold_loads().waiting() == queued; }));
  }
  EXPECT_EQ(open(board("warm")), open_room_slot) << "the open room waited for the loads";

  for (int done = 1; done <= kRooms; ++done) {
    {
      std::lock_guard lock(mu);
      let_through = done;
    }
    cv.notify_all();
    ASSERT_TRUE(eventually([&] { return seen() == std::min(done + 2, kRooms); }));
  }
  for (auto& load : loads) {
    auto r = run([&]() { return load.join(); });
    ASSERT_TRUE(r.ok() && r->ok());
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(most, 2);
  EXPECT_EQ(started,
            (std::vector<std::string>{"cold0", "cold1", "cold2", "cold3", "cold4", "cold5"}));
}

TEST_F(RoomRegistryTest, NewRoomOpensEmptyAndQuietly) {
  LogCapture log;
  auto slot = open(RoomKey::index());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(text_of(slot), "");
  EXPECT_FALSE(parts(slot).room->partial);
  EXPECT_FALSE(flag()->load());
  EXPECT_TRUE(std::filesystem::is_directory(office_dir() / "index" / "crdt"));
}

TEST_F(RoomRegistryTest, FailedOpensRegisterNothing) {
  // The office directory cannot hold the room's directory.
  auto blocked = std::make_shared<const BoardOffice>(BoardOffice{office_dir() / "file", "abc"});
  put_file(office_dir() / "file", "x");
  auto r = run([&]() { return open_room(board("k1"), registry(), blocked, flag(), true); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Not a directory");

  faults_->set_fail([](std::string_view step, std::string_view) -> std::optional<std::string> {
    if (step == "open") return "IO error: injected";
    return std::nullopt;
  });
  LogCapture log;
  auto failed = try_open(board("k1"), true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message, "IO error: injected");
  EXPECT_TRUE(log.lines().empty()) << "open_room logs nothing itself";
  EXPECT_EQ(room_count(), 0u);

  faults_->set_fail(nullptr);
  auto slot = open(board("k1"), true);
  EXPECT_EQ(parts(slot).connections, 1u) << "the failed opens counted nobody";
}

// A room that only a host-side reader opened is stored and evicted after the release delay.
TEST_F(RoomRegistryTest, SnapshotRoomReleasesTheRoomAfterTheDelay) {
  timings_.release_delay = 200ms;
  serve();
  {
    auto slot = open(board("k1"));
    type(slot, "hello");
    settle(slot);
  }
  LogCapture log;
  auto bytes = snapshot_board_now("k1");
  ASSERT_TRUE(bytes.ok()) << bytes.error();
  crdt::Doc doc = crdt::new_doc();
  {
    crdt::Transaction txn = crdt::begin_transaction(doc);
    ASSERT_TRUE(crdt::apply_update(txn, *crdt::decode_update_v1(*bytes)).ok());
  }
  EXPECT_EQ(doc_text(doc), "hello");
  EXPECT_TRUE(registered(board("k1")));

  ASSERT_TRUE(eventually([&] { return !registered(board("k1")); }));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"app_lib::websocket info Evicted idle room board:k1"});
  auto all = stored(board("k1"));
  EXPECT_EQ(all.size(), 1u);
  EXPECT_TRUE(has_snapshot(board("k1")));
}

// A room has one pending timer: a second snapshot restarts the release, a connection cancels it.
TEST_F(RoomRegistryTest, SecondSnapshotRestartsTheReleaseAndAConnectionCancelsIt) {
  timings_.release_delay = 300ms;
  serve();
  ASSERT_TRUE(snapshot_board_now("k1").ok());
  auto slot = open(board("k1"));
  auto first = parts(slot).pending_task;
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(snapshot_board_now("k1").ok());
  auto r = run([&]() { return first.join(); });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  auto second = parts(slot).pending_task;
  ASSERT_TRUE(second.valid());

  auto conn = connect(board("k1"));
  EXPECT_EQ(conn.slot, slot);
  r = run([&]() { return second.join(); });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(parts(slot).pending);

  // Neither a room with connections nor a slot that left the registry gets a release.
  run([&]() { return schedule_room_release(registry(), slot, 1ms); });
  EXPECT_FALSE(parts(slot).pending);
  auto stale = std::make_shared<RoomSlot>(board("k1"));
  run([&]() { return schedule_room_release(registry(), stale, 1ms); });
  EXPECT_FALSE(parts(stale).pending_task.valid());
  EXPECT_TRUE(registered(board("k1")));
}

// Rooms that host-side readers opened wait for their release only up to the registry's limit;
// beyond it the room due first is released at once, stored and evicted like any other. A second
// snapshot makes a room due last; a room with a connection is not waiting.
TEST_F(RoomRegistryTest, WaitingRoomsBeyondTheLimitAreReleasedDueFirst) {
  max_waiting_rooms_ = 2;
  serve();
  auto evicted = [](LogCapture& log) {
    std::vector<std::string> out;
    for (auto& line : log.lines())
      if (line.find("Evicted idle room") != std::string::npos) out.push_back(line);
    return out;
  };
  LogCapture log;
  ASSERT_TRUE(snapshot_board_now("k1").ok());
  ASSERT_TRUE(snapshot_board_now("k2").ok());
  ASSERT_TRUE(snapshot_board_now("k1").ok());
  EXPECT_EQ(registry()->waiting().size(), 2u);
  ASSERT_TRUE(snapshot_board_now("k3").ok());
  ASSERT_TRUE(eventually([&] { return !registered(board("k2")); }));
  EXPECT_TRUE(registered(board("k1")));
  EXPECT_TRUE(registered(board("k3")));
  EXPECT_EQ(registry()->waiting().size(), 2u);
  EXPECT_TRUE(has_snapshot(board("k2")));
  EXPECT_EQ(evicted(log),
            std::vector<std::string>{"app_lib::websocket info Evicted idle room board:k2"});

  auto conn = connect(board("k3"));
  EXPECT_EQ(registry()->waiting().size(), 1u);
  ASSERT_TRUE(snapshot_board_now("k3").ok());
  ASSERT_TRUE(snapshot_board_now("k4").ok());
  EXPECT_EQ(registry()->waiting().size(), 2u) << "k1 and k4";
  ASSERT_TRUE(snapshot_board_now("k5").ok());
  ASSERT_TRUE(eventually([&] { return !registered(board("k1")); }));
  EXPECT_TRUE(registered(board("k3")));
  EXPECT_TRUE(registered(board("k4")));
  EXPECT_TRUE(registered(board("k5")));
  EXPECT_EQ(registry()->waiting().size(), 2u);
  EXPECT_EQ(evicted(log),
            std::vector<std::string>{"app_lib::websocket info Evicted idle room board:k1"});
}

// A change to a room that waits for a reader's release leaves the release in place (a deferred
// compaction in its place would keep the room open until the host stops): the room is still
// among the waiting ones, and its release stores the change.
TEST_F(RoomRegistryTest, ChangeToAWaitingRoomKeepsItsRelease) {
  max_waiting_rooms_ = 1;
  serve();
  ASSERT_TRUE(snapshot_board_now("k1").ok());
  auto slot = open(board("k1"));
  type(slot, "late");
  settle(slot);
  run([&]() { return schedule_compaction(slot); });
  EXPECT_EQ(registry()->waiting().size(), 1u);
  ASSERT_TRUE(snapshot_board_now("k2").ok());  // one waiting room too many: k1 goes
  ASSERT_TRUE(eventually([&] { return !registered(board("k1")); }));
  slot.reset();
  EXPECT_EQ(text_of(open(board("k1"))), "late");
}

// When the last connection leaves, the room is stored and evicted at once; a pending deferred
// compaction goes with it.
TEST_F(RoomRegistryTest, LastConnectionReleasesTheRoomAtOnce) {
  serve();
  auto a = connect(board("k1"));
  auto b = connect(board("k1"));
  EXPECT_EQ(parts(a.slot).connections, 2u);
  type(a.slot, "hi");
  ASSERT_TRUE(eventually([&] { return parts(a.slot).pending; }));
  auto compaction = parts(a.slot).pending_task;

  a.token.cancel();
  ASSERT_TRUE(eventually([&] { return parts(a.slot).connections == 1; }));
  EXPECT_TRUE(registered(board("k1")));

  LogCapture log;
  b.token.cancel();
  ASSERT_TRUE(eventually([&] { return !registered(board("k1")); }));
  auto r = run([&]() { return compaction.join(); });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"app_lib::websocket info Evicted idle room board:k1"});
  auto all = stored(board("k1"));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(has_snapshot(board("k1")));
  EXPECT_TRUE(parts(a.slot).room->retired());
}

// A connection that joins while the room's release writes its snapshot keeps the room; the
// snapshot is written all the same.
TEST_F(RoomRegistryTest, ConnectionJoiningDuringTheReleaseKeepsTheRoom) {
  auto slot = open(board("k1"), true);
  type(slot, "hi");
  settle(slot);
  Gate gate;
  faults_->set_fail(
      [&gate](std::string_view step, std::string_view key) -> std::optional<std::string> {
        if (step == "put" && key == "board:k1|snapshot") gate.wait();
        return std::nullopt;
      });
  auto leaving = rt_.spawn([this, slot]() -> asio::awaitable<void> {
    if (co_await leave_room(slot)) co_await release_room(registry(), slot);
  });
  ASSERT_TRUE(eventually([&] { return gate.reached(); }));
  auto joined = open(board("k1"), true);
  EXPECT_EQ(joined, slot);
  gate.open();
  auto r = run([&]() { return leaving.join(); });
  EXPECT_TRUE(r.ok());
  faults_->set_fail(nullptr);
  EXPECT_TRUE(registered(board("k1")));
  EXPECT_TRUE(has_snapshot(board("k1")));
  EXPECT_FALSE(parts(slot).room->retired());
  type(slot, "!");
  settle(slot);
  EXPECT_EQ(update_keys(stored(board("k1"))).size(), 1u) << "the kept room still stores";
}

// A room opened again right after its eviction, while the old room still holds the database (a
// late job, a reader that kept the slot), shares that database instead of failing on its lock.
TEST_F(RoomRegistryTest, ReopenRightAfterEviction) {
  auto slot = open(board("k1"));
  type(slot, "ab");
  settle(slot);
  auto old_parts = parts(slot);  // keeps the old room and its database open
  run([&]() { return release_room(registry(), slot); });
  ASSERT_FALSE(registered(board("k1")));

  auto again = try_open(board("k1"));
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_NE(*again, slot);
  EXPECT_EQ(text_of(*again), "ab");
  change(*again, text_update(9, 0, "X"));
  settle(*again);

  // The old room stores nothing any more: a snapshot of it would delete the new room's updates.
  change(slot, text_update(8, 0, "Y"));
  EXPECT_FALSE(
      run([&]() { return persist_room_snapshot(old_parts.room, old_parts.awareness); }).ok());
  auto all = stored(board("k1"));
  EXPECT_EQ(update_keys(all).size(), 1u);

  old_parts = {};
  slot.reset();
  run([&]() { return release_room(registry(), *again); });
  again = Err{std::string()};
  // With no holder left the database was closed; it opens anew.
  auto third = open(board("k1"));
  const std::string text = text_of(third);
  EXPECT_TRUE(text == "Xab" || text == "abX") << text << ": the old room's late change is not kept";
  EXPECT_EQ(update_keys(stored(board("k1"))).size(), 0u);
}

// Closing a board's room (its case file is deleted) ends every session in it, stores nothing
// more, closes its database and keeps the room closed while the closure is held.
TEST_F(RoomRegistryTest, CloseRoomEndsItsConnectionsAndClosesItsDatabase) {
  serve();
  auto a = connect(board("k1"));
  auto b = connect(board("k1"));
  auto other = connect(board("k2"));
  type(a.slot, "hi");
  settle(a.slot);
  const auto before = stored(board("k1"));

  LogCapture log;
  RoomClosure closure = run([&]() { return close_room(registry(), "k1"); });
  EXPECT_TRUE(a.token.is_cancelled());
  EXPECT_TRUE(b.token.is_cancelled());
  EXPECT_FALSE(other.token.is_cancelled());
  EXPECT_FALSE(registered(board("k1")));
  EXPECT_EQ(parts(a.slot).connections, 0u);
  ASSERT_TRUE(eventually([&] { return tracker_.len() == 1; }));  // both connections have finished
  EXPECT_TRUE(log.lines().empty()) << "no snapshot, no log line";
  EXPECT_TRUE(parts(a.slot).room->retired());

  // The database is closed: its directory can be opened (and removed) by anyone.
  auto fresh = open_room_db(room_db_dir(office_dir(), board("k1")));
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  fresh->reset();
  EXPECT_EQ(stored(board("k1")), before);

  auto refused = try_open(board("k1"), true);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "room board:k1 is closed");
  closure.release();
  auto reopened = open(board("k1"));
  EXPECT_EQ(text_of(reopened), "hi");
}

// A room being opened when its case file is deleted never registers: the close waits for the
// load and the database is shut before the close returns, so the board's files can go.
TEST_F(RoomRegistryTest, CloseRoomDuringItsOpeningKeepsItClosed) {
  Gate gate;
  faults_->set_fail([&gate](std::string_view step, std::string_view) -> std::optional<std::string> {
    if (step == "get") gate.wait();  // the load's first read
    return std::nullopt;
  });
  auto opening = rt_.spawn(open_room(board("k1"), registry(), office_, flag(), true));
  ASSERT_TRUE(eventually([&] { return gate.reached(); }));
  auto closing = rt_.spawn(close_room(registry(), "k1"));
  // The close must have its hold before the load goes on, or on a busy machine the room could
  // finish opening first and the close would meet an open room.
  ASSERT_TRUE(eventually([&] { return registry()->is_held_closed(board("k1")); }));
  gate.open();
  auto closure = run([&]() { return closing.join(); });
  ASSERT_TRUE(closure.ok());
  EXPECT_TRUE(closure->holds());
  auto opened = run([&]() { return opening.join(); });
  ASSERT_TRUE(opened.ok());
  ASSERT_FALSE(opened->ok());
  EXPECT_EQ(opened->error().message, "room board:k1 is closed");
  EXPECT_FALSE(registered(board("k1")));
  faults_->set_fail(nullptr);
  auto fresh = open_room_db(room_db_dir(office_dir(), board("k1")));
  EXPECT_TRUE(fresh.ok()) << "the opened database was left open";
}

// A connection's membership that is dropped without leaving (its task failed or was destroyed)
// still leaves: the count goes down and the room is released.
TEST_F(RoomRegistryTest, ADroppedMembershipLeavesTheRoom) {
  auto joined = run([&]() { return join_room(board("k1"), registry(), office_, flag()); });
  ASSERT_TRUE(joined.ok());
  const SharedSlot slot = joined->slot();
  EXPECT_EQ(parts(slot).connections, 1u);
  bool presence_left = false;
  joined->before_leaving([&presence_left]() -> asio::awaitable<void> {
    presence_left = true;
    co_return;
  });
  { auto dropped = std::move(joined).value(); }
  ASSERT_TRUE(eventually([&] { return !registered(board("k1")); }));
  EXPECT_EQ(parts(slot).connections, 0u);
  EXPECT_TRUE(presence_left);
  EXPECT_TRUE(has_snapshot(board("k1")));
}

// Closing a room's database can fail (what it had not yet written may be lost): that is logged.
TEST_F(RoomRegistryTest, AFailedCloseOfTheDatabaseIsLogged) {
  auto slot = open(board("k1"));
  faults_->set_fail([](std::string_view step, std::string_view) -> std::optional<std::string> {
    if (step == "close") return "disk gone";
    return std::nullopt;
  });
  LogCapture log;
  auto closure = run([&]() { return close_room(registry(), "k1"); });
  faults_->set_fail(nullptr);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"app_lib::websocket error Room board:k1: cannot "
                                                  "close its database: disk gone"});
}

TEST_F(RoomRegistryTest, CloseRoomOfAnIdleOrAbsentRoom) {
  auto slot = open(board("k1"));
  type(slot, "hi");
  settle(slot);
  auto closure = run([&]() { return close_room(registry(), "k1"); });
  EXPECT_FALSE(registered(board("k1")));
  EXPECT_FALSE(has_snapshot(board("k1")));
  EXPECT_TRUE(closure.holds());

  auto absent = run([&]() { return close_room(registry(), "k9"); });
  EXPECT_TRUE(absent.holds());
  EXPECT_FALSE(try_open(board("k9")).ok());
  absent.release();
  EXPECT_TRUE(try_open(board("k9")).ok());

  for (const char* bad : {"", "K1", "../k1"}) {
    auto none = run([&]() { return close_room(registry(), bad); });
    EXPECT_FALSE(none.holds()) << bad;
  }
}

TEST_F(RoomRegistryTest, PersistAllRoomsWithoutARunningServerChangesNothing) {
  run([&]() -> asio::awaitable<void> {
    auto office = co_await server().served_office.write();
    *office = office_;
  });
  auto slot = open(board("k1"));
  type(slot, "hi");
  settle(slot);
  run([&]() { return persist_all_rooms(server()); });
  EXPECT_TRUE(registered(board("k1")));
  EXPECT_FALSE(has_snapshot(board("k1")));
  EXPECT_TRUE(snapshot_board_now("k1").ok()) << "the office is still served";
}

// Stopping the board server ends every connection (each releases its room), then stores every
// room still registered, after the update writes still in flight, and leaves no room open.
TEST_F(RoomRegistryTest, PersistAllRoomsStopsConnectionsAndStoresEveryRoom) {
  serve();
  auto conn = connect(board("k1"));
  type(conn.slot, "one");
  ASSERT_TRUE(snapshot_board_now("k2").ok());  // held by a pending release
  auto reader = open(board("k2"));
  auto index = open(RoomKey::index());
  typed_ = 0;
  type(index, "idx");
  settle(index);
  auto index_room = parts(index).room;

  // A change of k2 whose write is still on its way when the stop begins.
  Gate gate;
  std::atomic<std::size_t> in_flight_at_snapshot{99};
  auto k2_room = parts(reader).room;
  faults_->set_fail([&](std::string_view step, std::string_view key) -> std::optional<std::string> {
    if (step == "put" && key.rfind("board:k2|u|", 0) == 0) gate.wait();
    if (step == "scan" && key == "board:k2|u|") in_flight_at_snapshot = k2_room->writes.count();
    return std::nullopt;
  });
  typed_ = 0;
  type(reader, "two");
  ASSERT_TRUE(eventually([&] { return gate.reached(); }));

  auto stopping = rt_.spawn(persist_all_rooms(server()));
  // The stop reaches k2 and waits there for the write: only then does the write go on.
  EXPECT_TRUE(eventually([&] { return k2_room->writes.waiting() > 0; }))
      << "the stop never waited for the write";
  EXPECT_EQ(in_flight_at_snapshot.load(), 99u) << "the snapshot began before the write finished";
  gate.open();
  EXPECT_TRUE(run([&]() { return stopping.join(); }).ok());
  faults_->set_fail(nullptr);

  EXPECT_EQ(in_flight_at_snapshot.load(), 0u) << "the snapshot waited for the write";
  EXPECT_EQ(tracker_.len(), 0u);
  EXPECT_TRUE(stop_.is_cancelled());
  EXPECT_EQ(room_count(), 0u);
  auto served = run([&]() -> asio::awaitable<bool> {
    auto office = co_await server().served_office.read();
    co_return *office != nullptr;
  });
  EXPECT_FALSE(served);
  auto after = snapshot_board_now("k1");
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error(), "WebSocket server not started");

  for (const RoomKey& key : {board("k1"), board("k2"), RoomKey::index()}) {
    auto all = stored(key);
    EXPECT_EQ(all.size(), 1u) << fmt_room_key(key);
    EXPECT_TRUE(all.count(snapshot_key(key))) << fmt_room_key(key);
  }
  EXPECT_EQ(text_of(reader), "two");
  EXPECT_TRUE(index_room->retired());
  EXPECT_FALSE(flag()->load());
}

TEST_F(RoomRegistryTest, ErrorTexts) {
  auto none = snapshot_board_now("k1");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "WebSocket server not started");
  auto index = run([&]() { return snapshot_room(server(), RoomKey::index()); });
  ASSERT_FALSE(index.ok());
  EXPECT_EQ(index.error(), "WebSocket server not started");

  serve();
  for (std::string bad : {std::string(""), std::string(65, 'a'), std::string("Abc"),
                          std::string("a-b"), std::string("a/b"), std::string("..")}) {
    auto r = snapshot_board_now(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error(), "not a folder id") << bad;
  }
  EXPECT_EQ(faults_->count("open"), 0) << "no room was opened for a malformed id";
  auto longest = snapshot_board_now(std::string(64, 'a'));
  EXPECT_TRUE(longest.ok());
  EXPECT_TRUE(registered(board(std::string(64, 'a'))));
}

// A host-side reader reads the served office before it reaches the registry. An office switch in
// between must neither leave a room of the old office in the registry (where the new office's
// peers would join it) nor hand the reader the new office's room of the same key.
TEST_F(RoomRegistryTest, AReaderWhoseOfficeWasSwitchedMeanwhileOpensNoRoom) {
  serve();
  TempDir next_dir;
  auto next = std::make_shared<const BoardOffice>(BoardOffice{next_dir.path(), "xyz"});
  auto serve_next = [&]() -> asio::awaitable<void> {
    auto office = co_await server().served_office.write();
    *office = next;
  };

  // The switch holds the registry while the reader waits for it with the old office in hand.
  auto held = run([&]() { return registry()->rooms().write(); });
  auto reading = rt_.spawn(snapshot_board(server(), "k1"));
  ASSERT_TRUE(eventually([&] { return registry()->rooms().waiting() == 1; }));
  run(serve_next);
  held.unlock();
  auto read = run([&]() { return reading.join(); });
  ASSERT_TRUE(read.ok());
  ASSERT_FALSE(read->ok());
  EXPECT_EQ(read->error(), "WebSocket server not started");
  EXPECT_EQ(room_count(), 0u);
  EXPECT_EQ(faults_->count("open"), 0);
  EXPECT_FALSE(std::filesystem::exists(office_dir() / "boards" / "k1"));

  // The new office's room of that key is open: a reader of the old office does not get it.
  auto next_room = run([&]() { return open_room(board("k1"), registry(), next, flag(), false); });
  ASSERT_TRUE(next_room.ok());
  auto stale = run([&]() {
    return open_room(board("k1"), registry(), office_, flag(), false, nullptr,
                     &server().served_office);
  });
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().message, "WebSocket server not started");
  auto current = run([&]() {
    return open_room(board("k1"), registry(), next, flag(), false, nullptr,
                     &server().served_office);
  });
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(*current, *next_room);
}

// A backup reads only the office it started with: another office served, or none, is the same
// as no board server.
TEST_F(RoomRegistryTest, SnapshotsForOneOfficeRefuseAnyOther) {
  serve();
  const BoardOffice same{office_dir(), "abc"};
  struct Case {
    BoardOffice expected;
    bool served;
  };
  const Case cases[] = {
      {same, true},
      {BoardOffice{office_dir(), "abd"}, false},
      {BoardOffice{office_dir() / "other", "abc"}, false},
  };
  for (const Case& c : cases) {
    auto board_read = run([&]() { return snapshot_board(server(), "k1", c.expected); });
    auto index_read = run([&]() { return snapshot_room(server(), RoomKey::index(), c.expected); });
    EXPECT_EQ(board_read.ok(), c.served) << c.expected.office_id;
    EXPECT_EQ(index_read.ok(), c.served) << c.expected.office_id;
    if (!c.served) {
      EXPECT_EQ(board_read.error(), "WebSocket server not started");
      EXPECT_EQ(index_read.error(), "WebSocket server not started");
    }
  }
}

// Every change and presence change of a room reaches every receiver of its channel, encoded once.
TEST_F(RoomRegistryTest, ChangesAndPresenceAreBroadcastToTheRoom) {
  auto slot = open(board("k1"));
  auto broadcast = run([&]() -> asio::awaitable<std::shared_ptr<RoomBroadcast>> {
    auto f = co_await slot->lock();
    co_return f->broadcast;
  });
  RoomReceiver first = broadcast->sender.subscribe();
  RoomReceiver second = broadcast->sender.subscribe();
  type(slot, "hey");
  auto m1 = first.try_recv();
  auto m2 = second.try_recv();
  ASSERT_TRUE(m1 && m1->index() == 0);
  ASSERT_TRUE(m2 && m2->index() == 0);
  const RoomMessage& msg = std::get<0>(*m1);
  EXPECT_EQ(msg, std::get<0>(*m2)) << "the same bytes for every receiver";
  crdt::ByteCursor cur(*msg);
  auto decoded = crdt::read_sync_message(cur);
  ASSERT_TRUE(decoded.ok());
  auto* update = std::get_if<crdt::SyncUpdate>(&*decoded);
  ASSERT_NE(update, nullptr);
  crdt::Doc doc = crdt::new_doc();
  {
    crdt::Transaction txn = crdt::begin_transaction(doc);
    ASSERT_TRUE(crdt::apply_update(txn, *crdt::decode_update_v1(update->update)).ok());
  }
  EXPECT_EQ(doc_text(doc), "hey");

  auto awareness = parts(slot).awareness;
  auto presence_message = [&]() -> crdt::AwarenessUpdate {
    auto m = first.try_recv();
    EXPECT_TRUE(m && m->index() == 0);
    if (!m || m->index() != 0) return {};
    crdt::ByteCursor c(*std::get<0>(*m));
    auto read = crdt::read_sync_message(c);
    EXPECT_TRUE(read.ok());
    auto* a = std::get_if<crdt::AwarenessMessage>(&*read);
    EXPECT_NE(a, nullptr);
    return a ? a->update : crdt::AwarenessUpdate{};
  };
  run([&]() -> asio::awaitable<void> {
    auto w = co_await awareness->write();
    crdt::AwarenessUpdate u;
    u.clients[5] = crdt::AwarenessUpdateEntry{1, R"({"user":{"name":"ann"}})"};
    crdt::apply_awareness_update(w->awareness, u);
  });
  auto added = presence_message();
  ASSERT_EQ(added.clients.size(), 1u);
  EXPECT_EQ(added.clients.at(5).state, R"({"user":{"name":"ann"}})");
  run([&]() -> asio::awaitable<void> {
    auto w = co_await awareness->write();
    crdt::remove_awareness_state(w->awareness, 5);
  });
  auto removed = presence_message();
  ASSERT_EQ(removed.clients.size(), 1u);
  EXPECT_EQ(removed.clients.at(5).state, "null");
}

TEST(RoomObserverTest, UpdateMessageIsBuiltFromTheCommittedBytes) {
  auto channel = rt::make_broadcast<RoomMessage>(4);
  crdt::Bytes update(200);
  for (std::size_t i = 0; i < update.size(); ++i)
    update[i] = static_cast<std::uint8_t>(i);
  on_doc_update(channel.first, update);
  auto m = channel.second.try_recv();
  ASSERT_TRUE(m && m->index() == 0);
  crdt::Bytes expected{0x00, 0x02, 0xC8, 0x01};
  expected.insert(expected.end(), update.begin(), update.end());
  EXPECT_EQ(*std::get<0>(*m), expected);

  // A presence change naming a client the awareness does not hold sends nothing.
  crdt::Awareness awareness(1);
  crdt::AwarenessChange change;
  change.updated.push_back(99);
  LogCapture log;
  on_awareness_change(channel.first, awareness, change);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "app_lib::doc_sync warning sync: awareness encode failed: client ID "
                             "`99` not found"});
  EXPECT_FALSE(channel.second.try_recv());

  // Without receivers a message is dropped without a word.
  auto lonely = rt::make_broadcast<RoomMessage>(4);
  { auto drop = std::move(lonely.second); }
  on_doc_update(lonely.first, update);
  EXPECT_TRUE(log.lines().empty());
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// An open room costs a handful of descriptors (its table files are capped), so a hundred and
// fifty open rooms fit the usual soft limit of 1024; the program raises it to the hard limit.
// Measured on a few rooms, each with a change stored.
TEST_F(RoomRegistryTest, OpenRoomsFitTheUsualDescriptorLimit) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 1024) GTEST_SKIP() << "hard descriptor limit below 1024";
  constexpr std::size_t kRooms = 12;
  constexpr std::size_t kUsualLimit = 1024;
  constexpr std::size_t kRoomsThatMustFit = 150;
  open(board("warm"));  // the database library's own descriptors, opened once per process
  const std::size_t before = open_descriptors();
  std::vector<SharedSlot> rooms;
  for (std::size_t i = 0; i < kRooms; ++i) {
    auto slot = try_open(board("r" + std::to_string(i)));
    ASSERT_TRUE(slot.ok()) << i << ": " << slot.error().message;
    rooms.push_back(*slot);
    typed_ = 0;
    type(*slot, "x");
  }
  for (auto& s : rooms)
    settle(s);
  const std::size_t used = open_descriptors() - before;
  EXPECT_LE(before + used * kRoomsThatMustFit / kRooms, kUsualLimit)
      << used << " descriptors for " << kRooms << " rooms, " << before << " before them";

  struct rlimit usual = saved;
  usual.rlim_cur = kUsualLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0);
  EXPECT_EQ(raise_open_file_limit(), saved.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace pavlet::testing
