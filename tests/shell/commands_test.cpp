// The command table without a display: which names it takes, the texts of arguments it cannot
// take, exactly one answer per call, and the inline copy of the field manual.
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/shell/commands.h"
#include "tests/shell/command_fixture.h"

namespace pavlet::testing {
namespace {

using CommandTableTest = CommandFixture;

// Being taken and being answered are checked separately. dispatch() returning true says the name
// is known, and the wait shows that the command also replied, even with no arguments given.
TEST_F(CommandTableTest, TakesExactlyTheNamesOfTheTable) {
  for (std::string_view name : kCommandNames) {
    AnswerBox box;
    EXPECT_TRUE(table().dispatch(name, "{}", box.reply())) << name;
    // A failure counts as an answer here. With "{}", a command such as rename_office answers that
    // a key is missing, which still satisfies the wait.
    EXPECT_TRUE(box.wait().has_value()) << name;
  }
  // Near misses of real names, with changed case, a space on either side or a cut plural, show
  // that a name is matched exactly and is neither trimmed nor folded. The empty name and a
  // plugin's name are refused the same way.
  for (std::string_view name : {"List_offices", "LIST_OFFICES", "list_offices ", " list_offices",
                                "list_office", "check_for_updates", "", "plugin:dialog|open"}) {
    AnswerBox box;
    {
      // The reply sits in a variable instead of being passed as a temporary, so that answered()
      // can still be asked after the refusal. A table that refused a name but answered anyway
      // would make two parties answer one call.
      CallReply reply = box.reply();
      EXPECT_FALSE(table().dispatch(name, "{}", reply)) << name;
      // Released untouched: the bridge answers it with its own failure.
      EXPECT_FALSE(reply.answered()) << name;
    }
  }
}

// Bad arguments do not make a name unknown. failure() requires the call to be taken and then to
// fail, so these texts come back as the command's answer and not as a refusal by dispatch().
TEST_F(CommandTableTest, ArgumentsThatCannotBeTakenAreAnsweredWithTheirText) {
  struct Case {
    std::string_view command;
    std::string_view args;
    std::string_view answer;
  };
  // There are two forms of text. A missing key gives the bare command and key names, while a wrong
  // type puts both in backticks and describes what was found. Numbers and booleans are shown with
  // their value, but null, arrays and objects by kind alone. 2.0 stays a floating point `2.0` and
  // is not reported as the integer 2.
  const Case cases[] = {
      {"rename_office", R"({"id":"abc"})", "command rename_office missing required key name"},
      {"rename_office", R"({"name":"x"})", "command rename_office missing required key id"},
      // The first key taken is the one named.
      {"create_office", "{}", "command create_office missing required key parentDir"},
      {"inspect_office_location", R"({"parentDir":"/tmp"})",
       "command inspect_office_location missing required key name"},
      {"switch_office", R"({"id":5})",
       "invalid args `id` for command `switch_office`: invalid type: integer `5`, expected a "
       "string"},
      {"forget_office", R"({"id":-3})",
       "invalid args `id` for command `forget_office`: invalid type: integer `-3`, expected a "
       "string"},
      {"set_office_shade", R"({"id":"abc","shade":5})",
       "invalid args `shade` for command `set_office_shade`: invalid type: integer `5`, expected "
       "a string"},
      {"set_office_cabinet", R"({"id":"abc","cabinet":true})",
       "invalid args `cabinet` for command `set_office_cabinet`: invalid type: boolean `true`, "
       "expected a string"},
      {"open_office_at", R"({"path":null})",
       "invalid args `path` for command `open_office_at`: invalid type: null, expected a string"},
      {"import_media", R"({"folderId":[1],"filePath":"/x"})",
       "invalid args `folderId` for command `import_media`: invalid type: sequence, expected a "
       "string"},
      {"import_index_media", R"({"filePath":{"a":1}})",
       "invalid args `filePath` for command `import_index_media`: invalid type: map, expected a "
       "string"},
      {"save_media_copy", R"({"mediaPath":1.5,"destination":"/x"})",
       "invalid args `mediaPath` for command `save_media_copy`: invalid type: floating point "
       "`1.5`, expected a string"},
      {"switch_office", R"({"id":2.0})",
       "invalid args `id` for command `switch_office`: invalid type: floating point `2.0`, "
       "expected a string"},
      // The first argument fails before the second is looked at.
      {"save_media_copy", R"({"destination":7})",
       "command save_media_copy missing required key mediaPath"},
      {"save_manual_pdf", R"({"destination":"/tmp/x.pdf"})",
       "command save_manual_pdf missing required key fileName"},
      {"save_manual_pdf", R"({"fileName":"x.pdf","destination":false})",
       "invalid args `destination` for command `save_manual_pdf`: invalid type: boolean `false`, "
       "expected a string"},
      {"backup_all_folders", R"({"targetDir":"/tmp"})",
       "command backup_all_folders missing required key format"},
      {"backup_all_folders", R"({"format":"md","targetDir":3})",
       "invalid args `targetDir` for command `backup_all_folders`: invalid type: integer `3`, "
       "expected a string"},
      // Arguments that are no object hold no key.
      {"switch_office", "[]", "command switch_office missing required key id"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.command, c.args), c.answer) << c.command << " " << c.args;
  }
}

// Both calls carry the office's real id, so the second argument is the one that fails. A command
// that began its change before reading all its arguments would show up as a difference in
// office.json.
TEST_F(CommandTableTest, AnIllTypedArgumentChangesNothing) {
  const std::string id = make_office(root() / "a", "A");
  ASSERT_TRUE(open(root() / "a").ok());
  // The snapshot is taken after the office is opened, so anything that opening might write is
  // already in it and cannot be mistaken for an effect of the calls.
  const std::string before = slurp(root() / "a" / "office.json");
  failure("set_office_shade", R"({"id":)" + js(id) + R"(,"shade":5})");
  failure("rename_office", R"({"id":)" + js(id) + R"(,"name":["B"]})");
  EXPECT_EQ(slurp(root() / "a" / "office.json"), before);
}

TEST_F(CommandTableTest, EveryCallIsAnsweredOnceAlsoWhenItsTaskNeverEnds) {
  // Many calls at once: each gets its own single answer.
  std::vector<AnswerBox> boxes(40);
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    // Odd indexes list the offices and even ones forget an office, twenty calls of each. All are
    // expected to succeed, so list_offices has to put up with an `id` it has no use for, and
    // forgetting the id "zz" is not an error.
    ASSERT_TRUE(table().dispatch(i % 2 ? "list_offices" : "forget_office", R"({"id":"zz"})",
                                 boxes[i].reply()));
  }
  for (auto& box : boxes) {
    auto a = box.wait();
    ASSERT_TRUE(a.has_value());
    EXPECT_TRUE(a->ok) << a->text;
  }
  // Counting waits for a second pass, after all forty first answers are in. This gives a duplicate
  // answer time to arrive before its box is counted.
  for (auto& box : boxes)
    EXPECT_EQ(box.count(), 1);

