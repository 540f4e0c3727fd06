// The office commands against the host runtime on real offices in temporary directories.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/office/office.h"
#include "src/office/office_register.h"
#include "src/shell/office_commands.h"
#include "tests/shell/command_fixture.h"

namespace pavlet::testing {
namespace {

namespace fs = std::filesystem;

// Adds register access to the command fixture: tests plant entries straight in the file, run
// commands through the table, then read the file back or compare answers with the text built by
// opened().
class OfficeCommandsTest : public CommandFixture {
 public:
  // Replaces the whole register without going through a command. Leaving out last writes a
  // register with no last opened office. The assertion ends only this helper, so a test goes on
  // after a failed write.
  void write_entries(const std::vector<OfficeEntry>& entries,
                     std::optional<std::string> last = std::nullopt) {
    OfficeRegister reg;
    reg.offices = entries;
    reg.last_opened_id = std::move(last);
    ASSERT_TRUE(write_register(register_path(), reg).ok());
  }
  // Loads the file afresh on each call, so it shows what the latest command wrote rather than what
  // was planted.
  OfficeRegister reg() { return load_register(register_path()); }
  // Expected answer of a successful open without a warning. The path has to be the resolved one,
  // because the comparison is of the exact text.
  std::string opened(const std::string& id, const std::string& name, const fs::path& path) {
    return office_opened_json(OfficeOpened{id, name, path.string()});
  }
};

TEST_F(OfficeCommandsTest, ListingReportsEveryEntryWithItsLiveState) {
  const auto good = root() / "good";
  const std::string good_id = make_office(good, "Good");
  ASSERT_TRUE(update_manifest(good, [](OfficeManifest& m) {
                m.shade = "plum";
                m.cabinet = "steel";
              }).ok());
  // A directory without office.json is reported as a problem, whereas the regular file planted
  // next to it is reported as missing.
  fs::create_directories(root() / "bare");
  put_file(root() / "plain-file", "x");
  fs::create_directories(root() / "Dropbox" / "club");
  const std::string club_id = make_office(root() / "Dropbox" / "club", "Club");
  ASSERT_TRUE(open(good).ok());
  // Written after the open, so that the entries and their times are exactly these, whatever the
  // open itself recorded. The repeated id carries two times, 11 and 16, to show that duplicates
  // are not merged.
  write_entries({{good_id, good, 11},
                 {"bare", root() / "bare", 12},
                 {"gone", root() / "gone", 13},
                 {"file", root() / "plain-file", 14},
                 {"root", "/", 15},
                 {good_id, good, 16},
                 {club_id, root() / "Dropbox" / "club", 17}});

  const json::Value v = ok_json("list_offices");
  // Seven rows for seven entries, duplicate included; asserted because the checks below index into
  // the array.
  ASSERT_EQ(v["offices"].size(), 7u);
  EXPECT_EQ(v["openId"], good_id);
  // One entry whole, to pin the keys and their order.
  EXPECT_EQ(json::compact(v["offices"][0]),
            R"({"id":)" + js(good_id) + R"(,"name":"Good","path":)" + js(good.string()) +
                R"(,"lastOpenedAt":11,"open":true,"missing":false,"problem":null,)"
                R"("syncWarning":null,"shade":"plum","cabinet":"steel"})");
  // The expected name is the manifest's where there is one, otherwise the last part of the path.
  // The entry with id "file" is listed as "plain-file", so the id is not the fallback, and the
  // root directory shows as "/".
  struct Row {
    std::string name;
    bool open, missing;
    json::Value problem, sync;
  };
  // Missing and problem are separate: a path that is not a directory sets missing and leaves
  // problem null, while a directory without a manifest does the reverse.
  const Row rows[] = {
      {"Good", true, false, nullptr, nullptr},
      {"bare", false, false, (root() / "bare").string() + " holds no office.json.", nullptr},
      {"gone", false, true, nullptr, nullptr},
      {"plain-file", false, true, nullptr, nullptr},
      {"/", false, false, "/ holds no office.json.", nullptr},
      {"Good", true, false, nullptr, nullptr},  // the same id twice: both open
      {"Club", false, false, nullptr, "Dropbox"},
  };
  // Matching by index also requires the listing to keep the order of the register.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& e = v["offices"][i];
    EXPECT_EQ(e["name"], rows[i].name) << i;
    EXPECT_EQ(e["open"], rows[i].open) << i;
    EXPECT_EQ(e["missing"], rows[i].missing) << i;
    EXPECT_EQ(e["problem"], rows[i].problem) << i;
    EXPECT_EQ(e["syncWarning"], rows[i].sync) << i;
  }
}

TEST_F(OfficeCommandsTest, ListingOfAnEmptyRegisterStillNamesTheOpenOffice) {
  const std::string id = make_office(root() / "a", "A");
  ASSERT_TRUE(open(root() / "a").ok());
  // With the file gone the list is empty, yet openId is still answered, so it comes from the
  // running office and not from the register. An empty file gives the same answer.
  fs::remove(register_path());
  EXPECT_EQ(call("list_offices").text, R"({"offices":[],"openId":)" + js(id) + "}");
  put_file(register_path(), "");
  EXPECT_EQ(call("list_offices").text, R"({"offices":[],"openId":)" + js(id) + "}");
}

TEST_F(OfficeCommandsTest, EveryOfficeCommandWaitsForTheApplicationPaths) {
  // Makes the fixture act as if the application paths were not set yet. The arguments below are
  // well formed, so the refusal can only come from the paths.
  paths_set_ = false;
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"list_offices", "{}"},
           {"switch_office", R"({"id":"a"})"},
           {"open_office_at", R"({"path":"/tmp"})"},
           {"create_office", R"({"parentDir":"/tmp","name":"x"})"},
           {"inspect_office_location", R"({"parentDir":"/tmp","name":"x"})"},
           {"rename_office", R"({"id":"a","name":"x"})"},
           {"set_office_shade", R"({"id":"a","shade":"plum"})"},
           {"set_office_cabinet", R"({"id":"a","cabinet":null})"},
           {"forget_office", R"({"id":"a"})"}}) {
    EXPECT_EQ(failure(name, args), kHostNotReady) << name;
  }
  // The value rules come before the paths.
  EXPECT_EQ(failure("set_office_shade", R"({"id":"a","shade":"Plum"})"), kBadShadeMessage);
  EXPECT_EQ(failure("set_office_cabinet", R"({"id":"a","cabinet":"plan"})"), kBadCabinetMessage);
}

