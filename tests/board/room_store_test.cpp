#include <gmock/gmock.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "crdt/state_update.h"
#include "src/base/clock.h"
#include "tests/support/room_test_support.h"

namespace pavlet::testing {
namespace {

// An update key split into its room, its time and its random part; none when it is not one.
struct UpdateKeyParts {
  std::string room;
  std::uint64_t millis = 0;
  std::uint64_t random = 0;
};
std::optional<UpdateKeyParts> parse_update_key(std::string_view k) {
  auto digits = [](std::string_view d) {
    return !d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const auto u = k.find("|u|");
  if (u == std::string_view::npos) return std::nullopt;
  UpdateKeyParts parts{std::string(k.substr(0, u))};
  if (parts.room != "index" &&
      !(parts.room.rfind("board:", 0) == 0 && is_folder_id(parts.room.substr(6)))) {
    return std::nullopt;
  }
  const auto rest = k.substr(u + 3);
  const auto bar = rest.find('|');
  if (bar != 16) return std::nullopt;
  const auto t = rest.substr(0, 16);
  const auto n = rest.substr(17);
  if (!digits(t) || !digits(n) || n.size() < 8 || n.size() > 10) return std::nullopt;
  parts.millis = std::stoull(std::string(t));
  parts.random = std::stoull(std::string(n));
  if (parts.random > 0xFFFFFFFFull) return std::nullopt;
  return parts;
}
bool is_update_key(std::string_view k) {
  return parse_update_key(k).has_value();
}

std::string replayed_text(const std::vector<std::string>& values) {
  crdt::Doc doc = crdt::new_doc();
  {
    crdt::Transaction txn = crdt::begin_transaction(doc);
    for (const auto& v : values) {
      auto u = crdt::decode_update_v1(
          crdt::ByteView(reinterpret_cast<const std::uint8_t*>(v.data()), v.size()));
      EXPECT_TRUE(u.ok());
      if (u.ok()) {
        EXPECT_TRUE(crdt::apply_update(txn, std::move(u).value()).ok());
      }
    }
  }
  return doc_text(doc);
}

void put_raw(const std::filesystem::path& dir, const std::string& key, const crdt::Bytes& value) {
  auto db = open_room_db(dir);
  ASSERT_TRUE(db.ok());
  auto txn = (*db)->begin();
  ASSERT_TRUE(txn->put(key, value).ok());
  ASSERT_TRUE(txn->commit().ok());
}

class RoomStoreTest : public RoomFixture {
 protected:
  void compact(const SharedSlot& slot) {
    auto p = parts(slot);
    run([&]() { return compact_room(p.room, p.awareness); });
  }
  Status<std::string> snapshot(const SharedSlot& slot) {
    auto p = parts(slot);
    return run([&]() { return persist_room_snapshot(p.room, p.awareness); });
  }
  // Evicts the room the way its last connection would, and waits until it is gone.
  void release(const SharedSlot& slot) {
    run([&]() { return release_room(registry(), slot); });
  }
};

// Every change is one update key of the room, named by its write time and a random part, whose
// value replays the change; compaction folds them into the snapshot.
TEST_F(RoomStoreTest, StoredKeysFollowTheLayout) {
  for (const RoomKey& key : {board("abc"), RoomKey::index()}) {
    SCOPED_TRACE(fmt_room_key(key));
    typed_ = 0;
    auto slot = open(key);
    const std::uint64_t before = now_millis();
    type(slot, "hello");
    type(slot, " world");
    settle(slot);
    const std::uint64_t after = now_millis();

    auto all = stored(key);
    ASSERT_EQ(all.size(), 2u);
    std::vector<std::string> values;
    for (const auto& [k, v] : all) {
      auto parsed = parse_update_key(k);
      ASSERT_TRUE(parsed) << k;
      EXPECT_EQ(parsed->room, fmt_room_key(key));
      EXPECT_GE(parsed->millis, before);
      EXPECT_LE(parsed->millis, after);
      values.push_back(v);
    }
    EXPECT_EQ(replayed_text(values), "hello world");

    compact(slot);
    all = stored(key);
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all.begin()->first, snapshot_key(key));
    EXPECT_EQ(replayed_text({all.begin()->second}), "hello world");

    // The snapshot is the whole document, as encoded against an empty state vector.
    auto p = parts(slot);
    auto expected = run([&]() -> asio::awaitable<crdt::Bytes> {
      auto presence = co_await p.awareness->read();
      crdt::ReadTransaction txn = crdt::begin_read(presence->doc);
      co_return crdt::encode_update_since(txn.store(), crdt::StateVector{}).value();
    });
    EXPECT_EQ(all.begin()->second, std::string(expected.begin(), expected.end()));

    type(slot, "!");
    settle(slot);
    release(slot);
    EXPECT_FALSE(registered(key));
    slot.reset();
    p = {};
    auto reopened = open(key);
    EXPECT_EQ(text_of(reopened), "hello world!");
    EXPECT_EQ(update_keys(stored(key)).size(), 0u) << "the release folded the last change in";
  }
}

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.substr(0, 2) != "0x" || hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 2; i < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Debian's own RocksDB tool reads the keys and values as the layout says.
TEST_F(RoomStoreTest, LdbSeesTheLayout) {
  if (std::system("command -v ldb >/dev/null 2>&1") != 0) GTEST_SKIP() << "ldb is not installed";
  auto slot = open(board("abc"));
  type(slot, "hello");
  compact(slot);
  type(slot, "!");
  settle(slot);
  slot.reset();
  auto closure = run([&]() { return close_room(registry(), "abc"); });  // closes the database

  const auto dir = room_db_dir(office_dir(), board("abc"));
  const std::string cmd = "ldb --db='" + dir.string() + "' --hex scan 2>&1";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
    output.append(buf, n);
  ASSERT_EQ(::pclose(pipe), 0) << output;

  std::map<std::string, std::string> seen;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    auto sep = line.find(" : ");
    ASSERT_NE(sep, std::string::npos) << line;
    auto k = hex_decode(line.substr(0, sep));
    auto v = hex_decode(line.substr(sep + 3));
    ASSERT_TRUE(k && v) << line;
    seen.emplace(*k, *v);
  }
  ASSERT_EQ(seen.size(), 2u) << output;
  EXPECT_EQ(seen.begin()->first, "board:abc|snapshot");
  EXPECT_TRUE(is_update_key(std::next(seen.begin())->first));
  EXPECT_EQ(replayed_text({seen.begin()->second}), "hello");
  EXPECT_EQ(replayed_text({seen.begin()->second, std::next(seen.begin())->second}), "hello!");
}

// A database that answers from fixed values and records what is asked of it.
class ScriptedDb : public RoomDb {
 public:
  std::optional<std::string> snapshot;
  std::vector<std::string> updates;
  std::vector<std::string> calls;