  // A task that the runtime drops before it ends: waiting for a host that never starts.
  auto runtime = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.worker_threads = 1});
  // This state is separate from the fixture's and no host is started on it, so get_host_session
  // stays pending until the runtime goes.
  ServerState idle;
  auto env = std::make_shared<CommandEnv>(idle, std::make_shared<FakeApp>(idle));
  CommandTable table(runtime->executor(), env);
  AnswerBox dropped;
  ASSERT_TRUE(table.dispatch("get_host_session", "{}", dropped.reply()));
  // Shutting down drops the waiting task together with its reply. The call must then still be
  // answered, with kNoAnswerMessage, or the page would wait forever.
  runtime->shutdown();
  auto a = dropped.wait();
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->text, kNoAnswerMessage);
  EXPECT_EQ(dropped.count(), 1);
}

// Two outcomes are told apart: a name refused before any copying, and an accepted name whose copy
// then works or fails.
TEST_F(CommandTableTest, ManualPdfNamesAndCopies) {
  std::filesystem::create_directories(web_root() / "manual");
  put_file(web_root() / "manual" / "Pavlet-Field-Manual-1.6.5.pdf", "%PDF manual");
  const auto out = root() / "out";
  std::filesystem::create_directories(out);

  struct Case {
    std::string_view file_name;
    bool is_name;
  };
  // A name passes when it has no slash and ends in lower-case ".pdf". So ".PDF" and "pdf" fail,
  // while ".pdf" alone passes. Passing does not mean that such a manual exists.
  const Case names[] = {
      {"../Pavlet-Field-Manual-1.6.5.pdf", false},
      {"manual/Pavlet-Field-Manual-1.6.5.pdf", false},
      {"/etc/Pavlet-Field-Manual-1.6.5.pdf", false},
      {"Pavlet-Field-Manual-1.6.5.PDF", false},
      {"Pavlet-Field-Manual-1.6.5.pdf/", false},
      {"", false},
      {"pdf", false},
      {"Pavlet-Field-Manual-1.6.5.pdf", true},
      {".pdf", true},
      {"..\\x.pdf", true},  // a backslash is an ordinary character
  };
  for (const auto& c : names) {
    const auto dest = out / "saved.pdf";
    // Each case starts without the destination, so a file found there afterwards can only come
    // from this case.
    std::filesystem::remove(dest);
    AnswerBox box;
    // dispatch() is used directly because call() waits for the answer, which would hide whether it
    // came before dispatch() returned.
    ASSERT_TRUE(table().dispatch(
        "save_manual_pdf",
        R"({"fileName":)" + js(c.file_name) + R"(,"destination":)" + js(dest.string()) + "}",
        box.reply()));
    // Inline: answered before the dispatcher returns.
    ASSERT_EQ(box.count(), 1) << c.file_name;
    const auto a = *box.wait();
    if (!c.is_name) {
      EXPECT_EQ(a.text, kNotManualFileName) << c.file_name;
      EXPECT_FALSE(std::filesystem::exists(dest));
    } else if (c.file_name == "Pavlet-Field-Manual-1.6.5.pdf") {
      EXPECT_TRUE(a.ok) << a.text;
      EXPECT_EQ(a.text, "null");
      EXPECT_EQ(slurp(dest), "%PDF manual");
    } else {
      // The output directory exists, so "No such file or directory" is about the missing manual,
      // although the text names the destination.
      EXPECT_EQ(a.text, "Cannot write " + dest.string() + ": No such file or directory")
          << c.file_name;
    }
  }
}