TEST_F(OfficeCommandsTest, SwitchingByIdChecksTheRegisterAndTheDirectory) {
  const std::string a = make_office(root() / "a", "A");
  const std::string b = make_office(root() / "b", "B");
  // The directory of "away" is never created, which gives a registered office whose drive is
  // unplugged.
  write_entries({{a, root() / "a", 1}, {b, root() / "b", 2}, {"away", root() / "usb" / "x", 3}});

  // Nothing open yet: an unknown id is still just unknown.
  EXPECT_EQ(failure("switch_office", R"({"id":"nope"})"), "That office is not in the register.");
  EXPECT_EQ(call("switch_office", R"({"id":)" + js(a) + "}").text, opened(a, "A", root() / "a"));
  // Kept to compare after the office is chosen a second time; an unchanged port shows that the
  // servers kept running.
  const std::uint16_t port = context()->http_port;

  // The id is known but its directory is absent, so the message names the path instead of calling
  // the office unregistered. The open office stays open, as the checks below confirm.
  EXPECT_EQ(failure("switch_office", R"({"id":"away"})"),
            (root() / "usb" / "x").string() +
                " is not there. Reconnect the drive it lives on, or locate it again.");
  // Ids are matched exactly: a leading blank makes an unknown id, although names, shades and
  // cabinets are trimmed.
  EXPECT_EQ(failure("switch_office", R"({"id":)" + js(" " + a) + "}"),
            "That office is not in the register.");
  // The open office again: answered without a restart of its servers.
  EXPECT_EQ(call("switch_office", R"({"id":)" + js(a) + "}").text, opened(a, "A", root() / "a"));
  EXPECT_EQ(context()->http_port, port);
  EXPECT_EQ(open_office_id(), a);

  EXPECT_EQ(call("switch_office", R"({"id":)" + js(b) + "}").text, opened(b, "B", root() / "b"));
  EXPECT_EQ(open_office_id(), b);
  // The event sent to the window carries the same text as the command's answer.
  EXPECT_EQ(app().events().back(),
            (FakeApp::Event{std::string(kOfficeOpenedEvent), opened(b, "B", root() / "b")}));
}

