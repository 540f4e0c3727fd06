/*
 * Pins down how the office register is kept as a JSON file: the exact text written, what reading
 * accepts, and what becomes of the file when a step fails. Loading answers each failure here with
 * an empty register, so the log lines and the directory listing tell the failures apart. Writing
 * reports its error in the result and has to leave the previous file unchanged. update_register
 * joins a load, a change by callback and a write. FaultyEnv makes a file step fail: its callback
 * gets the step's name and returns an errno value, or 0 to let it pass.
 */
#include "src/office/office_register.h"

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "tests/support/test_support.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FaultyEnv;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::listing;
using testing::LogCapture;
using testing::put_file;
using ::testing::SizeIs;
using testing::slurp;
using testing::TempDir;

const OfficeRegister kEmpty{};

TEST(RegisterFile, IsWrittenIndentedWithItsKeysInOrder) {
  TempDir dir;
  const fs::path file = dir / "offices.json";

  ASSERT_TRUE(write_register(file, OfficeRegister{}));
  // An absent last id is written as null instead of being left out, an empty list stays on one
  // line, and no line break ends the file.
  EXPECT_EQ(slurp(file), "{\n  \"version\": 1,\n  \"lastOpenedId\": null,\n  \"offices\": []\n}");

  OfficeRegister reg;
  reg.version = 7;
  reg.last_opened_id = "k3v9x0q2ab";
  reg.offices = {{"k3v9x0q2ab", "/home/u/Harbour \"Watch\"", 1733000000123},
                 {"0000000000", "/srv/caf\u00E9", 0}};
  ASSERT_TRUE(write_register(file, reg));
  EXPECT_EQ(slurp(file),
            "{\n"
            "  \"version\": 7,\n"
            "  \"lastOpenedId\": \"k3v9x0q2ab\",\n"
            "  \"offices\": [\n"
            "    {\n"
            "      \"id\": \"k3v9x0q2ab\",\n"
            "      \"path\": \"/home/u/Harbour \\\"Watch\\\"\",\n"
            "      \"lastOpenedAt\": 1733000000123\n"
            "    },\n"
            "    {\n"
            "      \"id\": \"0000000000\",\n"
            "      \"path\": \"/srv/caf\u00E9\",\n"
            "      \"lastOpenedAt\": 0\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(load_register(file), reg);
  EXPECT_THAT(listing(dir.path()), ElementsAre("offices.json"));
}

TEST(RegisterFile, ReadsKeysInAnyOrderAndIgnoresUnknownOnes) {
  TempDir dir;
  const fs::path file = dir / "offices.json";
  // White space around the value is allowed, here a blank, CR, LF and a tab. The keys `extra` and
  // `future` are skipped, and the missing lastOpenedId reads like null.
  put_file(file,
           " \r\n\t{\"offices\": [{\"lastOpenedAt\": 5, \"extra\": {}, \"path\": \"/a\", \"id\": "
           "\"x\"}], \"future\": [1, 2], \"version\": 1}\n");
  OfficeRegister expected;
  expected.offices = {{"x", "/a", 5}};
  EXPECT_EQ(load_register(file), expected);

  put_file(file, R"({"version": 1, "lastOpenedId": null, "offices": []})");
  EXPECT_EQ(load_register(file), kEmpty);
  put_file(file, R"({"version": 1, "lastOpenedId": "abc", "offices": []})");
  // `abc` names no entry in the list and is kept all the same: loading does not check the id
  // against the offices.
  EXPECT_EQ(load_register(file).last_opened_id, "abc");
}

TEST(RegisterFile, AMissingFileIsAnEmptyRegisterWithoutAWord) {
  TempDir dir;
  LogCapture log;
  EXPECT_EQ(load_register(dir / "offices.json"), kEmpty);
  EXPECT_THAT(log.lines(), IsEmpty());
  EXPECT_THAT(listing(dir.path()), IsEmpty());
}

TEST(RegisterFile, AFileThatEndsEarlyIsLoggedAndLeftInPlace) {
  // More bytes could still turn each of these into valid JSON; the last one stops inside `true`.
  // That sets them apart from text such as `{]`, which nothing appended can mend and which loading
  // moves aside.
  const std::string texts[] = {"", "  \n", "{\"version\": 1, \"offices\": [",
                               "{\"version\": 1, \"of", "{\"version\": tr"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    TempDir dir;
    const fs::path file = dir / "offices.json";
    put_file(file, text);
    LogCapture log;
    EXPECT_EQ(load_register(file), kEmpty);
    auto lines = log.lines();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0],
                ::testing::StartsWith("app_lib::office error Cannot read " + file.string() + ": "));
    EXPECT_THAT(listing(dir.path()), ElementsAre("offices.json"));
    EXPECT_EQ(slurp(file), text);
  }
}