// Three copies in turn: one with no source, one with no destination directory, and one that
// succeeds over an existing file.
TEST_F(CommandTableTest, AFailedManualCopyKeepsTheFileItWasToReplace) {
  const auto dest = root() / "kept.pdf";
  put_file(dest, "the user's own file");
  // The manual is missing from the web root: the copy fails before anything is replaced.
  EXPECT_EQ(
      failure("save_manual_pdf", R"({"fileName":"Pavlet-Field-Manual-1.6.5.pdf","destination":)" +
                                     js(dest.string()) + "}"),
      "Cannot write " + dest.string() + ": No such file or directory");
  EXPECT_EQ(slurp(dest), "the user's own file");
  // A destination whose directory is missing is not created.
  std::filesystem::create_directories(web_root() / "manual");
  // With the source now in place, the missing directory is the one remaining reason for the next
  // copy to fail.
  put_file(web_root() / "manual" / "m.pdf", "%PDF");
  const auto nowhere = root() / "missing" / "m.pdf";
  EXPECT_EQ(failure("save_manual_pdf",
                    R"({"fileName":"m.pdf","destination":)" + js(nowhere.string()) + "}"),
            "Cannot write " + nowhere.string() + ": No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(root() / "missing"));
  // No temporary sibling is left beside a destination that was written.
  EXPECT_TRUE(
      call("save_manual_pdf", R"({"fileName":"m.pdf","destination":)" + js(dest.string()) + "}")
          .ok);
  EXPECT_EQ(slurp(dest), "%PDF");
  // The whole listing is compared, so a leftover temporary file of any name would fail the test,
  // as would a "missing" directory.
  EXPECT_EQ(listing(root()), (std::vector<std::string>{"kept.pdf", "web"}));
}

}  // namespace
}  // namespace pavlet::testing