TEST_F(OfficeCommandsTest, OpeningAPickedDirectory) {
  const std::string a = make_office(root() / "offices" / "a", "A");
  write_entries({{a, root() / "offices" / "a", 1}});
  fs::create_directory_symlink(root() / "offices", root() / "link");
  fs::create_directories(root() / "empty");
  fs::create_directories(root() / "offices" / "a" / "inner");

  // A trailing slash, a "." in the middle and a link in the parent all lead to one office, and the
  // answer gives the resolved path each time.
  for (const std::string& spelled :
       {(root() / "offices" / "a").string() + "/", (root() / "offices" / "." / "a").string(),
        (root() / "link" / "a").string()}) {
    EXPECT_EQ(call("open_office_at", R"({"path":)" + js(spelled) + "}").text,
              opened(a, "A", root() / "offices" / "a"))
        << spelled;
  }
  EXPECT_EQ(failure("open_office_at", R"({"path":)" + js((root() / "empty").string()) + "}"),
            (root() / "empty").string() + " is not an office.");
  // The refusal must leave the picked directory empty; opening does not turn it into an office.
  EXPECT_TRUE(listing(root() / "empty").empty());
  const std::string overlap =
      "That location overlaps the office at {}. An office cannot hold another one.";
  // The pattern is a run-time string, so fmt::runtime is needed to get past the compile-time
  // format check.
  auto overlapping = [&](const fs::path& office) {
    return fmt::format(fmt::runtime(overlap), office.string());
  };
  // Overlap is checked in both directions: first a directory inside the office, then one that
  // contains it.
  EXPECT_EQ(failure("open_office_at",
                    R"({"path":)" + js((root() / "offices" / "a" / "inner").string()) + "}"),
            overlapping(root() / "offices" / "a"));
  EXPECT_EQ(failure("open_office_at", R"({"path":)" + js((root() / "offices").string()) + "}"),
            overlapping(root() / "offices" / "a"));
  // A directory holding the data directory (the default office), such as the home directory.
  EXPECT_EQ(failure("open_office_at", R"({"path":)" + js(root().string()) + "}"),
            overlapping(root() / "offices" / "a"));
  fs::create_directories(root() / "home" / "data");
  // None of the refused opens replaced the office opened by the loop above.
  EXPECT_EQ(open_office_id(), a);
}

TEST_F(OfficeCommandsTest, AnOpenStandsWhenTheRegisterCannotBeWritten) {
  const std::string a = make_office(root() / "a", "A");
  // A directory where the register's file should be: it can be neither read nor replaced.
  fs::create_directories(register_path());
  // The open has to succeed although it cannot be recorded; the failed write shows up as an extra
  // warning field, not as an error.
  const json::Value v =
      ok_json("open_office_at", R"({"path":)" + js((root() / "a").string()) + "}");
  EXPECT_EQ(v["id"], a);
  EXPECT_EQ(v["name"], "A");
  EXPECT_EQ(v["path"], (root() / "a").string());
  // The window is told that the next start will not find this office.
  ASSERT_TRUE(v.contains("warning"));
  EXPECT_NE(v["warning"].get<std::string>().find("will not be opened by itself at the next start"),
            std::string::npos)
      << json::compact(v);
  EXPECT_EQ(open_office_id(), a);
  // The failed write did not replace the directory that is in the way.
  EXPECT_TRUE(fs::is_directory(register_path()));

  // Once the register can be written, an open answers no warning.
  fs::remove_all(register_path());
  const std::string b = make_office(root() / "b", "B");
  EXPECT_EQ(call("open_office_at", R"({"path":)" + js((root() / "b").string()) + "}").text,
            opened(b, "B", root() / "b"));
}

