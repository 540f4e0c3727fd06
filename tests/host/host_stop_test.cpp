// Stopping the host servers when their rooms' snapshots are slow to write, and the exit task,
// which ends the process (so its tests run in a child process).
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/board/room_key.h"
#include "src/board/room_store.h"
#include "tests/support/host_fixture.h"
#include "tests/support/ws_test_support.h"

namespace pavlet::testing {
namespace {

class HostStopTest : public HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    options_.rooms.open_db = faulty_opener(faults_);
  }
  void TearDown() override {
    gate_->open();
    HostFixture::TearDown();
  }

  // From now on every snapshot a room writes waits at the gate until the test opens it.
  void hold_snapshots() {
    faults_->set_fail(
        [gate = gate_](std::string_view step, std::string_view key) -> std::optional<std::string> {
          if (step == "put" && key.ends_with("|snapshot")) gate->wait();
          return std::nullopt;
        });
  }

  // A peer of the board "default" of the open office that has sent `updates` updates, each
  // applied by the room when this returns. Gives the peer and the text it wrote.
  std::pair<std::unique_ptr<TestPeer>, std::string> write_board(int updates) {
    auto ctx = context();
    EXPECT_TRUE(ctx);
    auto peer =
        std::make_unique<TestPeer>(ctx->ws_port, "/office:" + ctx->office_id + "/board:default");
    std::string text;
    crdt::Clock clock = 0;
    for (int i = 0; i < updates; ++i) {
      const std::string piece = "u" + std::to_string(i) + ";";
      EXPECT_TRUE(peer->send(update_message(text_update(7, clock, piece))));
      clock += static_cast<crdt::Clock>(piece.size());
      text += piece;
    }
    // The room answers in order: its sync step 2 comes after every update above was applied.
    EXPECT_TRUE(peer->send(step1()));
    for (;;) {
      auto m = peer->next_message();
      if (!m) {
        ADD_FAILURE() << "no sync step 2";
        break;
      }
      if (auto* step2 = std::get_if<crdt::SyncStep2>(&*m)) {
        EXPECT_EQ(text_after(step2->update), text);
        break;
      }
    }
    return {std::move(peer), text};
  }

  // The text of the board "default" of `office` as its database holds it now.
  static std::string stored_text(const std::filesystem::path& office) {
    auto db = open_room_db(room_db_dir(office, *RoomKey::board("default")));
    EXPECT_TRUE(db.ok());
    if (!db.ok()) return {};
    LoadedRoom loaded = load_room(**db, *RoomKey::board("default"));
    EXPECT_FALSE(loaded.partial);
    return doc_text(loaded.doc);
  }

  std::shared_ptr<DbFaults> faults_ = std::make_shared<DbFaults>();
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(HostStopTest, AStopPastItsLimitKeepsTheOfficeOpenAndFinishesLater) {
  // A held snapshot keeps the stop from ending at all; the limit only has to let an ordinary
  // stop end on a busy machine.
  options_.stop_limit = 5s;
  const auto a = root() / "a";
  const auto b = root() / "b";
  const std::string a_id = make_office(a, "Alpha");
  const std::string b_id = make_office(b, "Beta");
  ASSERT_TRUE(open(a).ok());
  auto [peer, text] = write_board(40);
  hold_snapshots();

  // Twice: the retry waits for the first stop, which still cannot write its snapshot.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto switched = open(b);
    ASSERT_FALSE(switched.ok());
    EXPECT_EQ(switched.error(), "The office did not close in time. It is still open; try again.");
    EXPECT_EQ(switched.error().size(), 62u);
    EXPECT_EQ(open_office_id(), a_id);
    auto ctx = context();
    ASSERT_TRUE(ctx) << "the channel keeps its context while the stop goes on";
    EXPECT_EQ(ctx->office_id, a_id);
    EXPECT_FALSE(office_lock_free(a));
    EXPECT_TRUE(office_lock_free(b)) << "the new directory is let go";
  }
  EXPECT_TRUE(gate_->reached());
  EXPECT_EQ(app().events().size(), 1u);