TEST(RegisterFile, AFileThatDoesNotParseIsMovedAside) {
  struct Case {
    std::string text;
    std::string reason;  // the reader's message, or a part of it for syntax errors
  };
  // Unlike input that stops early, these texts cannot become a register by growing: a missing or
  // repeated known key, a wrong type, text after the value or bytes that are not UTF-8 condemn the
  // file. The last one would be a valid register without its byte order mark.
  const Case cases[] = {
      {R"({"version": 1})", "missing field `offices`"},
      {R"({"version": 1, "offices": [{"id": "a", "path": "/a"}]})", "missing field `lastOpenedAt`"},
      {R"({"version": 1, "offices": [], "version": 2})", "duplicate field `version`"},
      {R"({"version": 1, "offices": [{"id": "a", "id": "b", "path": "/a", "lastOpenedAt": 1}]})",
       "duplicate field `id`"},
      {R"({"version": "1", "offices": []})", "invalid type for `version`: a string"},
      {R"({"version": 1, "lastOpenedId": 3, "offices": []})", "invalid type for `lastOpenedId`"},
      {R"({"version": 1, "offices": {}})", "invalid type for `offices`: an object"},
      {R"({"version": 1, "offices": [7]})", "invalid type: an integer, expected an office entry"},
      {R"([])", "invalid type: an array"},
      {R"({"version": 1, "offices": []} {})", "expected end of input"},
      {R"({"version": 1, "offices": []}])", "expected end of input"},
      {"{\"version\": 1, \"offices\": [], \"lastOpenedId\": \"\xff\"}", "ill-formed UTF-8"},
      {"\xef\xbb\xbf{]", "byte order mark"},
      // Only white space may stand around the value, and a byte order mark is none.
      {"\xef\xbb\xbf{\"version\": 1, \"offices\": []}", "byte order mark"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    const fs::path file = dir / "offices.json";
    put_file(file, c.text);
    // An older `.bad` file stands in the way, so the move has to replace it; afterwards it holds
    // the new text and no second copy exists.
    put_file(dir / "offices.json.bad", "an older bad register");
    LogCapture log;
    EXPECT_EQ(load_register(file), kEmpty);
    auto lines = log.lines();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], ::testing::StartsWith("app_lib::office error " + file.string() +
                                                " does not parse ("));
    EXPECT_THAT(lines[0], HasSubstr(c.reason));
    EXPECT_THAT(lines[0],
                ::testing::EndsWith("); moved to " + (dir / "offices.json.bad").string()));
    EXPECT_THAT(listing(dir.path()), ElementsAre("offices.json.bad"));
    EXPECT_EQ(slurp(dir / "offices.json.bad"), c.text);
  }
}

TEST(RegisterFile, AnUnreadableFileIsLoggedAndLeftAlone) {
  TempDir dir;
  const fs::path file = dir / "offices.json";
  put_file(file, "{]");
  // The text `{]` would be moved aside if it were parsed. With EIO at the read it does not get
  // that far, so the file has to stay where it is.
  FaultyEnv env([](std::string_view step, const fs::path&) { return step == "read" ? EIO : 0; });
  LogCapture log;
  EXPECT_EQ(load_register(file, env), kEmpty);
  EXPECT_THAT(log.lines(), ElementsAre("app_lib::office error Cannot read " + file.string() +
                                       ": Input/output error"));
  EXPECT_THAT(listing(dir.path()), ElementsAre("offices.json"));
}

TEST(RegisterFile, AFailedMoveAsideIsTriedAgainNextTime) {
  TempDir dir;
  const fs::path file = dir / "offices.json";
  put_file(file, "{]");
  // The first load meets EACCES at the rename and must leave the file in place. The second one
  // runs without the fault, reads the same text again and moves it.
  FaultyEnv env(
      [](std::string_view step, const fs::path&) { return step == "rename" ? EACCES : 0; });
  EXPECT_EQ(load_register(file, env), kEmpty);
  EXPECT_THAT(listing(dir.path()), ElementsAre("offices.json"));
  EXPECT_EQ(load_register(file), kEmpty);
  EXPECT_THAT(listing(dir.path()), ElementsAre("offices.json.bad"));
}

TEST(RegisterFile, MovedAsidePathReplacesTheExtension) {
  // Only the last extension is replaced: `offices.old.json` keeps `.old`, and a name without an
  // extension gains `.json.bad`.
  EXPECT_EQ(moved_aside_path("/d/offices.json"), fs::path("/d/offices.json.bad"));
  EXPECT_EQ(moved_aside_path("/d/register"), fs::path("/d/register.json.bad"));
  EXPECT_EQ(moved_aside_path("offices.old.json"), fs::path("offices.old.json.bad"));
}

