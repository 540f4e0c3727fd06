// Shared pieces of the room tests: hand-made document updates, a room database that fails or
// holds chosen steps, and a fixture with a runtime, an office directory and a board server whose
// rooms open through that database.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/apply_update.h"
#include "crdt/encoding.h"
#include "crdt/format.h"
#include "crdt/read_view.h"
#include "crdt/transaction.h"
#include "crdt/update.h"
#include "src/board/board_server.h"
#include "src/board/room_db.h"
#include "src/board/room_registry.h"
#include "src/board/room_store.h"
#include "tests/support/runtime_test_util.h"
#include "tests/support/test_support.h"
#include "tests/support/text_update.h"

namespace pavlet::testing {

using ::pavlet::text_update;

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The root text "t" of a document; empty when it has none.
inline std::string doc_text(const crdt::Doc& doc) {
  crdt::ReadTransaction txn = crdt::begin_read(doc);
  crdt::SharedType* t = crdt::get_root(txn, "t");
  return t ? crdt::text_to_string(txn, *t) : std::string();
}

// Decides, per step of a room database, whether it fails (with the text given) and may hold it.
// Steps: "open", "get", "scan" (key: the lower bound), "lock", "put", "remove", "commit",
// "close" (the database closes all the same). Every step is counted.
struct DbFaults {
  using Decide =
      std::function<std::optional<std::string>(std::string_view step, std::string_view key)>;
  Decide fail;
  // Makes lock_key report a key as taken already.
  std::function<bool(std::string_view key)> pretend_taken;
  // Runs after a step succeeded in the real database, before it returns (blocking thread).
  std::function<void(std::string_view step, std::string_view key, RoomDb& inner)> after;

  int count(std::string_view step) {
    std::lock_guard lock(mu);
    return counts[std::string(step)];
  }
  std::optional<std::string> check(std::string_view step, std::string_view key) {
    Decide decide;
    {
      std::lock_guard lock(mu);
      ++counts[std::string(step)];
      seen[std::string(step)].emplace_back(key);
      decide = fail;
    }
    return decide ? decide(step, key) : std::nullopt;
  }
  void set_fail(Decide d) {
    std::lock_guard lock(mu);
    fail = std::move(d);
  }
  // Keys passed to a step, in order.
  std::vector<std::string> keys(std::string_view step) {
    std::lock_guard lock(mu);
    return seen[std::string(step)];
  }

  std::mutex mu;
  std::map<std::string, int> counts;
  std::map<std::string, std::vector<std::string>> seen;
};

class FaultyTransaction : public RoomDbTransaction {
 public:
  FaultyTransaction(std::unique_ptr<RoomDbTransaction> inner, std::shared_ptr<DbFaults> faults,
                    RoomDb& db)
      : inner_(std::move(inner)), faults_(std::move(faults)), db_(db) {}
  Result<bool, std::string> lock_key(std::string_view key) override {
    if (auto e = faults_->check("lock", key)) return Err{*e};
    if (faults_->pretend_taken && faults_->pretend_taken(key)) return true;
    return inner_->lock_key(key);
  }
  DbStatus put(std::string_view key, std::span<const std::uint8_t> value) override {
    if (auto e = faults_->check("put", key)) return Err{*e};
    return inner_->put(key, value);
  }
  DbStatus remove(std::string_view key) override {
    if (auto e = faults_->check("remove", key)) return Err{*e};
    return inner_->remove(key);
  }
  DbStatus commit() override {
    if (auto e = faults_->check("commit", "")) return Err{*e};
    auto r = inner_->commit();
    if (r.ok() && faults_->after) faults_->after("commit", "", db_);
    return r;
  }