// Two changes of one field of the open office racing: what the sessions show is what
// "office.json" holds once both are answered.
TEST_F(OfficeCommandsTest, RacingChangesOfOneFieldLeaveTheSessionAsTheFile) {
  // The office must be the open one, because the session reports the name of the open office
  // alone.
  const std::string id = make_office(root() / "a", "A");
  ASSERT_TRUE(open(root() / "a").ok());
  for (int round = 0; round < 500; ++round) {
    const std::string first = "First " + std::to_string(round);
    const std::string second = "Second " + std::to_string(round);
    AnswerBox one, two;
    // Both renames are dispatched before either is awaited, so they may overlap. Each has its own
    // box, so that the answers cannot be mixed up.
    table().dispatch("rename_office", R"({"id":)" + js(id) + R"(,"name":)" + js(first) + "}",
                     one.reply());
    table().dispatch("rename_office", R"({"id":)" + js(id) + R"(,"name":)" + js(second) + "}",
                     two.reply());
    ASSERT_TRUE(one.wait()->ok);
    ASSERT_TRUE(two.wait()->ok);
    auto m = read_manifest(root() / "a");
    ASSERT_TRUE(m.ok());
    // Either name may win. The rule is only that session and file agree, which would break if the
    // file were written in one order and the session updated in the other.
    ASSERT_EQ(ok_json("get_host_session")["officeName"], m->name) << round;
  }
}