  Result<std::optional<std::string>, std::string> get(std::string_view key) override {
    calls.push_back("get " + std::string(key));
    return snapshot;
  }
  DbStatus scan(std::string_view lower, std::optional<std::string_view> upper,
                const Visitor& visit) override {
    calls.push_back("scan " + std::string(lower) + " " + std::string(upper.value_or("-")));
    for (const auto& u : updates)
      visit("", u);
    return Unit{};
  }
  std::unique_ptr<RoomDbTransaction> begin() override { return nullptr; }
  DbStatus close() override { return Unit{}; }
};

std::string as_string(const crdt::Bytes& b) {
  return std::string(b.begin(), b.end());
}

// The snapshot with one point read, then the room's own update range with one bounded scan,
// all replayed into one document; and a real database hands the scan its keys in key order,
// never another room's.
TEST_F(RoomStoreTest, LoadReadsTheSnapshotThenItsOwnUpdates) {
  ScriptedDb db;
  db.snapshot = as_string(text_update(3, 0, "ab"));
  db.updates = {as_string(text_update(3, 2, "c")), as_string(text_update(3, 3, "d"))};
  LoadedRoom loaded = load_room(db, board("k9"));
  EXPECT_EQ(db.calls,
            (std::vector<std::string>{"get board:k9|snapshot", "scan board:k9|u| board:k9|u}"}));
  EXPECT_FALSE(loaded.partial);
  EXPECT_EQ(doc_text(loaded.doc), "abcd");

  const auto dir = room_db_dir(office_dir(), board("ab"));
  std::filesystem::create_directories(dir);
  put_raw(dir, "board:ab|snapshot", text_update(3, 0, "he"));
  put_raw(dir, update_key(board("ab"), 2000, 1), text_update(3, 3, "lo"));
  put_raw(dir, update_key(board("ab"), 1000, 9), text_update(3, 2, "l"));
  // Keys of other rooms in the same database are never read as this room's.
  put_raw(dir, update_key(board("abc"), 1500, 1), text_update(4, 0, "X"));
  put_raw(dir, update_key(RoomKey::index(), 1500, 1), text_update(5, 0, "Y"));
  put_raw(dir, "board:a|snapshot", text_update(6, 0, "Z"));
  auto slot = open(board("ab"));
  EXPECT_EQ(text_of(slot), "hello");
  EXPECT_EQ(faults_->keys("get"), std::vector<std::string>{"board:ab|snapshot"});
  EXPECT_EQ(faults_->keys("scan"), std::vector<std::string>{"board:ab|u|"});
  EXPECT_EQ(faults_->count("put"), 0) << "loading stores nothing again";
  EXPECT_FALSE(parts(slot).room->partial);
}

// What cannot be read or replayed is logged and left alone; the room opens with everything else
// and never writes a snapshot, while it still stores its new changes.
TEST_F(RoomStoreTest, UnreadableStoredEntriesMakeAPartialRoom) {
  struct Case {
    const char* id;
    const char* fault_step;  // a one-shot read failure, or none for a corrupt value
    const char* first_line;  // after "Room board:<id>"
  };
  const Case cases[] = {
      {"k1", nullptr, ": a persisted update failed to replay: "},
      {"k2", "get", ": cannot read its snapshot: disk on fire"},
      {"k3", "scan", ": cannot read an update: disk on fire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const RoomKey key = board(c.id);
    const std::string name = fmt_room_key(key);
    const auto dir = room_db_dir(office_dir(), key);
    std::filesystem::create_directories(dir);
    put_raw(dir, update_key(key, 1000, 1), text_update(3, 0, "ab"));
    put_raw(dir, update_key(key, 3000, 1), text_update(3, 2, "cd"));
    if (!c.fault_step) put_raw(dir, update_key(key, 2000, 1), crdt::Bytes{0xff, 0x01});
    auto shots = std::make_shared<std::atomic<int>>(0);
    std::string step = c.fault_step ? c.fault_step : "";
    faults_->set_fail(
        [step, shots](std::string_view s, std::string_view) -> std::optional<std::string> {
          if (s == step && shots->fetch_add(1) == 0) return "disk on fire";
          return std::nullopt;
        });
    const auto before = stored(key);

    LogCapture log;
    auto slot = open(key);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    const std::string first = "app_lib::websocket error Room " + name + c.first_line;
    EXPECT_EQ(lines[0].rfind(first, 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "app_lib::websocket error Room " + name +
                            " loaded with 1 unreadable persisted update(s). Compaction is "
                            "disabled for this room until the host restarts, so nothing on disk "
                            "is overwritten.");
    EXPECT_TRUE(parts(slot).room->partial);
    EXPECT_TRUE(flag()->load());
    if (!c.fault_step) {
      EXPECT_EQ(text_of(slot), "abcd") << "everything else is replayed";
    }

    auto refused = snapshot(slot);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "room " + name + " did not load whole");
    EXPECT_TRUE(log.lines().empty()) << "a refused snapshot logs nothing";
    compact(slot);
    EXPECT_EQ(stored(key), before) << "nothing on disk is overwritten or deleted";

    change(slot, text_update(9, 0, "e"));
    settle(slot);
    EXPECT_EQ(update_keys(stored(key)).size(), update_keys(before).size() + 1)
        << "new changes are still stored";

    // The flag belongs to the open room: once it is gone, nothing stored is in doubt any more.
    std::weak_ptr<Room> gone = parts(slot).room;
    release(slot);
    EXPECT_FALSE(registered(key));
    EXPECT_EQ(stored(key).count(snapshot_key(key)), 0u);
    slot.reset();
    ASSERT_TRUE(eventually([&] { return gone.expired(); }));
    EXPECT_FALSE(flag()->load());
    faults_->set_fail(nullptr);
  }
}

// A change whose write fails stays in memory; the flag stays up until a snapshot of that room
// holds it (another room's good snapshot does not count).
TEST_F(RoomStoreTest, FailedUpdateWriteLeavesNoKeyAndKeepsTheFlagUntilItsRoomIsSnapshotted) {
  for (const char* step : {"lock", "put", "commit"}) {
    SCOPED_TRACE(step);
    const std::string id = std::string("r") + step;
    auto other = open(board("other" + std::string(step)));
    auto slot = open(board(id));
    typed_ = 0;
    type(slot, "ab");
    settle(slot);
    std::string failing = step;
    faults_->set_fail(
        [failing](std::string_view s, std::string_view) -> std::optional<std::string> {
          if (s == failing) return "injected " + failing;
          return std::nullopt;
        });
    LogCapture log;
    type(slot, "cd");
    settle(slot);
    faults_->set_fail(nullptr);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"app_lib::websocket error Failed to persist update for room "
                                       "board:" +
                                       id + ": injected " + failing});
    EXPECT_EQ(update_keys(stored(board(id))).size(), 1u) << "no key of the failed write";
    EXPECT_TRUE(flag()->load());
    EXPECT_EQ(text_of(slot), "abcd");

    ASSERT_TRUE(snapshot(other).ok());
    EXPECT_TRUE(flag()->load()) << "another room's snapshot does not hold the lost change";
    ASSERT_TRUE(snapshot(slot).ok());
    EXPECT_FALSE(flag()->load());
    EXPECT_EQ(replayed_text({stored(board(id)).at(snapshot_key(board(id)))}), "abcd");
  }
}

