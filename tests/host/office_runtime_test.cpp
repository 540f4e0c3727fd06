// Opening and switching offices: the start-up candidates, the register, window title and event
// of an open, opens that are refused while the running office keeps serving, a switch whose new
// servers cannot start, and a switch whose old servers do not stop in time.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/board/room_key.h"
#include "src/board/room_store.h"
#include "src/office/office_register.h"
#include "tests/host/host_fixture.h"
#include "tests/support/ws_test_support.h"

namespace pavlet::testing {
namespace {

class OfficeRuntimeTest : public HostFixture {
 protected:
  // Reads the file anew at each call, so a test sees what was really written and not a state kept
  // in memory.
  OfficeRegister reg() { return load_register(register_path()); }

  // The lines of `lines` that have the target `target`, without it.
  static std::vector<std::string> of(const std::vector<std::string>& lines,
                                     std::string_view target) {
    // Callers pass the target together with the level. With "app_lib error" the line "app_lib
    // error No office opened: x" gives "No office opened: x". The added space ends the prefix at a
    // whole word and is cut off with it.
    std::vector<std::string> out;
    const std::string prefix = std::string(target) + " ";
    for (const auto& l : lines)
      if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
    return out;
  }
};

// The expected order is the command line's directory, the last opened office, then the other
// register entries as they stand: cli, b, a, the data directory. The first success ends the
// search, so c is not reached, and b is not tried again at its own place in the register.
TEST_F(OfficeRuntimeTest, StartUpTriesEachCandidateOnceInOrder) {
  const auto a = root() / "a";
  const auto b = root() / "b";
  const auto c = root() / "c";
  const auto cli = root() / "cli";
  for (const auto& d : {a, b, c, cli})
    std::filesystem::create_directories(d);  // none of them is an office
  OfficeRegister r;
  r.last_opened_id = "bbb";
  // The data directory is spelled with a trailing "./" and must still be recognised, because it
  // alone may be adopted; the other directories are refused for not being offices.
  r.offices = {{"aaa", a, 1}, {"bbb", b, 2}, {"ddd", data_dir() / "./", 3}, {"ccc", c, 4}};
  // The register lies in this directory, which must exist before the register can be written.
  std::filesystem::create_directories(data_dir());
  ASSERT_TRUE(write_register(register_path(), r).ok());

  LogCapture logs;
  auto opened = run([&]() { return open_startup_office(app_ptr(), cli); });
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->name, "Office") << "the data directory is adopted under the default name";
  EXPECT_EQ(opened->path, data_dir().string());

  // Each refused candidate leaves one error line, so these lines record the attempts and their
  // order.
  const auto lines = of(logs.lines(), "app_lib::office_runtime error");
  const std::vector<std::string> expected = {
      "--office " + cli.string() + " refused: " + cli.string() + " is not an office.",
      "Cannot open office at " + b.string() + ": " + b.string() + " is not an office.",
      "Cannot open office at " + a.string() + ": " + a.string() + " is not an office.",
  };
  EXPECT_EQ(lines, expected) << "c comes after the data directory, which opened";
}

TEST_F(OfficeRuntimeTest, StartUpWithoutAnyOfficeLogsTheLastFailure) {
  struct Case {
    const char* name;
    bool paths_set;
    std::string expected;
  };
  // A file where the data directory belongs: even the default office cannot be made.
  put_file(data_dir(), "x");
  const std::vector<Case> cases = {
      {"paths not set", false, "No office opened: Host not ready."},
      {"nothing opens", true, "No office opened: " + IoError::os(ENOTDIR).message},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state of the case before is dropped before paths_set_ changes, so that neither case runs
    // on what the other left.
    state_.reset();
    paths_set_ = c.paths_set;
    LogCapture logs;
    auto opened = run([&]() { return open_startup_office(app_ptr(), std::nullopt); });
    ASSERT_FALSE(opened.ok());
    // The closing message is logged under the root target. The prefix does not match lines of
    // "app_lib::office_runtime", so the failures of single candidates stay out of the comparison.
    const auto root_lines = of(logs.lines(), "app_lib error");
    EXPECT_EQ(root_lines, std::vector<std::string>{c.expected});
    EXPECT_FALSE(open_office_id());
    EXPECT_TRUE(app().events().empty());
  }
}

TEST_F(OfficeRuntimeTest, OpenSwitchAndOpenAgainThroughALink) {
  const auto a = root() / "a";
  const auto b = root() / "b";
  const std::string a_id = make_office(a, "Alpha");
  const std::string b_id = make_office(b, "Beta");

  LogCapture logs;
  auto first = open_at(a);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, (OfficeOpened{a_id, "Alpha", a.string()}));
  // This context is kept past the switch, because its ports are needed for the expected log lines
  // further down.
  auto ctx_a = context();
  ASSERT_TRUE(ctx_a);
  EXPECT_EQ(ctx_a->office_id, a_id);
  EXPECT_EQ(health(ctx_a->http_port), 200u);
  // An open office holds its lock for as long as it is open. The same probe after the switch shows
  // that the lock moved from a to b.
  EXPECT_FALSE(office_lock_free(a));
  EXPECT_EQ(reg().offices.size(), 1u);
  EXPECT_EQ(reg().last_opened_id, a_id);