 private:
  std::unique_ptr<RoomDbTransaction> inner_;
  std::shared_ptr<DbFaults> faults_;
  RoomDb& db_;
};

class FaultyRoomDb : public RoomDb {
 public:
  FaultyRoomDb(std::shared_ptr<RoomDb> inner, std::shared_ptr<DbFaults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}
  Result<std::optional<std::string>, std::string> get(std::string_view key) override {
    if (auto e = faults_->check("get", key)) return Err{*e};
    return inner_->get(key);
  }
  DbStatus scan(std::string_view lower, std::optional<std::string_view> upper,
                const Visitor& visit) override {
    if (auto e = faults_->check("scan", lower)) return Err{*e};
    auto r = inner_->scan(lower, upper, visit);
    if (r.ok() && faults_->after) faults_->after("scan", lower, *inner_);
    return r;
  }
  std::unique_ptr<RoomDbTransaction> begin() override {
    return std::make_unique<FaultyTransaction>(inner_->begin(), faults_, *inner_);
  }
  DbStatus close() override {
    if (auto e = faults_->check("close", "")) {
      (void)inner_->close();
      return Err{*e};
    }
    return inner_->close();
  }

 private:
  std::shared_ptr<RoomDb> inner_;
  std::shared_ptr<DbFaults> faults_;
};

inline RoomDbOpener faulty_opener(std::shared_ptr<DbFaults> faults) {
  return
      [faults](const std::filesystem::path& dir) -> Result<std::shared_ptr<RoomDb>, std::string> {
        if (auto e = faults->check("open", dir.string())) return Err{*e};
        auto db = open_room_db(dir);
        if (!db.ok()) return db;
        return std::shared_ptr<RoomDb>(std::make_shared<FaultyRoomDb>(std::move(*db), faults));
      };
}

// A one-shot gate a blocking step can wait on while the test does something in between.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool reached() {
    std::lock_guard lock(mu_);
    return waiting_ > 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

inline RoomKey board(std::string_view id) {
  return *RoomKey::board(id);
}

class RoomFixture : public ::testing::Test {
 protected:
  // Timers long enough never to fire unless a test shortens them.
  RoomTimings timings_{std::chrono::hours(1), std::chrono::hours(1)};
  std::size_t max_waiting_rooms_ = kMaxWaitingRooms;
  std::size_t max_cold_loads_ = default_cold_loads();

  BoardServer& server() {
    if (!server_) {
      auto encode =
          [fails = encoding_fails_](const crdt::DocStore& store) -> crdt::ReadResult<crdt::Bytes> {
        if (fails->load()) return support::Err{crdt::ReadError::unexpected_value()};
        return encode_whole_document(store);
      };
      server_ = std::make_shared<BoardServer>(RoomOptions{timings_, faulty_opener(faults_),
                                                          std::move(encode), max_waiting_rooms_,
                                                          max_cold_loads_});
    }
    return *server_;
  }
  std::shared_ptr<RoomRegistry> registry() { return server().registry; }
  std::shared_ptr<PersistenceFlag> flag() { return server().persistence_degraded; }
  const std::filesystem::path& office_dir() { return dir_.path(); }

  template <typename F>
  auto run(F&& task) {
    return rt::test::finish(rt_, std::forward<F>(task));
  }

  // Puts the board server in the running state: an office served, a handle in the slot whose
  // tracker counts `connect`ed connections.
  void serve() {
    run([this]() -> asio::awaitable<void> {
      {
        auto office = co_await server().served_office.write();
        *office = office_;
      }
      auto slot = co_await server().server_slot.lock();
      *slot = WsServerHandle{stop_, tracker_};
    });
  }

  // A stand-in for one WebSocket connection, in the order the connection task keeps: it opens
  // the room as a connection, attaches its token to the room's, holds the room until its token
  // is cancelled (by the server's stop or the room's closing), then leaves and releases the room
  // when it was the last. Gives its slot once it has joined; a null slot when the open failed
  // or has not ended within 20 s (a failure of the test then, not a hang).
  struct Connection {
    SharedSlot slot;
    rt::CancellationToken token;
  };
  Connection connect(const RoomKey& key) {
    auto token = stop_.child();
    auto joined = std::make_shared<std::promise<SharedSlot>>();
    auto future = joined->get_future();
    tracker_
        .spawn(rt_.executor(),
               [this, key, joined, token]() -> asio::awaitable<void> {
                 auto slot = co_await open_room(key, registry(), office_, flag(), true);
                 if (!slot.ok()) {
                   joined->set_value(nullptr);
                   co_return;
                 }
                 (*slot)->closing.attach(token);
                 joined->set_value(*slot);
                 co_await token.cancelled();
                 if (co_await leave_room(*slot)) co_await release_room(registry(), *slot);
               })
        .detach();
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the connection's open of room " << fmt_room_key(key)
                    << " has not ended within 20 s";
      return Connection{nullptr, token};
    }
    return Connection{future.get(), token};
  }