// A change whose write failed and that no snapshot caught before its room closed is lost to the
// disk: the flag stays up.
TEST_F(RoomStoreTest, ALostChangeKeepsTheFlag) {
  auto slot = open(board("k1"));
  faults_->set_fail([](std::string_view s, std::string_view) -> std::optional<std::string> {
    if (s == "put") return "injected";
    return std::nullopt;
  });
  type(slot, "ab");
  settle(slot);
  EXPECT_TRUE(flag()->load());
  std::weak_ptr<Room> gone = parts(slot).room;
  auto closure = run([&]() { return close_room(registry(), "k1"); });
  slot.reset();
  closure.release();
  ASSERT_TRUE(eventually([&] { return gone.expired(); }));
  faults_->set_fail(nullptr);
  auto other = open(board("k2"));
  type(other, "x");
  ASSERT_TRUE(snapshot(other).ok());
  EXPECT_TRUE(flag()->load());
}

TEST(PersistenceFlagTest, TrueWhileAnyRoomIsInTrouble) {
  PersistenceFlag flag;
  RoomHealth a, b, c;
  flag.room_opened(a, false);
  flag.room_opened(b, false);
  EXPECT_FALSE(flag.load());

  flag.room_opened(c, true);
  EXPECT_TRUE(flag.load());
  flag.snapshot_written(a, 10);
  EXPECT_TRUE(flag.load()) << "a partial room is open";
  flag.room_closed(c);
  EXPECT_FALSE(flag.load());

  flag.update_write_failed(a, 5);
  flag.snapshot_failed(b);
  flag.snapshot_written(a, 4);
  EXPECT_TRUE(flag.load()) << "that snapshot was encoded before change 5";
  flag.snapshot_written(a, 5);
  EXPECT_TRUE(flag.load()) << "b's snapshot still failed";
  flag.snapshot_written(b, 0);
  EXPECT_FALSE(flag.load());

  flag.snapshot_failed(b);
  flag.room_closed(b);
  EXPECT_FALSE(flag.load()) << "a failed snapshot loses nothing: every update key stayed";
  flag.update_write_failed(a, 6);
  flag.room_closed(a);
  EXPECT_TRUE(flag.load()) << "change 6 never reached the disk";
}