  // Once the snapshots may be written, the stop ends on its own: every update is on disk and
  // no session names the stopped servers' ports any more.
  gate_->open();
  ASSERT_TRUE(eventually([this] { return !context(); }));
  EXPECT_EQ(stored_text(a), text);
  EXPECT_EQ(open_office_id(), a_id);

  // Opening the open office again starts its servers anew.
  auto reopened = open(a);
  ASSERT_TRUE(reopened.ok()) << reopened.error();
  auto ctx = context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->office_id, a_id);
  EXPECT_EQ(health(ctx->http_port), 200u);

  auto switched = open(b);
  ASSERT_TRUE(switched.ok()) << switched.error();
  EXPECT_EQ(context()->office_id, b_id);
  EXPECT_TRUE(office_lock_free(a));
}

// The exit task ends the process: each case runs in a child process, which reports on its
// standard error what the application's clean-up found and with which status it was ended.
class HostExitTest : public HostStopTest {
 protected:
  // The child ends without running destructors, so it removes its own temporary office (a
  // room's reserved log space is megabytes, and every run would leave some behind).
  [[noreturn]] static void leave(const std::filesystem::path& root, int status) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    ::_exit(status);
  }

  struct Exit {
    bool stop_never_ends;
    std::chrono::milliseconds stop_limit;
    std::chrono::milliseconds exit_limit;
    bool switch_under_way = false;  // the office switch lock is held throughout
  };

  [[noreturn]] void exit_with(const Exit& e) {
    options_.stop_limit = e.stop_limit;
    options_.exit_limit = e.exit_limit;
    const auto dir = root() / "office";
    make_office(dir, "Alpha");
    if (!open(dir).ok()) leave(root(), 2);
    std::unique_ptr<TestPeer> peer;
    if (e.stop_never_ends) {
      peer = write_board(3).first;
      hold_snapshots();
    }
    std::optional<rt::MutexGuard> switching;
    if (e.switch_under_way) switching = state().switch_lock.try_lock();
    app().on_cleanup = [dir] {
      std::fprintf(stderr, "clean-up: office lock %s\n", office_lock_free(dir) ? "free" : "held");
    };
    app().on_exit = [root = root()](int status) {
      std::fprintf(stderr, "exit %d\n", status);
      std::fflush(stderr);
      leave(root, status);
    };
    rt_.spawn_detached(shutdown_on_exit(app_ptr()));
    for (;;)
      ::pause();
  }
};

TEST_F(HostExitTest, TheExitEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    Exit exit;
    const char* report;
  };
  const std::vector<Case> cases = {
      {"the stop ends", {false, 30'000ms, 40'000ms}, "clean-up: office lock free\nexit 0"},
      {"the stop never ends", {true, 300ms, 40'000ms}, "clean-up: office lock free\nexit 0"},
      {"the exit limit passes first",
       {true, 30'000ms, 500ms},
       "clean-up: office lock held\nexit 0"},
      {"a switch holds the switch lock",
       {false, 30'000ms, 40'000ms, true},
       "clean-up: office lock free\nexit 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(exit_with(c.exit), ::testing::ExitedWithCode(0), c.report);
  }
}

TEST_F(HostExitTest, ASecondExitTaskNeitherCleansUpNorExitsAgain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto two_exits = [this] {
    const auto dir = root() / "office";
    make_office(dir, "Alpha");
    if (!open(dir).ok()) leave(root(), 2);
    auto first = rt_.spawn(shutdown_on_exit(app_ptr()));
    auto second = rt_.spawn(shutdown_on_exit(app_ptr()));
    (void)rt_.block_on(first.join());
    (void)rt_.block_on(second.join());
    std::fprintf(stderr, "clean-ups %d, exits %zu, status %d\n", app().cleanups(),
                 app().exits().size(), app().exits().empty() ? -1 : app().exits().front());
    std::fflush(stderr);
    leave(root(), 0);
  };
  EXPECT_EXIT(two_exits(), ::testing::ExitedWithCode(0), "clean-ups 1, exits 1, status 0");
}

}  // namespace
}  // namespace pavlet::testing