TEST_F(OfficeCommandsTest, InspectingALocation) {
  fs::create_directories(data_dir());
  fs::create_directories(root() / "Dropbox");
  fs::create_directories(root() / "p" / "Taken");
  // An office.json holding just "{}" is enough for isOffice; the inspection does not ask for an id
  // or a name.
  put_file(root() / "p" / "Taken" / "office.json", "{}");
  fs::create_directories(root() / "p" / "Full");
  put_file(root() / "p" / "Full" / "notes.txt", "x");
  const std::string long_name(100, 'n');
  struct Case {
    std::string parent, name, path;
    bool exists, is_office, not_empty;
    json::Value nested, sync;
  };
  const std::string p = (root() / "p").string();
  // Names are made fit for a directory: a blank one becomes "Office", each of "/", ":" and "?" in
  // "a/b:c?d" becomes "_", and 100 letters are cut to 64. The parent is kept as written, so
  // "/../p" stays in the path, and an empty parent leaves a relative path.
  const Case cases[] = {
      {p, "  \t ", p + "/Office", false, false, false, nullptr, nullptr},
      {p, "a/b:c?d", p + "/a_b_c_d", false, false, false, nullptr, nullptr},
      {p, long_name, p + "/" + std::string(64, 'n'), false, false, false, nullptr, nullptr},
      {p, "Taken", p + "/Taken", true, true, true, nullptr, nullptr},
      {p, "Full", p + "/Full", true, false, true, nullptr, nullptr},
      {p + "/../p", "New", p + "/../p/New", false, false, false, nullptr, nullptr},
      {data_dir().string(), "Inner", (data_dir() / "Inner").string(), false, false, false,
       data_dir().string(), nullptr},
      {(root() / "Dropbox").string(), "Club", (root() / "Dropbox" / "Club").string(), false, false,
       false, nullptr, "Dropbox"},
      {"", "rel", "rel", false, false, false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const json::Value v = ok_json("inspect_office_location", R"({"parentDir":)" + js(c.parent) +
                                                                 R"(,"name":)" + js(c.name) + "}");
    // Filled in the order the answer uses, because the comparison is of the compact text and so
    // covers the order of the keys too.
    json::Value want = json::Value::object();
    want["path"] = c.path;
    want["exists"] = c.exists;
    want["isOffice"] = c.is_office;
    want["notEmpty"] = c.not_empty;
    want["nestedIn"] = c.nested;
    want["syncWarning"] = c.sync;
    EXPECT_EQ(json::compact(v), json::compact(want)) << c.name;
  }
}

TEST_F(OfficeCommandsTest, CreatingAnOffice) {
  fs::create_directories(data_dir());
  const auto p = root() / "p";
  fs::create_directories(p / "Taken");
  put_file(p / "Taken" / "office.json", "{}");
  fs::create_directories(p / "Full");
  put_file(p / "Full" / "notes.txt", "x");
  put_file(p / "AFile", "x");
  // A directory called office.json does not make an office, so "Odd" is refused for holding files
  // rather than for being an office already.
  fs::create_directories(p / "Odd" / "office.json");
  auto create = [&](const std::string& parent, const std::string& name) {
    return call("create_office", R"({"parentDir":)" + js(parent) + R"(,"name":)" + js(name) + "}");
  };
  struct Case {
    std::string parent, name, answer;
  };
  // Each refusal has its own message, and the answer is compared whole, path included.
  const Case refused[] = {
      {data_dir().string(), "Inner",
       "That location overlaps the office at " + data_dir().string() +
           ". An office cannot hold another one."},
      {p.string(), "Taken", (p / "Taken").string() + " is already an office."},
      {p.string(), "Full",
       (p / "Full").string() + " already holds files. Pick a name nothing else uses."},
      {p.string(), "Odd",
       (p / "Odd").string() + " already holds files. Pick a name nothing else uses."},
  };
  for (const auto& c : refused) {
    const Answer a = create(c.parent, c.name);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.answer) << c.name;
  }
  // A regular file in the way: the system's own text for it.
  const Answer blocked = create(p.string(), "AFile");
  EXPECT_FALSE(blocked.ok);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test. The rest is the system's text and is left open.
  EXPECT_EQ(blocked.text.rfind("Cannot create " + (p / "AFile").string() + ": ", 0), 0u)
      << blocked.text;
  EXPECT_EQ(slurp(p / "AFile"), "x");
  // A refused creation leaves no directory behind and records no last opened office.
  EXPECT_FALSE(fs::exists(data_dir() / "Inner"));
  EXPECT_FALSE(reg().last_opened_id.has_value());

  // Made, opened and registered; the directory name is made safe, the display name is kept;
  // a ".." in the parent is resolved.
  fs::create_directories(p / "sub");
  // "sub" exists so that the ".." after it can be resolved. The name "Field / Office: 2?" gives
  // the directory "Field _ Office_ 2_", directly under p.
  const Answer made = create((p / "sub" / "..").string(), "Field / Office: 2?");
  ASSERT_TRUE(made.ok) << made.text;
  const auto dir = p / "Field _ Office_ 2_";
  auto manifest = read_manifest(dir);
  ASSERT_TRUE(manifest.ok());
  EXPECT_EQ(manifest->name, "Field / Office: 2?");
  // The id is made during the creation, so it is read from the manifest before the answer can be
  // compared.
  EXPECT_EQ(made.text, opened(manifest->id, "Field / Office: 2?", dir));
  EXPECT_EQ(open_office_id(), manifest->id);
  EXPECT_EQ(reg().last_opened_id, manifest->id);
  // An existing empty directory is taken as it is.
  fs::create_directories(p / "Empty");
  EXPECT_TRUE(create(p.string(), "Empty").ok);
  EXPECT_TRUE(fs::is_regular_file(p / "Empty" / "office.json"));
}