  auto second = open_at(b);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*second, (OfficeOpened{b_id, "Beta", b.string()}));
  auto ctx_b = context();
  ASSERT_TRUE(ctx_b);
  EXPECT_EQ(ctx_b->office_id, b_id);
  EXPECT_EQ(health(ctx_b->http_port), 200u);
  EXPECT_TRUE(office_lock_free(a)) << "the previous office is closed";
  EXPECT_FALSE(office_lock_free(b));
  EXPECT_EQ(open_office_id(), b_id);

  // Entries keep their places: b is added behind a, and only last_opened_id moves to the office
  // opened last.
  const OfficeRegister after_switch = reg();
  ASSERT_EQ(after_switch.offices.size(), 2u);
  EXPECT_EQ(after_switch.offices[0].path, a);
  EXPECT_EQ(after_switch.offices[1].path, b);
  EXPECT_EQ(after_switch.last_opened_id, b_id);

  // The title's long form starts with the second register entry.
  EXPECT_EQ(app().titles(), (std::vector<std::string>{"main: Pavlet", "main: Pavlet: Beta"}));
  const auto events = app().events();
  ASSERT_EQ(events.size(), 2u);
  // The payload is spelled out once, which fixes the keys and their order; the second event can
  // then be compared with the helper's output.
  EXPECT_EQ(events[0], (FakeApp::Event{"pavlet://office-opened",
                                       R"({"id":")" + a_id + R"(","name":"Alpha","path":")" +
                                           a.string() + R"("})"}));
  EXPECT_EQ(events[1].payload, office_opened_json(*second));
  const auto opens = of(logs.lines(), "app_lib::office_runtime info");
  EXPECT_EQ(opens, (std::vector<std::string>{"Office " + a_id + " open at " + a.string() +
                                                 " (http " + std::to_string(ctx_a->http_port) +
                                                 ", ws " + std::to_string(ctx_a->ws_port) + ")",
                                             "Office " + b_id + " open at " + b.string() +
                                                 " (http " + std::to_string(ctx_b->http_port) +
                                                 ", ws " + std::to_string(ctx_b->ws_port) + ")"}));

  // The open office by another spelling of its path: answered at once, nothing changes.
  std::filesystem::create_symlink(b, root() / "link");
  // Kept as bytes, so that even a rewrite which changes one field of an existing entry would show.
  const std::string register_bytes = slurp(register_path());
  // One spelling goes through a symbolic link, the other has a "." in the middle and a trailing
  // slash. Both must be resolved before the comparison with the open office; compared as plain
  // text they would look like other directories.
  for (const auto& spelling : {root() / "link", root() / "." / "b" / ""}) {
    SCOPED_TRACE(spelling.string());
    auto again = open_at(spelling);
    ASSERT_TRUE(again.ok()) << again.error();
    // The answer carries the path under which the office was opened, not the spelling just asked
    // for.
    EXPECT_EQ(*again, *second);
    auto ctx = context();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(ctx->http_port, ctx_b->http_port) << "the servers were not restarted";
    EXPECT_EQ(app().events().size(), 2u);
    EXPECT_EQ(app().titles().size(), 2u);
    EXPECT_EQ(slurp(register_path()), register_bytes);
  }
}

