// Opening and closing room databases from many threads: different directories proceed side by
// side, one directory is never opened twice at once and is reopened only after its close.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "src/board/room_db.h"
#include "tests/support/test_support.h"

namespace pavlet {
namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// What the hooks saw, by event ("open", "close", "wait", "read") and directory, with a way to wait
// for a count to be reached.
class Events {
 public:
  void note(const std::string& event, const std::string& path) {
    {
      std::lock_guard lock(mu_);
      ++counts_[{event, path}];
    }
    changed_.notify_all();
  }
  // True once `event` on `path` was seen `n` times, false when the deadline passed first.
  bool wait_for(const std::string& event, const std::string& path, int n = 1) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kDeadline, [&] { return counts_[{event, path}] >= n; });
  }
  int count(const std::string& event, const std::string& path) {
    std::lock_guard lock(mu_);
    return counts_[{event, path}];
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, int> counts_;
};

// Installs hooks that note every event; `hold` may keep a step waiting (it runs after the note).
struct HookedRoomDb {
  using Hold = std::function<void(const std::string& event, const std::string& path)>;

  explicit HookedRoomDb(Hold hold = {}) {
    auto events = events_;
    auto hook = [events, hold](std::string event) {
      return [events, hold, event](const std::string& path) {
        events->note(event, path);
        if (hold) hold(event, path);
      };
    };
    auto hooks = std::make_shared<RoomDbHooks>();
    hooks->before_open = hook("open");
    hooks->before_close = hook("close");
    hooks->on_wait = hook("wait");
    hooks->before_read = hook("read");
    set_room_db_hooks(std::move(hooks));
  }
  ~HookedRoomDb() { set_room_db_hooks(nullptr); }
  HookedRoomDb(const HookedRoomDb&) = delete;
  HookedRoomDb& operator=(const HookedRoomDb&) = delete;

  Events& events() { return *events_; }

 private:
  std::shared_ptr<Events> events_ = std::make_shared<Events>();
};

std::string canonical_text(const std::filesystem::path& dir) {
  return std::filesystem::weakly_canonical(dir).string();
}

// While one directory's database is opening (and later closing), another directory's open (and
// close) runs: each held step waits for the other directory's step to start.
TEST(RoomDbConcurrencyTest, DifferentDirectoriesOpenAndCloseSideBySide) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "a" / "crdt");
  std::filesystem::create_directories(dir / "b" / "crdt");
  const std::string a = canonical_text(dir / "a" / "crdt");
  const std::string b = canonical_text(dir / "b" / "crdt");

  std::atomic<bool> saw_b_open{false};
  std::atomic<bool> saw_b_close{false};
  Events* events = nullptr;
  HookedRoomDb hooked([&](const std::string& event, const std::string& path) {
    if (path != a) return;
    if (event == "open") saw_b_open = events->wait_for("open", b);
    if (event == "close") saw_b_close = events->wait_for("close", b);
  });
  events = &hooked.events();

  std::shared_ptr<RoomDb> db_a;
  std::thread opener([&] {
    auto opened = open_room_db(dir / "a" / "crdt");
    if (opened.ok()) db_a = std::move(opened).value();
  });
  ASSERT_TRUE(events->wait_for("open", a));
  auto db_b = open_room_db(dir / "b" / "crdt");
  opener.join();
  ASSERT_TRUE(db_b.ok()) << db_b.error();
  ASSERT_TRUE(db_a);
  EXPECT_TRUE(saw_b_open) << "the second directory's open waited for the first one's";

  std::thread closer([&] { db_a.reset(); });
  ASSERT_TRUE(events->wait_for("close", a));
  EXPECT_TRUE((*db_b)->close().ok());
  closer.join();
  EXPECT_TRUE(saw_b_close) << "the second directory's close waited for the first one's";
}