TEST_F(OfficeCommandsTest, RecordedValuesFollowTheirRules) {
  const std::string id = make_office(root() / "a", "A");
  write_entries({{id, root() / "a", 1}});
  // The value goes in as raw JSON, so that a case can pass null as well as a string. The id is the
  // same throughout.
  auto set = [&](std::string_view command, std::string_view key, const std::string& value_json) {
    return call(command,
                R"({"id":)" + js(id) + ",\"" + std::string(key) + "\":" + value_json + "}");
  };
  struct Case {
    std::string_view command, key;
    std::string value_json;
    bool ok;
    std::string answer;
  };
  // The cases share one office and run in order, and later checks rely on the last value of each
  // field. Blanks are trimmed before the rule is applied: "  plum " is stored as "plum", and 32
  // letters pass where 33 do not. Blank or null clears a shade, while a blank name falls back to
  // "Office".
  const Case cases[] = {
      {"set_office_shade", "shade", js("  plum "), true, js("plum")},
      {"set_office_shade", "shade", js(std::string(32, 'q')), true, js(std::string(32, 'q'))},
      {"set_office_shade", "shade", js(std::string(33, 'q')), false, std::string(kBadShadeMessage)},
      {"set_office_shade", "shade", js("Plum"), false, std::string(kBadShadeMessage)},
      {"set_office_shade", "shade", js("plum2"), false, std::string(kBadShadeMessage)},
      {"set_office_shade", "shade", js("sea-green"), false, std::string(kBadShadeMessage)},
      {"set_office_shade", "shade", js("prune\u00e9"), false, std::string(kBadShadeMessage)},
      {"set_office_shade", "shade", "null", true, "null"},
      {"set_office_shade", "shade", js("   "), true, "null"},
      {"set_office_cabinet", "cabinet", js(" steel"), true, js("steel")},
      {"set_office_cabinet", "cabinet", js("Steel"), false, std::string(kBadCabinetMessage)},
      {"set_office_cabinet", "cabinet", js("plan"), false, std::string(kBadCabinetMessage)},
      {"set_office_cabinet", "cabinet", js(""), true, "null"},
      {"rename_office", "name", js("  \x01 "), true, js("Office")},
      {"rename_office", "name", js(" Field Office "), true, js("Field Office")},
  };
  // A success answers the value as stored, in JSON, not as it was sent; a failure answers the
  // plain message.
  for (const auto& c : cases) {
    const Answer a = set(c.command, c.key, c.value_json);
    EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.value_json;
    EXPECT_EQ(a.text, c.answer) << c.command << " " << c.value_json;
  }
  // A cleared value leaves the file; the absent key clears too.
  ASSERT_TRUE(set("set_office_shade", "shade", js("plum")).ok);
  // Looks at the file's text, since a key that is present with null and one that is absent could
  // read back alike.
  EXPECT_NE(slurp(root() / "a" / "office.json").find("\"shade\""), std::string::npos);
  EXPECT_EQ(call("set_office_shade", R"({"id":)" + js(id) + "}").text, "null");
  EXPECT_EQ(slurp(root() / "a" / "office.json").find("\"shade\""), std::string::npos);
  auto m = read_manifest(root() / "a");
  ASSERT_TRUE(m.ok());
  // The last rename in the table and its last, empty cabinet are what remain; clearing the shade
  // touched neither.
  EXPECT_EQ(m->name, "Field Office");
  EXPECT_EQ(m->cabinet, std::nullopt);

  EXPECT_EQ(failure("rename_office", R"({"id":"other","name":"x"})"),
            "That office is not in the register.");
  // The register still lists the office, so the id is found and the refusal comes from the
  // manifest that is gone.
  fs::remove_all(root() / "a");
  EXPECT_EQ(failure("rename_office", R"({"id":)" + js(id) + R"(,"name":"x"})"),
            (root() / "a").string() + " holds no office.json.");
}

TEST_F(OfficeCommandsTest, ChangesToTheOpenOfficeReachTheNextSession) {
  const std::string id = make_office(root() / "a", "A");
  ASSERT_TRUE(open(root() / "a").ok());
  // Taken before the changes, so that the later values are known to come from the commands.
  EXPECT_EQ(ok_json("get_host_session")["officeName"], "A");
  // The office is not reopened between these changes and the next session, so the running host
  // itself has to take them over.
  ASSERT_TRUE(call("rename_office", R"({"id":)" + js(id) + R"(,"name":"Renamed"})").ok);
  ASSERT_TRUE(call("set_office_shade", R"({"id":)" + js(id) + R"(,"shade":"plum"})").ok);
  ASSERT_TRUE(call("set_office_cabinet", R"({"id":)" + js(id) + R"(,"cabinet":"shelf"})").ok);
  const json::Value v = ok_json("get_host_session");
  EXPECT_EQ(v["officeName"], "Renamed");
  EXPECT_EQ(v["officeShade"], "plum");
  EXPECT_EQ(v["officeCabinet"], "shelf");
  // The title is set by opens alone.
  for (const auto& title : app().titles())
    EXPECT_EQ(title.find("Renamed"), std::string::npos);
}