  OpenResult try_open(const RoomKey& key, bool as_connection = false) {
    return run([&]() { return open_room(key, registry(), office_, flag(), as_connection); });
  }
  SharedSlot open(const RoomKey& key, bool as_connection = false) {
    auto slot = try_open(key, as_connection);
    if (!slot.ok()) {
      ADD_FAILURE() << "open_room: " << slot.error().message;
      return nullptr;
    }
    return *slot;
  }

  struct Parts {
    std::shared_ptr<Room> room;
    std::shared_ptr<AwarenessLock> awareness;
    std::size_t connections = 0;
    bool pending = false;
    rt::JoinHandle<void> pending_task;
  };
  Parts parts(const SharedSlot& slot) {
    return run([&]() -> asio::awaitable<Parts> {
      auto f = co_await slot->lock();
      co_return Parts{f->room, f->awareness, f->connection_count,
                      f->pending_task.valid() && !f->pending_task.is_finished(), f->pending_task};
    });
  }

  // Applies an update to the room's document as a peer does: in one transaction under the
  // room's awareness lock.
  void change(const SharedSlot& slot, const crdt::Bytes& update) {
    auto awareness = parts(slot).awareness;
    run([&]() -> asio::awaitable<void> {
      auto presence = co_await awareness->write();
      auto decoded = crdt::decode_update_v1(update);
      EXPECT_TRUE(decoded.ok());
      crdt::Transaction txn = crdt::begin_transaction(presence->doc);
      EXPECT_TRUE(crdt::apply_update(txn, std::move(decoded).value()).ok());
    });
  }
  // Appends `text` as writer 7, continuing what that writer wrote through this fixture.
  void type(const SharedSlot& slot, std::string_view text) {
    change(slot, text_update(7, typed_, text));
    typed_ += static_cast<crdt::Clock>(text.size());
  }
  std::string text_of(const SharedSlot& slot) {
    auto awareness = parts(slot).awareness;
    return run([&]() -> asio::awaitable<std::string> {
      auto presence = co_await awareness->read();
      co_return doc_text(presence->doc);
    });
  }
  // Waits until the room's update writes have landed.
  void settle(const SharedSlot& slot) {
    auto room = parts(slot).room;
    run([&]() { return room->writes.settled(); });
  }
  bool registered(const RoomKey& key) {
    return run([&]() -> asio::awaitable<bool> {
      auto rooms = co_await registry()->rooms().read();
      co_return rooms->count(key) != 0;
    });
  }

  // Every key and value of a room's database, through a handle of this process (shared with the
  // room's when it is open).
  std::map<std::string, std::string> stored(const RoomKey& key) {
    std::map<std::string, std::string> out;
    auto db = open_room_db(room_db_dir(office_dir(), key));
    EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error());
    if (!db.ok()) return out;
    auto r = (*db)->scan("", std::nullopt, [&out](std::string_view k, std::string_view v) {
      out.emplace(std::string(k), std::string(v));
    });
    EXPECT_TRUE(r.ok());
    return out;
  }
  // Only the update keys of `stored`.
  static std::vector<std::string> update_keys(const std::map<std::string, std::string>& all) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : all)
      if (k.find("|u|") != std::string::npos) keys.push_back(k);
    return keys;
  }

  rt::test::Watchdog watchdog_;
  TempDir dir_;
  std::shared_ptr<DbFaults> faults_ = std::make_shared<DbFaults>();
  // While set, the rooms' documents cannot be encoded for their snapshots (as when pending
  // content does not read back).
  std::shared_ptr<std::atomic<bool>> encoding_fails_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<BoardServer> server_;
  std::shared_ptr<const BoardOffice> office_ =
      std::make_shared<const BoardOffice>(BoardOffice{dir_.path(), "abc"});
  rt::CancellationToken stop_;
  rt::TaskTracker tracker_;
  crdt::Clock typed_ = 0;
  rt::Runtime rt_{rt::RuntimeOptions{.worker_threads = 4}};
};

}  // namespace pavlet::testing
