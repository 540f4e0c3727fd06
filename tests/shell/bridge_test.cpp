/*
 * Follows a call from the page: parse_page_call reads a name and argument text, route_call hands
 * them to a shell command or to the program's dispatcher, and a CallReply carries the single
 * answer back. Answers records what comes back and FakeProgram takes the program's place, so
 * routing is tested without a window. The last two tests check the form of event names and the
 * list of granted shell commands.
 */
#include "src/shell/bridge.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "src/shell/app_context.h"

namespace pavlet {
namespace {

// Every answer a call got, in order: "ok <json>" or "error <message>".
struct Answers {
  // Guards got, because replies may be answered on other threads.
  std::mutex mu;
  std::vector<std::string> got;

  CallReply reply() {
    // The callback points at this object, which must outlive every copy of the reply, even one
    // that answers only by being dropped.
    return CallReply([this](bool ok, std::string text) {
      std::lock_guard lock(mu);
      got.push_back((ok ? "ok " : "error ") + text);
    });
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    // Empties the list while reading it, so the next check sees only newer answers.
    return std::exchange(got, {});
  }
};

TEST(CallReply, AnswersExactlyOnceAndNeverLeavesACallUnanswered) {
  Answers a;
  {
    CallReply r = a.reply();
    r.resolve("[1]");
    r.reject("late");
    r.resolve("[2]");
  }
  EXPECT_EQ(a.take(), std::vector<std::string>{"ok [1]"});

  {
    // Two holders and no answer: the failure is sent once, when the last copy goes, not once for
    // each copy.
    CallReply r = a.reply();
    CallReply copy = r;
  }
  EXPECT_EQ(a.take(), std::vector<std::string>{"error The host did not answer this call."});

  // Answered from another thread after the first holder let go.
  std::thread later;
  {
    CallReply r = a.reply();
    later = std::thread([copy = r] { copy.reject("from a worker"); });
  }
  // Without the join the answer might not have arrived when take() looks.
  later.join();
  EXPECT_EQ(a.take(), std::vector<std::string>{"error from a worker"});

  // Many threads race to answer: one wins.
  {
    CallReply r = a.reply();
    std::vector<std::thread> racers;
    for (int i = 0; i < 8; ++i)
      racers.emplace_back([r, i] { r.resolve(std::to_string(i)); });
    // The joins belong inside the block: destroying a std::thread that is still joinable ends the
    // program, and answered() is certain only after the race.
    for (auto& t : racers)
      t.join();
    EXPECT_TRUE(r.answered());
  }
  EXPECT_EQ(a.take().size(), 1u);
}

// A program with the one command "echo" that answers its arguments, and "later", which keeps
// its reply for the test to drop.
class FakeProgram final : public CommandDispatcher {
 public:
  bool dispatch(std::string_view name, std::string args, const CallReply& reply) override {
    // Recorded before the name is matched, so an unknown command also counts as having reached the
    // program.
    names.emplace_back(name);
    if (name == "echo") {
      reply.resolve(std::move(args));
      return true;
    }
    if (name == "later") {
      kept = reply;
      return true;
    }
    // False leaves the reply unanswered, and route_call then reports that the host has no such
    // command.
    return false;
  }
  std::vector<std::string> names;
  std::optional<CallReply> kept;
};

TEST(RouteCall, ShellCommandsByGrantProgramCommandsByName) {
  ShellCommands shell;
  shell.add("window", "minimize", [](std::string, const CallReply& r) { r.resolve("null"); });
  // Carried out, but not granted: still refused.
  shell.add("window", "set_fullscreen", [](std::string, const CallReply& r) { r.resolve("1"); });
  shell.add("app", "version", [](std::string args, const CallReply& r) { r.resolve(args); });

  struct Case {
    std::string name;
    std::string args;
    std::string expected;
    bool reaches_program;
  };
  // Names that begin with "plugin:" stay with the shell, and the others go to the program; the
  // prefix is matched by letter case, so "Plugin:" goes to the program. The grant is decided
  // before the handler: dialog|message has no handler here either, but is told it may not be
  // called, while menu|new gets as far as "not supported".
  const std::vector<Case> cases = {
      {"plugin:window|minimize", "{}", "ok null", false},
      {"plugin:app|version", R"({"b":1,"a":2})", R"(ok {"b":1,"a":2})", false},
      {"plugin:window|set_fullscreen", "{}",
       "error The window may not call plugin:window|set_fullscreen.", false},
      {"plugin:dialog|message", "{}", "error The window may not call plugin:dialog|message.",
       false},
      {"plugin:menu|new", "{}", "error plugin:menu|new is not supported by this program.", false},
      {"plugin:tray|set_icon", "{}", "error plugin:tray|set_icon is not supported by this program.",
       false},
      {"plugin:window", "{}", "error The window may not call plugin:window.", false},
      {"plugin:Window|minimize", "{}", "error The window may not call plugin:Window|minimize.",
       false},
      {"echo", R"({"z":1,"y":[2,3]})", R"(ok {"z":1,"y":[2,3]})", true},
      {"list_offices", "{}", "error The host has no command list_offices.", true},
      {"Plugin:window|minimize", "{}", "error The host has no command Plugin:window|minimize.",
       true},
  };
  for (const auto& c : cases) {
    Answers a;
    FakeProgram program;
    route_call(PageCall{c.name, c.args}, shell, program, a.reply());
    EXPECT_EQ(a.take(), std::vector<std::string>{c.expected}) << c.name;
    EXPECT_EQ(!program.names.empty(), c.reaches_program) << c.name;
  }

  // A program command that answers later answers once, when it is ready; one that drops its
  // reply fails the call.
  Answers a;
  // Declared after a and so destroyed first: a reply still kept here is dropped while its Answers
  // exists.
  FakeProgram program;
  route_call(PageCall{"later", "{}"}, shell, program, a.reply());
  EXPECT_TRUE(a.take().empty());
  // The test holds the last copy of the reply, so this reset is what fails the call.
  program.kept.reset();
  EXPECT_EQ(a.take(), std::vector<std::string>{"error The host did not answer this call."});

  NoProgramCommands none;
  route_call(PageCall{"get_host_session", "{}"}, shell, none, a.reply());
  EXPECT_EQ(a.take(), std::vector<std::string>{"error The host has no command get_host_session."});
}

TEST(PageCall, ReadsOnlyANameAndArgumentText) {
  // The arguments travel as a string that holds JSON and come out as the same text, with b still
  // before a.
  const auto ok = parse_page_call(R"(["echo","{\"b\":1,\"a\":2}"])");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->name, "echo");
  EXPECT_EQ(ok->args_json, R"({"b":1,"a":2})");
  // Only an array of exactly two strings passes. Arguments given as an object, a third element or
  // text after the array all make the call unreadable.
  for (const char* bad : {"", "echo", "[]", R"(["echo"])", R"(["echo",{}])", R"([1,"{}"])",
                          R"(["a","b","c"])", R"({"cmd":"echo","args":"{}"})", "[\"a\",\"b\"] x"}) {
    const auto got = parse_page_call(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_EQ(got.error(), kUnreadableCallMessage) << bad;
  }
}

TEST(EventName, LettersDigitsAndFourMarks) {
  for (const char* good : {"pavlet://office-opened", "pavlet://window-resized", "a", "A_1-b/c:d"}) {
    EXPECT_TRUE(valid_event_name(good)) << good;
  }
  for (const char* bad : {"", "office opened", "pavlet://office.opened", "x\"y", "a\nb",
                          "caf\xc3\xa9", "a'b", "a\\b"}) {
    EXPECT_FALSE(valid_event_name(bad)) << bad;
  }
}

// A new grant changes three checks here: the total, the number of distinct names and its module's
// count. The counts add up as 32 + 4 + 8 + 4 + 8 + 5 + 1 + 22 + 12 + 2 + 1 = 99.
TEST(GrantedCommands, NinetyNineByModule) {
  const auto granted = granted_shell_commands();
  EXPECT_EQ(granted.size(), 99u);
  std::map<std::string, int> per_module;
  std::set<std::string> names;
  for (const auto& g : granted) {
    ++per_module[std::string(g.module)];
    names.insert(std::string(g.module) + "|" + std::string(g.command));
  }
  EXPECT_EQ(names.size(), 99u) << "no command is listed twice";
  const std::map<std::string, int> expected = {
      {"window", 32},   {"webview", 4}, {"app", 8},   {"event", 4},  {"path", 8},   {"image", 5},
      {"resources", 1}, {"menu", 22},   {"tray", 12}, {"dialog", 2}, {"opener", 1},
  };
  EXPECT_EQ(per_module, expected);
}

}  // namespace
}  // namespace pavlet