TEST_F(OfficeCommandsTest, ForgettingAnOffice) {
  const std::string a = make_office(root() / "a", "A");
  const std::string b = make_office(root() / "b", "B");
  // The order matters: "b" is opened first so that it is registered but no longer open once "a"
  // has replaced it.
  ASSERT_TRUE(open(root() / "b").ok());
  ASSERT_TRUE(open(root() / "a").ok());
  const std::string before = slurp(register_path());
  // The open office cannot be forgotten, and the register must stay the same to the byte, not
  // merely hold the same entries.
  EXPECT_EQ(failure("forget_office", R"({"id":)" + js(a) + "}"), kCloseBeforeForgetMessage);
  EXPECT_EQ(slurp(register_path()), before);

  // Forgetting an unknown id is a success that changes nothing; the two entries are those the
  // opens recorded.
  EXPECT_EQ(call("forget_office", R"({"id":"unknown"})").text, "null");
  EXPECT_EQ(reg().offices.size(), 2u);

  // The last opened office forgotten: no last opened office remains.
  write_entries({{a, root() / "a", 1}, {b, root() / "b", 2}, {b, root() / "b", 3}}, b);
  EXPECT_EQ(call("forget_office", R"({"id":)" + js(b) + "}").text, "null");
  EXPECT_EQ(reg().offices, (std::vector<OfficeEntry>{{a, root() / "a", 1}}));
  EXPECT_FALSE(reg().last_opened_id.has_value());
  // Only the register changes. The office itself stays on disk.
  EXPECT_TRUE(fs::exists(root() / "b" / "office.json"));
}

// Three commands change different fields of one office.json at the same time. If each read the
// file, changed its field and wrote all of it back without taking turns, a later write would undo
// an earlier one.
TEST_F(OfficeCommandsTest, ConcurrentChangesLoseNothing) {
  const std::string id = make_office(root() / "a", "A");
  write_entries({{id, root() / "a", 1}});
  const char* shades[] = {"plum", "sage"};
  for (int round = 0; round < 100; ++round) {
    const std::string name = "Name " + std::to_string(round);
    // Shade and cabinet alternate, so every round differs from the one before: round 0 sets "plum"
    // and "shelf", round 1 "sage" and "steel". A lost change then shows as the old value.
    const std::string shade = shades[round % 2];
    AnswerBox renamed, shaded, cabinet;
    table().dispatch("rename_office", R"({"id":)" + js(id) + R"(,"name":)" + js(name) + "}",
                     renamed.reply());
    table().dispatch("set_office_shade", R"({"id":)" + js(id) + R"(,"shade":)" + js(shade) + "}",
                     shaded.reply());
    table().dispatch(
        "set_office_cabinet",
        R"({"id":)" + js(id) + R"(,"cabinet":)" + js(round % 2 ? "steel" : "shelf") + "}",
        cabinet.reply());
    ASSERT_TRUE(renamed.wait()->ok);
    ASSERT_TRUE(shaded.wait()->ok);
    ASSERT_TRUE(cabinet.wait()->ok);
    // Read only after all three answers, when each change has to be in the file.
    auto m = read_manifest(root() / "a");
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m->name, name) << round;
    ASSERT_EQ(m->shade, shade) << round;
    ASSERT_EQ(m->cabinet, round % 2 ? "steel" : "shelf") << round;
  }
}