// The register is only a record: an office that opened stays open and is announced as usual
// when the register cannot be written.
TEST_F(OfficeRuntimeTest, AnOpenStandsWhenTheRegisterCannotBeWritten) {
  const auto a = root() / "a";
  const std::string a_id = make_office(a, "Alpha");
  // The register is written through a temporary sibling; a directory in its place fails it.
  std::filesystem::create_directories(data_dir() / "offices.json.tmp");

  LogCapture logs;
  auto opened = open_at(a);
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->id, a_id);
  // The failed write leaves no register behind, not even a partial one.
  EXPECT_FALSE(std::filesystem::exists(register_path()));
  auto ctx = context();
  ASSERT_TRUE(ctx);
  EXPECT_EQ(health(ctx->http_port), 200u);

  // The lines are fetched once and filtered twice, since reading them empties the capture.
  const auto lines = logs.lines();
  EXPECT_EQ(
      of(lines, "app_lib::office_runtime warning"),
      std::vector<std::string>{"Cannot write the office register: " + IoError::os(EISDIR).message});
  // The usual line about the open office still appears next to the warning, so the failure did not
  // cut the open short.
  EXPECT_EQ(of(lines, "app_lib::office_runtime info").size(), 1u);
  EXPECT_EQ(app().titles(), std::vector<std::string>{"main: Pavlet"});
  ASSERT_EQ(app().events().size(), 1u);
  EXPECT_EQ(app().events()[0].payload, office_opened_json(*opened));
}

// An open that is refused leaves the running office serving as it was.
TEST_F(OfficeRuntimeTest, RefusedOpensLeaveTheRunningOfficeServing) {
  const auto a = root() / "a";
  const auto b = root() / "b";
  make_office(a, "Alpha");
  make_office(b, "Beta");
  std::filesystem::create_directories(root() / "plain");
  std::filesystem::create_directories(a / "inner");
  ASSERT_TRUE(open_at(a).ok());
  const auto ctx = context();
  ASSERT_TRUE(ctx);
  // Taken after the successful open; each refusal below must leave exactly these bytes.
  const std::string register_bytes = slurp(register_path());

  struct Case {
    const char* name;
    std::filesystem::path dir;
    std::string expected;
  };
  // The overlap is tested in both directions: a directory inside the open office, and one that
  // holds it. The last case is a proper office whose lock alone stands in the way.
  const std::vector<Case> cases = {
      {"not an office", root() / "plain", (root() / "plain").string() + " is not an office."},
      {"inside the open office", a / "inner",
       "That location overlaps the office at " + a.string() +
           ". An office cannot hold another one."},
      {"holding a known office", root(),
       "That location overlaps the office at " + a.string() +
           ". An office cannot hold another one."},
      {"locked by another process", b, "This office is open in another Pavlet."},
  };
  // The lock has to belong to another process for the last case. The holder lives until the end of
  // the test, so the lock is still held when that case comes.
  LockingProcess holder(b / "office.lock");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_at(c.dir);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), c.expected);

    auto now = context();
    ASSERT_TRUE(now);
    EXPECT_EQ(now->office_id, ctx->office_id);
    // The same port, together with a good health answer, shows that the servers kept running and
    // were not stopped and started again.
    EXPECT_EQ(now->http_port, ctx->http_port);
    EXPECT_EQ(health(ctx->http_port), 200u);
    EXPECT_FALSE(office_lock_free(a));
    // The one event is that of the first open; a refusal sends none.
    EXPECT_EQ(app().events().size(), 1u);
    EXPECT_EQ(slurp(register_path()), register_bytes);
  }
  EXPECT_FALSE(std::filesystem::exists(root() / "plain" / "office.lock"))
      << "a directory that is no office is left untouched";
}