// An open of a directory whose database is opening shares it once it is open; one that comes
// while it closes (its last handle dropped, or closed outright) opens it again after the close.
// RocksDB itself refuses a second open of a directory this process holds, so an open that ran
// too early would fail.
TEST(RoomDbConcurrencyTest, SameDirectoryWaitsForItsOpenAndItsClose) {
  for (const bool explicit_close : {false, true}) {
    SCOPED_TRACE(explicit_close ? "closed outright" : "last handle dropped");
    testing::TempDir dir;
    const std::filesystem::path db_dir = dir / "a" / "crdt";
    std::filesystem::create_directories(db_dir);
    const std::string a = canonical_text(db_dir);

    Events* events = nullptr;
    std::atomic<int> opens_held{0};
    std::atomic<int> closes_held{0};
    HookedRoomDb hooked([&](const std::string& event, const std::string& path) {
      // The first open and the first close wait until another open of the directory waits on
      // them.
      if (event == "open" && opens_held++ == 0) events->wait_for("wait", path, 1);
      if (event == "close" && closes_held++ == 0) events->wait_for("wait", path, 2);
    });
    events = &hooked.events();

    std::shared_ptr<RoomDb> first;
    std::thread opener([&] {
      auto opened = open_room_db(db_dir);
      if (opened.ok()) first = std::move(opened).value();
    });
    ASSERT_TRUE(events->wait_for("open", a));
    auto second = open_room_db(db_dir);
    opener.join();
    ASSERT_TRUE(second.ok()) << second.error();
    ASSERT_TRUE(first);
    EXPECT_EQ(events->count("open", a), 1) << "opened once, shared by both";
    {
      auto txn = first->begin();
      ASSERT_TRUE(txn->put("k", bytes_of("v")).ok());
      ASSERT_TRUE(txn->commit().ok());
    }
    EXPECT_EQ(*(*second)->get("k"), std::optional<std::string>("v"));

    std::thread closer([&] {
      if (explicit_close) {
        EXPECT_TRUE(first->close().ok());
      } else {
        first.reset();
        second->reset();
      }
    });
    ASSERT_TRUE(events->wait_for("close", a));
    auto reopened = open_room_db(db_dir);
    closer.join();
    ASSERT_TRUE(reopened.ok()) << reopened.error();
    EXPECT_EQ(events->count("open", a), 2) << "opened afresh after the close";
    EXPECT_EQ(*(*reopened)->get("k"), std::optional<std::string>("v"));
    if (explicit_close) {
      EXPECT_FALSE((*second)->get("k").ok()) << "the closed database stays closed for its handles";
    }
  }
}

// Whether this process holds a directory's database: from the start of its open to the end of
// its close (the close of the last handle, on whichever thread drops it), and while it is read.
TEST(RoomDbConcurrencyTest, HeldFromItsOpenToTheEndOfItsClose) {
  testing::TempDir dir;
  const std::filesystem::path db_dir = dir / "a" / "crdt";
  EXPECT_FALSE(room_db_held(db_dir)) << "nothing there yet";
  const std::string a = [&] {
    std::filesystem::create_directories(db_dir);
    return canonical_text(db_dir);
  }();

  std::mutex mu;
  std::condition_variable cv;
  bool close_may_go = false;
  HookedRoomDb hooked([&](const std::string& event, const std::string&) {
    if (event != "close") return;
    std::unique_lock lock(mu);
    cv.wait_for(lock, kDeadline, [&] { return close_may_go; });
  });
  Events& events = hooked.events();

  auto first = open_room_db(db_dir);
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = open_room_db(db_dir);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_TRUE(room_db_held(db_dir));
  EXPECT_TRUE(room_db_held(dir / "a" / "." / "crdt")) << "the same directory, however spelt";
  first->reset();
  EXPECT_TRUE(room_db_held(db_dir)) << "a handle is left";

  std::thread late_job([&] { second->reset(); });
  ASSERT_TRUE(events.wait_for("close", a));
  EXPECT_TRUE(room_db_held(db_dir)) << "held while it closes";
  {
    std::lock_guard lock(mu);
    close_may_go = true;
  }
  cv.notify_all();
  late_job.join();
  EXPECT_FALSE(room_db_held(db_dir)) << "let go once closed";

  auto idle = open_idle_room_db(db_dir);
  ASSERT_TRUE(idle.ok()) << idle.error();
  ASSERT_TRUE(idle->db);
  EXPECT_TRUE(room_db_held(db_dir)) << "held while it is read";
  EXPECT_TRUE(idle->db->close().ok());
  EXPECT_FALSE(room_db_held(db_dir));
}

// The files of a directory with their sizes and change times: what a reader must leave as it is.
std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> files_of(
    const std::filesystem::path& dir) {
  std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    out[entry.path().filename().string()] = {entry.file_size(), entry.last_write_time()};
  return out;
}