TEST_F(OfficeCommandsTest, ForgetRacingAnOpenLosesNeitherChange) {
  const std::string a = make_office(root() / "a", "A");
  const std::string b = make_office(root() / "b", "B");
  for (int round = 0; round < 100; ++round) {
    const std::string stale = "stale" + std::to_string(round);
    // Plants a fresh entry each round through update_register, which keeps the others. Its
    // directory is never made, and forgetting it does not need one.
    ASSERT_TRUE(update_register(register_path(), [&](OfficeRegister& r) {
                  r.offices.push_back({stale, root() / stale, 1});
                }).ok());
    // Alternating the target makes each open a real change of office, so it has something to
    // record while the other command removes the stale entry.
    const bool to_a = round % 2 == 0;
    AnswerBox opened_box, forgot;
    table().dispatch("open_office_at",
                     R"({"path":)" + js((root() / (to_a ? "a" : "b")).string()) + "}",
                     opened_box.reply());
    table().dispatch("forget_office", R"({"id":)" + js(stale) + "}", forgot.reply());
    ASSERT_TRUE(opened_box.wait()->ok);
    ASSERT_TRUE(forgot.wait()->ok);
    // Loaded once, so that all the checks of a round look at the same state of the file.
    const OfficeRegister r = reg();
    const std::string open_id = to_a ? a : b;
    ASSERT_EQ(r.last_opened_id, open_id) << round;
    bool listed = false;
    for (const auto& e : r.offices) {
      // The stale entry would still be here if the open had written back a register read before
      // the forget. The check on listed covers the opposite loss.
      ASSERT_NE(e.id, stale) << round;
      listed = listed || e.id == open_id;
    }
    ASSERT_TRUE(listed) << round;
  }
}

TEST_F(OfficeCommandsTest, HostSessionWaitsForTheHost) {
  // Nothing runs: refused after the command's wait.
  EXPECT_EQ(failure("get_host_session"), kHostServersNotReady);

  const fs::path dir = root() / "caf\xe9";  // not UTF-8
  const std::string id = make_office(dir, "Cafe");
  // Asked before the host runs, answered once it does.
  auto pending =
      rt_.spawn([this]() { return get_host_session(state(), std::chrono::seconds(60)); });
  // Goes on only once the request is waiting. Without this the office might be open before the
  // session is asked for, and the wait would go untested.
  ASSERT_TRUE(eventually([&] { return state().host_state.waiting() > 0; }));
  ASSERT_TRUE(open(dir).ok());
  auto joined = rt_.block_on(pending.join());
  // There are two results to get through, that of waiting for the task and that of joining it,
  // before the command's own answer is reached.
  ASSERT_TRUE(joined.ok() && joined->ok());
  const Result<std::string, std::string> answer = **joined;
  ASSERT_TRUE(answer.ok()) << answer.error();
  const auto ctx = *context();
  // Strict parsing matters here because the office's path holds a byte that is not UTF-8.
  auto v = json::parse_strict(*answer);
  ASSERT_TRUE(v.ok());
  // Collected by iteration, so the comparison pins the order of the keys as well as the set.
  std::vector<std::string> keys;
  for (auto it = v->begin(); it != v->end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"wsUrl", "wsPort", "httpPort", "persistenceDegraded",
                                            "network", "localIps", "officeId", "officeName",
                                            "officeShade", "officeCabinet", "officePath"}));
  EXPECT_EQ((*v)["wsUrl"], "ws://127.0.0.1:" + std::to_string(ctx.ws_port));
  EXPECT_EQ((*v)["wsPort"], ctx.ws_port);
  EXPECT_EQ((*v)["httpPort"], ctx.http_port);
  EXPECT_EQ((*v)["officeId"], id);
  // The lone e9 byte comes out as ef bf bd, the UTF-8 form of U+FFFD; the rest of the path is
  // unchanged.
  EXPECT_EQ((*v)["officePath"], root().string() + "/caf\xef\xbf\xbd");
  EXPECT_EQ((*v)["persistenceDegraded"], false);

  // Running: answered at once, with the flag as it is now.
  RoomHealth room;
  // A room opened as partial raises the flag. The session must read it at the time of the call,
  // since it was false a moment ago.
  state().board_server->persistence_degraded->room_opened(room, /*partial=*/true);
  EXPECT_EQ(ok_json("get_host_session")["persistenceDegraded"], true);
  // The room is a local variable, so it is closed again before it goes out of scope.
  state().board_server->persistence_degraded->room_closed(room);
}

}  // namespace
}  // namespace pavlet::testing