TEST(TouchRegister, UpdatesTheFirstEntryOfAnIdInPlaceOrAppends) {
  OfficeRegister reg;
  // The id `aaa` occurs twice. Only the entry at index 0 may change; the copy at index 2 keeps its
  // path and time.
  reg.offices = {{"aaa", "/a", 1}, {"bbb", "/b", 2}, {"aaa", "/a-copy", 3}};

  std::uint64_t before = now_millis();
  touch_register(reg, "aaa", "/moved/a");
  ASSERT_THAT(reg.offices, SizeIs(3));
  EXPECT_EQ(reg.offices[0].path, "/moved/a");
  EXPECT_GE(reg.offices[0].last_opened_at, before);
  EXPECT_EQ(reg.offices[1], (OfficeEntry{"bbb", "/b", 2}));
  EXPECT_EQ(reg.offices[2], (OfficeEntry{"aaa", "/a-copy", 3}));
  EXPECT_EQ(reg.last_opened_id, "aaa");

  touch_register(reg, "ccc", "/c");
  ASSERT_THAT(reg.offices, SizeIs(4));
  EXPECT_EQ(reg.offices[3].id, "ccc");
  EXPECT_EQ(reg.offices[3].path, "/c");
  EXPECT_GE(reg.offices[3].last_opened_at, before);
  EXPECT_EQ(reg.last_opened_id, "ccc");
}

TEST(WriteRegister, FirstOpenOnAFreshMachineCreatesTheDataDirectory) {
  TempDir dir;
  // Neither `share` nor the directory below it exists. The update has to take the missing file for
  // an empty register and create both directories before it writes.
  const fs::path file = dir / "share" / "zz.pavlet.desktop" / "offices.json";
  auto done =
      update_register(file, [](OfficeRegister& reg) { touch_register(reg, "k3v9x0q2ab", "/o"); });
  ASSERT_TRUE(done) << done.error();
  OfficeRegister reg = load_register(file);
  EXPECT_EQ(reg.version, 1u);
  EXPECT_EQ(reg.last_opened_id, "k3v9x0q2ab");
  ASSERT_THAT(reg.offices, SizeIs(1));
  EXPECT_EQ(reg.offices[0].path, "/o");
}

TEST(WriteRegister, FailuresKeepThePreviousFile) {
  TempDir dir;
  const fs::path file = dir / "offices.json";
  OfficeRegister reg;
  touch_register(reg, "aaa", "/a");
  ASSERT_TRUE(write_register(file, reg));
  const std::string before = slurp(file);

  auto not_ready = write_register(std::nullopt, OfficeRegister{});
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error(), "Host not ready.");
  // Without a path the callback must not run at all; ADD_FAILURE would report a call.
  EXPECT_FALSE(update_register(std::nullopt, [](OfficeRegister&) { ADD_FAILURE(); }));

  OfficeRegister bad = reg;
  // The lone byte E9 is not valid UTF-8. The register in memory accepts such a path, and the write
  // refuses it. Working on a copy keeps reg usable for the last case.
  touch_register(bad, "bbb", fs::path("/srv/caf\xE9"));
  auto invalid = write_register(file, bad);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(),
            "Cannot write the office register: path contains invalid UTF-8 characters");
  EXPECT_EQ(slurp(file), before);

  // The fault comes before the new text is known to be on disk; the old file must not have been
  // replaced by then.
  FaultyEnv full(
      [](std::string_view step, const fs::path&) { return step == "fsync" ? ENOSPC : 0; });
  auto unwritten = write_register(file, OfficeRegister{}, full);
  ASSERT_FALSE(unwritten);
  EXPECT_EQ(unwritten.error(), "Cannot write the office register: No space left on device");
  EXPECT_EQ(slurp(file), before);

  FaultyEnv no_dir(
      [](std::string_view step, const fs::path&) { return step == "mkdir" ? EACCES : 0; });
  auto undirected = write_register(dir / "sub" / "offices.json", reg, no_dir);
  ASSERT_FALSE(undirected);
  EXPECT_EQ(undirected.error(), "Cannot write the office register: Permission denied");
  EXPECT_THAT(listing(dir.path()), ElementsAre("offices.json"));
}

TEST(UpdateRegister, ConcurrentOpensAreAllRecorded) {
  TempDir dir;
  const fs::path file = dir / "offices.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // t is captured by value because the loop goes on changing it; file can be a reference since
    // the threads are joined before it goes out of scope.
    threads.emplace_back([&file, t] {
      for (int i = 0; i < 10; ++i) {
        std::string id = "t" + std::to_string(t) + "n" + std::to_string(i);
        // Load, change and write have to act as one step. If two threads both loaded 5 entries,
        // each would write 6 and one id would be lost; with nothing lost, 6 threads times 10 ids
        // give 60.
        auto done = update_register(
            file, [&](OfficeRegister& reg) { touch_register(reg, id, "/offices/" + id); });
        EXPECT_TRUE(done);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  OfficeRegister reg = load_register(file);
  EXPECT_THAT(reg.offices, SizeIs(60));
  EXPECT_THAT(listing(dir.path()), ElementsAre("offices.json"));
}

}  // namespace
}  // namespace pavlet