// A read-only look at a database that nothing of this process holds: it reads what was stored,
// cannot write, writes no file, and keeps every open of the directory waiting until it is
// closed; a directory that a handle holds, or that is being read already, is refused as busy,
// and a directory without a database is neither opened nor created.
TEST(RoomDbConcurrencyTest, IdleReadsExcludeOpensAndWriteNothing) {
  testing::TempDir dir;
  const std::filesystem::path db_dir = dir / "a" / "crdt";
  {
    auto db = open_room_db(db_dir);
    ASSERT_TRUE(db.ok()) << db.error();
    auto txn = (*db)->begin();
    ASSERT_TRUE(txn->put("k", bytes_of("v1")).ok());
    ASSERT_TRUE(txn->commit().ok());
  }
  const std::string a = canonical_text(db_dir);
  const auto before = files_of(db_dir);
  HookedRoomDb hooked;
  Events& events = hooked.events();

  auto idle = open_idle_room_db(db_dir);
  ASSERT_TRUE(idle.ok()) << idle.error();
  ASSERT_FALSE(idle->busy);
  ASSERT_TRUE(idle->db);
  EXPECT_EQ(events.count("read", a), 1);
  EXPECT_EQ(*idle->db->get("k"), std::optional<std::string>("v1"));
  {
    auto txn = idle->db->begin();
    EXPECT_FALSE(txn->put("k", bytes_of("v2")).ok());
    EXPECT_FALSE(txn->commit().ok());
  }
  auto again = open_idle_room_db(db_dir);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->busy) << "one look at a time";

  std::atomic<bool> opened{false};
  std::shared_ptr<RoomDb> writer;
  std::thread opener([&] {
    auto db = open_room_db(db_dir);
    if (db.ok()) writer = std::move(db).value();
    opened = true;
  });
  ASSERT_TRUE(events.wait_for("wait", a));
  EXPECT_FALSE(opened) << "the open waits for the look";
  EXPECT_EQ(files_of(db_dir), before) << "the look wrote nothing";
  EXPECT_TRUE(idle->db->close().ok());
  opener.join();
  ASSERT_TRUE(writer);
  EXPECT_EQ(*writer->get("k"), std::optional<std::string>("v1"));

  auto while_open = open_idle_room_db(db_dir);
  ASSERT_TRUE(while_open.ok());
  EXPECT_TRUE(while_open->busy) << "a database a handle holds is not looked at";
  EXPECT_FALSE(while_open->db);
  writer.reset();

  const std::filesystem::path missing = dir / "b" / "crdt";
  auto none = open_idle_room_db(missing);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->busy);
  EXPECT_FALSE(none->db);
  EXPECT_FALSE(std::filesystem::exists(dir / "b"));
  auto fresh = open_room_db(missing);
  EXPECT_TRUE(fresh.ok()) << "a look at nothing leaves nothing that keeps the directory busy";
}

// Threads open, write, drop and close a few directories' databases at random: every open
// succeeds (none ran into a database of the directory still open or closing), and every write
// that reported success is there afterwards.
TEST(RoomDbConcurrencyTest, OpensWritesAndClosesFromManyThreadsStayConsistent) {
  testing::TempDir dir;
  constexpr int kDirs = 3;
  constexpr int kThreads = 6;
  constexpr int kRounds = 12;
  std::mutex mu;
  std::vector<std::string> failures;
  std::map<int, std::set<std::string>> written;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(static_cast<std::uint32_t>(t + 1));
      for (int round = 0; round < kRounds; ++round) {
        const int d = static_cast<int>(rng() % kDirs);
        auto db = open_room_db(dir / std::to_string(d) / "crdt");
        if (!db.ok()) {
          std::lock_guard lock(mu);
          failures.push_back(db.error());
          continue;
        }
        const std::string key = std::to_string(t) + "-" + std::to_string(round);
        auto txn = (*db)->begin();
        // A database another thread closed outright refuses the write; that is the only refusal.
        if (txn->put(key, bytes_of(key)).ok() && txn->commit().ok()) {
          std::lock_guard lock(mu);
          written[d].insert(key);
        }
        txn.reset();
        if (rng() % 3 == 0) (void)(*db)->close();
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_TRUE(failures.empty()) << failures.front();

  for (int d = 0; d < kDirs; ++d) {
    auto db = open_room_db(dir / std::to_string(d) / "crdt");
    ASSERT_TRUE(db.ok()) << db.error();
    std::set<std::string> stored;
    ASSERT_TRUE(
        (*db)
            ->scan("", std::nullopt,
                   [&](std::string_view key, std::string_view) { stored.insert(std::string(key)); })
            .ok());
    EXPECT_EQ(stored, written[d]) << "directory " << d;
  }
}

// An open room holds little disk: a host that reads a few hundred boards at once (statistics,
// back-up) must not reserve tens of megabytes of log space for each of them.
TEST(RoomDbDiskTest, AnOpenRoomReservesLittleDisk) {
  testing::TempDir dir;
  auto db = open_room_db(dir / "crdt");
  ASSERT_TRUE(db.ok()) << db.error();
  auto txn = (*db)->begin();
  const std::string value(2'000, 'x');
  ASSERT_TRUE(txn->put("board:b|u|1", bytes_of(value)).ok());
  ASSERT_TRUE(txn->commit().ok());
  txn.reset();

  // Blocks the file system gave the files, which counts space reserved past a file's end.
  std::uintmax_t allocated = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    struct stat st {};
    if (e.is_regular_file() && ::stat(e.path().c_str(), &st) == 0) {
      allocated += static_cast<std::uintmax_t>(st.st_blocks) * 512;
    }
  }
  EXPECT_LT(allocated, 16u * 1'048'576) << "bytes allocated below " << dir.path();
  EXPECT_TRUE((*db)->close().ok());
}

}  // namespace
}  // namespace pavlet