// A snapshot that cannot be written changes nothing on disk; the next good one clears the flag.
TEST_F(RoomStoreTest, FailedSnapshotKeepsThePreviousSnapshotAndEveryUpdate) {
  auto slot = open(board("k1"));
  type(slot, "ab");
  compact(slot);
  type(slot, "cd");
  settle(slot);
  const auto before = stored(board("k1"));
  ASSERT_EQ(before.size(), 2u);

  for (const char* step : {"scan", "put", "remove", "commit"}) {
    SCOPED_TRACE(step);
    std::string failing = step;
    faults_->set_fail(
        [failing](std::string_view s, std::string_view) -> std::optional<std::string> {
          if (s == failing) return "injected";
          return std::nullopt;
        });
    LogCapture log;
    auto r = snapshot(slot);
    faults_->set_fail(nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "injected");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"app_lib::websocket error Failed to persist "
                                                    "snapshot for room board:k1: injected"});
    EXPECT_EQ(stored(board("k1")), before);
    EXPECT_TRUE(flag()->load());
  }
  ASSERT_TRUE(snapshot(slot).ok());
  EXPECT_FALSE(flag()->load());
  EXPECT_EQ(stored(board("k1")).size(), 1u);
}

// A document whose state cannot be encoded whole (its pending content does not read back) gets
// no snapshot: a partial state written as the snapshot would delete the update keys that hold
// what it lacks.
TEST_F(RoomStoreTest, AStateThatCannotBeEncodedIsNotWrittenAndTheUpdatesStay) {
  auto slot = open(board("k1"));
  type(slot, "ab");
  settle(slot);
  const auto before = stored(board("k1"));
  ASSERT_EQ(update_keys(before).size(), 1u);

  encoding_fails_->store(true);
  LogCapture log;
  auto r = snapshot(slot);
  ASSERT_FALSE(r.ok());
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("app_lib::websocket error Failed to persist "
                                              "snapshot for room board:k1: "));
  EXPECT_EQ(stored(board("k1")), before);
  EXPECT_TRUE(flag()->load());

  encoding_fails_->store(false);
  ASSERT_TRUE(snapshot(slot).ok());
  EXPECT_TRUE(update_keys(stored(board("k1"))).empty());
  EXPECT_FALSE(flag()->load());
}