// A switch whose new servers cannot start (a file where "boards" belongs) answers the start's
// error after reopening the previous office, or, when even that fails, leaves no office open.
TEST_F(OfficeRuntimeTest, AFailedStartReopensThePreviousOffice) {
  struct Case {
    const char* name;
    bool previous_goes_away;
  };
  for (const Case c :
       {Case{"previous office reopened", false}, Case{"previous office gone meanwhile", true}}) {
    SCOPED_TRACE(c.name);
    // Each case gets its own directories. The first case leaves its office open, so the second one
    // begins with a switch away from it.
    const auto a = root() / c.name / "a";
    const auto broken = root() / c.name / "broken";
    const std::string a_id = make_office(a, "Alpha");
    make_office(broken, "Broken");
    // The office still has a valid manifest and passes the checks made before the switch. The
    // failure comes only when its directories are prepared, at a point where the previous office
    // must be reopened.
    put_file(broken / "boards", "x");
    ASSERT_TRUE(open(a).ok());
    // Titles and events pile up over both cases, so the checks compare with the values noted here
    // and not with fixed counts.
    const auto titles = app().titles();
    const auto events_before = app().events().size();
    // The running office goes on without its manifest; only the attempt to reopen it finds the
    // file gone.
    if (c.previous_goes_away) std::filesystem::remove(a / "office.json");

    LogCapture logs;
    auto switched = open(broken);
    ASSERT_FALSE(switched.ok());
    const std::string start_error =
        "Cannot prepare " + broken.string() + ": " + IoError::os(ENOTDIR).message;
    // The caller gets the reason the new office did not start, even in the case where reopening
    // fails too. That second failure appears only in the log.
    EXPECT_EQ(switched.error(), start_error);
    // The failed start must give back the lock it took, or the directory could not be opened
    // again.
    EXPECT_TRUE(office_lock_free(broken));
    EXPECT_EQ(app().titles(), titles) << "the title keeps its old text";

    const auto lines = logs.lines();
    const auto errors = of(lines, "app_lib::office_runtime error");
    ASSERT_FALSE(errors.empty());
    // This line comes before the reopening is tried, so it is the first error in both cases.
    EXPECT_EQ(errors[0], "Reopening " + a.string() + " after a failed switch");
    if (!c.previous_goes_away) {
      auto ctx = context();
      ASSERT_TRUE(ctx);
      EXPECT_EQ(ctx->office_id, a_id);
      EXPECT_EQ(health(ctx->http_port), 200u);
      EXPECT_EQ(open_office_id(), a_id);
      // A reopened office is logged with its own wording, and the usual "open at" line does not
      // appear.
      EXPECT_EQ(of(lines, "app_lib::office_runtime info"),
                std::vector<std::string>{"Office " + a_id + " reopened on port " +
                                         std::to_string(ctx->http_port)});
      // Reopening is announced by exactly one more event, with the same payload as a normal open
      // of that office.
      ASSERT_EQ(app().events().size(), events_before + 1);
      EXPECT_EQ(app().events().back().payload,
                office_opened_json(OfficeOpened{a_id, "Alpha", a.string()}));
    } else {
      EXPECT_EQ(errors.size(), 2u);
      EXPECT_EQ(errors.back(),
                "Could not reopen the previous office: " + a.string() + " holds no office.json.");
      // With no office left, the context, the open office and the lock must all be gone together;
      // a lock still held would block a later open of a.
      EXPECT_FALSE(context());
      EXPECT_FALSE(open_office_id());
      EXPECT_TRUE(office_lock_free(a));
      EXPECT_EQ(app().events().size(), events_before);
    }
  }
}

}  // namespace
}  // namespace pavlet::testing