// The snapshot deletes only the update keys it found before it encoded the document: an update
// stored after that survives it.
TEST_F(RoomStoreTest, SnapshotKeepsUpdatesStoredAfterItsScan) {
  auto slot = open(board("k1"));
  type(slot, "ab");
  settle(slot);
  const std::string late_key = update_key(board("k1"), 9'999'999'999'999, 1);
  const crdt::Bytes late = text_update(8, 0, "Z");
  std::atomic<bool> armed{true};
  faults_->after = [&](std::string_view step, std::string_view key, RoomDb& inner) {
    if (step != "scan" || key != "board:k1|u|" || !armed.exchange(false)) return;
    auto txn = inner.begin();
    ASSERT_TRUE(txn->put(late_key, late).ok());
    ASSERT_TRUE(txn->commit().ok());
  };
  ASSERT_TRUE(snapshot(slot).ok());
  faults_->after = nullptr;
  auto all = stored(board("k1"));
  EXPECT_EQ(update_keys(all), std::vector<std::string>{late_key});
  EXPECT_EQ(replayed_text({all.at("board:k1|snapshot")}), "ab");
}

// Two writes that draw the same key never overwrite each other: the random part is drawn again.
TEST_F(RoomStoreTest, UpdateKeysAreNeverOverwritten) {
  auto slot = open(board("k1"));
  std::atomic<int> taken{3};
  faults_->pretend_taken = [&](std::string_view) { return taken.fetch_sub(1) > 0; };
  type(slot, "ab");
  settle(slot);
  auto locked = faults_->keys("lock");
  ASSERT_EQ(locked.size(), 4u);
  EXPECT_EQ(faults_->keys("put"), std::vector<std::string>{locked[3]});
  EXPECT_EQ(update_keys(stored(board("k1"))), std::vector<std::string>{locked[3]});
  for (const auto& k : locked)
    EXPECT_TRUE(is_update_key(k)) << k;
  EXPECT_FALSE(flag()->load());

  faults_->pretend_taken = [](std::string_view) { return true; };
  LogCapture log;
  type(slot, "c");
  settle(slot);
  faults_->pretend_taken = nullptr;
  EXPECT_EQ(log.lines(), std::vector<std::string>{"app_lib::websocket error Failed to persist "
                                                  "update for room board:k1: every update key "
                                                  "drawn was taken"});
  EXPECT_EQ(update_keys(stored(board("k1"))).size(), 1u);
  EXPECT_TRUE(flag()->load());
}

// Each change restarts the countdown of the room's one timer in place (no task per keystroke);
// the compaction follows the last change.
TEST_F(RoomStoreTest, CompactionFollowsTheLastChange) {
  timings_.compaction_delay = 300ms;
  auto slot = open(board("k1"));
  type(slot, "ab");
  ASSERT_TRUE(eventually([&] { return parts(slot).pending; }));
  auto first = parts(slot).pending_task;
  type(slot, "cd");
  auto r = run([&]() { return first.join(); });
  ASSERT_TRUE(r.ok()) << "the second change replaced the timer instead of moving it";

  ASSERT_TRUE(eventually([&] { return stored(board("k1")).count("board:k1|snapshot") == 1; }));
  settle(slot);
  ASSERT_TRUE(eventually([&] { return !parts(slot).pending; }));
  auto all = stored(board("k1"));
  EXPECT_EQ(update_keys(all).size(), 0u);
  EXPECT_EQ(replayed_text({all.at("board:k1|snapshot")}), "abcd");
  EXPECT_TRUE(registered(board("k1"))) << "a compaction does not release the room";
}

}  // namespace
}  // namespace pavlet::testing
