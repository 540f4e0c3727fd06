// The backup run over real rooms: boards and the index stored through the board server of a
// temporary office, read back by the backup from their databases.
//
// The golden tree (tests/export/golden) holds the whole output of a small office in both
// formats; PAVLET_UPDATE_GOLDEN=1 rewrites it from the current output.
#include "src/export/backup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "src/api/folder.h"
#include "src/base/office_layout.h"
#include "tests/support/board_builder.h"
#include "tests/support/room_test_support.h"

namespace pavlet::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Milliseconds since the Unix epoch. It appears in the exports as 2023-11-14T22:13:20.123Z; the
// odd 123 shows that milliseconds are kept.
constexpr std::uint64_t kExportTime = 1'700'000'000'123;

// These four short wrappers let the board records below read like tables. M takes its entries as a
// list of pairs, so they keep the order they are written in.
crdt::DocValue S(std::string text) {
  return crdt::DocValue::string(std::move(text));
}
crdt::DocValue N(double x) {
  return crdt::DocValue::number(x);
}
crdt::DocValue M(std::vector<std::pair<std::string, crdt::DocValue>> entries) {
  return crdt::DocValue::map(std::move(entries));
}
crdt::DocValue A(std::vector<crdt::DocValue> items) {
  return crdt::DocValue::array(std::move(items));
}

// Every file below `dir` with its bytes, by path relative to `dir`.
std::map<std::string, std::string> tree(const fs::path& dir) {
  // The map sorts by name, so two trees list their files in the same order whatever the directory
  // listing gave, and one == compares names and contents together.
  std::map<std::string, std::string> files;
  for (const std::string& name : files_below(dir))
    files.emplace(name, slurp(dir / name));
  return files;
}

// The fixture serves a temporary office through RoomFixture and adds what a backup needs: a
// published host state, a folders.json, stored rooms and media files. Tests arrange these first
// and then call backup(), which writes below target_, a directory apart from the office.
class BackupTest : public RoomFixture {
 protected:
  void SetUp() override {
    serve();
    publish("Harbour Office");
  }

  // Can be called again to restore a host state that a test has cleared. The office name becomes
  // the directory made under the target, while the id "abc" and the version "1.6.5" end up in the
  // exported index.
  void publish(std::string office_name) {
    auto manifest = std::make_shared<SharedManifest>(
        OfficeManifest{1, "abc", std::move(office_name), 1, "1.6.5", std::nullopt, std::nullopt});
    host_state_.set(HostContext{office_dir() / "web", office_dir(), "abc", manifest, 0, 0});
  }

  void write_folders(const std::vector<Folder>& folders) {
    put_file(office_dir() / kFoldersFileName, serialize_folders(folders, FolderForm::kFile));
  }

  // Stores `update` in the room through the board server and releases the room, so that the
  // backup reads it back from its database.
  void store(const RoomKey& key, const crdt::Bytes& update) {
    // The order matters: the change is made in an open room and settled, and only then is the room
    // released. The final assertion makes sure that no live room is left in the registry, which
    // could otherwise answer the backup from memory and hide a fault in what was stored.
    auto slot = open(key);
    ASSERT_TRUE(slot);
    change(slot, update);
    settle(slot);
    run([&]() { return release_room(registry(), slot); });
    ASSERT_FALSE(registered(key));
  }

  // `relative` starts at the office directory. Missing parent directories are created, so a test
  // can name a media file without preparing its folder.
  void media_file(const fs::path& relative, std::string_view bytes) {
    fs::create_directories((office_dir() / relative).parent_path());
    put_file(office_dir() / relative, bytes);
  }

  // Waits for the whole export and hands back its result. The clock is fixed by default, so that
  // timestamps in the output are repeatable; a test can pass its own to act in the middle of a
  // run.
  Result<BackupReport, std::string> backup(
      std::string format, const fs::path& target, WallClock clock = [] { return kExportTime; }) {
    return run([&]() {
      return export_all_folders(host_state_, server(), format, target.string(),
                                BackupOptions{std::move(clock)});
    });
  }

  // The report as the command answers it, with the target directory written as "<target>".
  static std::string report_text(const BackupReport& report, const fs::path& target) {
    std::string text = json::pretty(backup_report_value(report));
    const std::string prefix = target.string();
    // The temporary directory has a different name on each run, so the path is replaced everywhere
    // before the report is compared. The search goes on from the replacement, which does not
    // contain the path.
    for (std::size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at))
      text.replace(at, prefix.size(), "<target>");
    return text;
  }

  // The small office of the golden tree.
  void build_office() {
    // The names are chosen to get in each other's way: "HARBOUR WATCH" differs from the first only
    // in case, "index.md" is also the name of the index file, and one is empty. Only "harbour" and
    // "dup" get a stored board below, yet all four are expected to be exported, so a case file
    // without a board is not a failure.
    write_folders({
        Folder{"harbour", "Harbour Watch", "#4a7", 1'699'000'000'000, false, false},
        Folder{"notes", "", "#fff", 1'699'000'000'001, true, false},
        Folder{"dup", "HARBOUR WATCH", "#000", 1'699'000'000'002, false, true},
        Folder{"idx", "index.md", "#111", 1'699'000'000'003, false, false},
    });

    BoardBuilder harbour(101);
    // Besides one plain object of each kind, the records carry awkward input: padded and blank
    // text, a note whose content is empty while its paragraphs hold the text, HTML with entities,
    // and characters that Markdown or HTML could misread. The to-do items are written against
    // their createdAt order, the signup has one place but two claims, and option 0 of the poll has
    // two votes to option 1's one. The order names "ghost", which has no record, and thread th2
    // points at a number instead of an object id.
    harbour
        .record("folder-harbour",
                {{"type", S("folder")}, {"name", S("Harbour Watch")}, {"color", S("#4a7")}})
        .record("l1", {{"type", S("label")}, {"content", S("  Tides  ")}, {"x", N(10.5)}})
        .record("n1", {{"type", S("text")}, {"heading", S("Sightings")}, {"content", S("")}})
        .note_paragraphs("n1", {"Boats < 5 & rising", "met at <the> pier"})
        .record("n2", {{"type", S("text")}, {"content", S("<p>Tom &amp; Ann</p><p>met</p>")}})
        .record("i1", {{"type", S("image")},
                       {"filePath", S("/media/folders/harbour/images/ab12")},
                       {"caption", S("The dock")}})
        .record("v1", {{"type", S("video")}, {"filePath", S("/media/folders/harbour/videos/v1")}})
        .record("m1", {{"type", S("pinMap")},
                       {"heading", S("Town")},
                       {"filePath", S("/media/folders/harbour/images/map1")},
                       {"pin:p1", M({{"id", S("p1")}, {"x", N(0.5)}, {"y", N(0.25)}})},
                       {"pin:p2", M({{"id", S("p2")}, {"x", N(0)}, {"y", N(1)}})}})
        .record("d1", {{"type", S("document")},
                       {"heading", S(" ")},
                       {"fileName", S("Report Q3.PDF")},
                       {"filePath", S("/media/folders/harbour/files/rep1")},
                       {"size", N(2048)}})
        .record("p1",
                {{"type", S("poll")},
                 {"heading", S("Where?")},
                 {"options", A({S("Pier"), S("Hall")})},
                 {"votes", M({})},
                 {"vote:u1", M({{"clientId", S("u1")}, {"selectedOptions", A({N(0)})}})},
                 {"vote:u2", M({{"clientId", S("u2")}, {"selectedOptions", A({N(0), N(1)})}})}})
        .record("t1", {{"type", S("todo")},
                       {"heading", S("Jobs")},
                       {"item:a", M({{"id", S("a")},
                                     {"text", S("Buy rope")},
                                     {"done", crdt::DocValue::boolean(false)},
                                     {"createdAt", N(2)}})},
                       {"item:b", M({{"id", S("b")},
                                     {"text", S("Call Ann")},
                                     {"done", crdt::DocValue::boolean(true)},
                                     {"createdAt", N(1)},
                                     {"checkedBy", S("Bo")}})}})
        .record("s1", {{"type", S("signup")},
                       {"heading", S("Rota")},
                       {"slot:x", M({{"id", S("x")},
                                     {"label", S("Cook")},
                                     {"when", S("Sat")},
                                     {"places", N(1)},
                                     {"createdAt", N(1)}})},
                       {"claim:c1", M({{"slotId", S("x")}, {"name", S("Ann")}, {"at", N(5)}})},
                       {"claim:c2", M({{"slotId", S("x")}, {"name", S("Bo")}, {"at", N(9)}})}})
        .record("e1", {{"type", S("event")},
                       {"heading", S("Meeting")},
                       {"eventType", S("meeting")},
                       {"date", S("2025-03-04")},
                       {"time", S("18:30")},
                       {"repeat", S("weekly")},
                       {"content", S("Bring maps")}})
        .record("c1", {{"type", S("contactCard")}, {"name", S("Ann")}, {"role", S("Lead")}})
        .record("k1", {{"type", S("folderLink")}, {"name", S("Other")}, {"folderId", S("zz")}})
        .order({"l1", "ghost"})
        .edit([](crdt::Transaction& txn) {
          // A record that "zOrder" does not name.
          auto* objects = crdt::root_for_name(txn.store(), "objects", crdt::TypeRef::Map);
          // The empty map is put into the document first and filled afterwards, through the
          // pointer returned, so the keys are set on a record that already belongs to "objects".
          auto* record = crdt::map_set_type(txn, *objects, "x1", crdt::TypeRef::Map);
          crdt::map_set(txn, *record, "type", S("label"));
          crdt::map_set(txn, *record, "content", S("Unordered"));
        })
        .thread("th1", {{"sourceObjectId", S("n1")},
                        {"targetObjectId", S("i1")},
                        {"style", S("red")},
                        {"updatedAt", N(7)}})
        .thread("th2", {{"sourceObjectId", S("c1")}, {"targetObjectId", N(7)}});
    store(board("harbour"), harbour.state());
    // Records name their media without an extension, so the file has to be found by its stem.
    // "ab12" matches two files, the picture and a ".board.jpg" beside it, and the differing
    // contents show in the golden tree which one was taken. The upper-case extensions here and on
    // the video add a second difference between record and file.
    media_file("boards/harbour/media/images/ab12.JPG", "jpeg ab12");
    media_file("boards/harbour/media/images/ab12.board.jpg", "board copy ab12");
    media_file("boards/harbour/media/images/map1.png", "png map1");
    media_file("boards/harbour/media/files/rep1.pdf", "pdf rep1");
    media_file("boards/harbour/media/videos/v1.MP4", "mp4 v1");

    store(board("dup"),
          BoardBuilder(102).record("l9", {{"type", S("label")}, {"content", S("Dup")}}).state());

    BoardBuilder index(103);
    // The first card has all its fields, with its lines stored against their createdAt order and a
    // padded phone number. The others test the edges: a name in lower case with hardly any fields,
    // and a name made of blanks.
    index
        .card("k-ann", {{"name", S("Ann")},
                        {"role", S("Lead")},
                        {"org", S("Port")},
                        {"note", S("Knows boats")},
                        {"dept", S("Boats")},
                        {"photoPath", S("/media/index/images/p1")},
                        {"createdAt", N(5)},
                        {"updatedAt", N(6)},
                        {"line:l2", M({{"id", S("l2")},
                                       {"kind", S("email")},
                                       {"value", S("ann@example.org")},
                                       {"createdAt", N(2)}})},
                        {"line:l1", M({{"id", S("l1")},
                                       {"kind", S("phone")},
                                       {"value", S(" 555 ")},
                                       {"createdAt", N(1)}})}})
        .card("k-bob", {{"name", S("bob")}, {"createdAt", N(1)}})
        .card("k-none", {{"name", S("  ")}});
    store(RoomKey::index(), index.state());
    media_file("index/media/images/p1.JPG", "jpeg p1");
    media_file("index/media/images/p1.board.jpg", "board copy p1");
  }

  // Passed to each export. While it is empty the backup refuses to run.
  rt::WatchCell<HostContext> host_state_;
  TempDir target_;
};

TEST_F(BackupTest, GoldenTreeOfBothFormats) {
  build_office();
  const char* source = std::getenv("PAVLET_SOURCE_DIR");
  // Without PAVLET_SOURCE_DIR the golden tree is looked for below the working directory, so the
  // test then has to be started from the top of the source tree.
  const fs::path golden = fs::path(source ? source : ".") / "tests" / "export" / "golden";
  const bool rewrite = std::getenv("PAVLET_UPDATE_GOLDEN") != nullptr;

  for (const char* format : {"markdown", "json"}) {
    SCOPED_TRACE(format);
    const fs::path target = target_.path() / format;
    auto report = backup(format, target);
    ASSERT_TRUE(report.ok()) << report.error();
    EXPECT_TRUE(report->skipped.empty());
    ASSERT_EQ(report->exported.size(), 4u);
    // Written into the target before the tree is read, so the report is compared, and rewritten,
    // along with the exported files.
    put_file(target / "report.json", report_text(*report, target));

    const fs::path expected = golden / format;
    if (rewrite) {
      // The old tree goes first; otherwise files that the export no longer produces would survive
      // the copy and fail the comparison of names. In a rewriting run the checks below compare the
      // output with its own copy.
      fs::remove_all(expected);
      fs::create_directories(expected);
      fs::copy(target, expected, fs::copy_options::recursive);
    }
    const auto got = tree(target);
    const auto want = tree(expected);
    std::vector<std::string> got_names, want_names;
    for (const auto& [name, bytes] : got)
      got_names.push_back(name);
    for (const auto& [name, bytes] : want)
      want_names.push_back(name);
    // Names are compared before contents and stop the test when they differ. That gives a readable
    // list of what is missing or extra, and it guarantees that got.at() below finds each name.
    ASSERT_EQ(got_names, want_names) << "(PAVLET_UPDATE_GOLDEN=1 rewrites " << expected << ")";
    for (const auto& [name, bytes] : want)
      EXPECT_EQ(got.at(name), bytes) << name;
  }
}

// Both spellings of Markdown give the same files; the text is compared exactly.
TEST_F(BackupTest, FormatTextsAreComparedExactly) {
  write_folders({Folder{"a1", "A", "#fff", 1, false, false}});
  auto md = backup("md", target_.path() / "md");
  auto markdown = backup("markdown", target_.path() / "markdown");
  ASSERT_TRUE(md.ok() && markdown.ok());
  EXPECT_EQ(tree(target_.path() / "md"), tree(target_.path() / "markdown"));

  // Wrong case, a space on either side and an empty string are all refused, so the format is
  // neither trimmed nor folded. The error repeats the text just as it was given.
  for (const char* bad : {"Markdown", " md", "md ", "JSON", ""}) {
    const fs::path target = target_.path() / "bad";
    auto refused = backup(bad, target);
    ASSERT_FALSE(refused.ok()) << bad;
    EXPECT_EQ(refused.error(), std::string("unknown export format: ") + bad);
    // The target is the same for all these formats, so a directory left by one refusal would also
    // be noticed by the next.
    EXPECT_FALSE(fs::exists(target)) << "nothing is written for " << bad;
  }
}

TEST_F(BackupTest, WholeRunFailuresWriteNothing) {
  const fs::path target = target_.path() / "out";
  put_file(target_.path() / "a file", "x");
  struct Case {
    const char* what;
    std::function<void()> arrange;
    fs::path target;
    std::string error;  // its beginning
  };
  // Each row spoils one thing the run needs before it can begin. Errors are compared by their
  // beginning, since the parse error for folders.json goes on with details that this test does not
  // fix.
  const Case cases[] = {
      {"no host", [this] { host_state_.clear(); }, target, "Host servers not ready"},
      {"unreadable folders.json", [this] { put_file(office_dir() / kFoldersFileName, "[{"); },
       target, "Failed to read folders.json: "},
      {"target blocked by a file", [] {}, target_.path() / "a file",
       "Failed to create target dir: Not a directory"},
  };
  for (const Case& c : cases) {
    // Undoes the row before: publishing restores the cleared host state, and removing folders.json
    // drops the broken one. Without this a later row would fail for an earlier row's reason.
    publish("Harbour Office");
    fs::remove(office_dir() / kFoldersFileName);
    c.arrange();
    auto report = backup("md", c.target);
    ASSERT_FALSE(report.ok()) << c.what;
    EXPECT_THAT(report.error(), StartsWith(c.error)) << c.what;
    // Looks at `target` and not at c.target, because in the last row c.target is the blocking file
    // itself and has to exist.
    EXPECT_FALSE(fs::exists(target)) << c.what;
  }
}

TEST_F(BackupTest, AnOfficeWithoutCaseFilesWritesTheIndexOnly) {
  // No "folders.json" at all, no index room, no index media.
  auto report = backup("json", target_.path());
  ASSERT_TRUE(report.ok()) << report.error();
  const fs::path root = target_.path() / "Harbour Office";
  EXPECT_EQ(report->target_dir, root.string());
  EXPECT_TRUE(report->exported.empty());
  EXPECT_TRUE(report->skipped.empty());
  EXPECT_EQ(report->index_path, (root / "index.json").string());
  // The exact list also shows that no media directory is made when there are no media to copy.
  EXPECT_EQ(files_below(target_.path()), std::vector<std::string>{"Harbour Office/index.json"});
  // The whole text is fixed, including the two-space indent and the alphabetical order of the
  // keys. An index without cards still has an empty "cards" list.
  EXPECT_EQ(slurp(root / "index.json"),
            "{\n  \"appVersion\": \"1.6.5\",\n  \"cards\": [],\n  \"office\": {\n    \"id\": "
            "\"abc\",\n    \"name\": \"Harbour Office\"\n  },\n  \"timestamp\": "
            "\"2023-11-14T22:13:20.123Z\"\n}");
}

// A case file that cannot be exported is skipped with a warning; the others and the index are
// exported.
TEST_F(BackupTest, CaseFilesThatFailAreSkipped) {
  // One good case file and three that fail at different steps: an id that is no folder id stops at
  // the snapshot, a file in the directory's place stops before it, and unreadable media stop after
  // the Markdown has been written. The good one comes first, so the order of `skipped` can be read
  // directly from this list.
  write_folders({
      Folder{"ok1", "Fine", "#fff", 1, false, false},
      Folder{"Bad/../x", "Bad", "#fff", 2, false, false},
      Folder{"blocked", "Blocked", "#fff", 3, false, false},
      Folder{"media1", "Media", "#fff", 4, false, false},
  });
  const fs::path root = target_.path() / "Harbour Office";
  fs::create_directories(root);
  put_file(root / "Blocked", "a file where the directory goes");
  // A media directory that is a file cannot be listed.
  media_file("boards/media1/media", "not a directory");

  // Opened just before the run, so that the lines compared below are those of the backup and not
  // of the preparation.
  LogCapture log;
  auto report = backup("md", target_.path());
  ASSERT_TRUE(report.ok()) << report.error();
  // Skipped case files are reported by id and in the order of folders.json, not by their display
  // name.
  EXPECT_EQ(report->skipped, (std::vector<std::string>{"Bad/../x", "blocked", "media1"}));
  ASSERT_EQ(report->exported.size(), 1u);
  EXPECT_EQ(report->exported[0],
            (ExportedFolder{(root / "Fine" / "Fine.md").string(), "ok1", "Fine"}));
  EXPECT_TRUE(report->index_path.has_value());
  EXPECT_THAT(
      log.lines(),
      ElementsAre("app_lib warning Backup skipped folder Bad/../x: Failed to snapshot folder "
                  "state: not a folder id",
                  StartsWith("app_lib warning Backup skipped folder blocked: Failed to create "
                             "target dir: "),
                  "app_lib warning Backup skipped folder media1: Failed to read media dir: "
                  "Not a directory"));
  // Nothing was made for the bad id; the media failure leaves its Markdown behind.
  EXPECT_EQ(files_below(root),
            (std::vector<std::string>{"Blocked", "Fine/Fine.md", "Media/Media.md", "index.md"}));
  EXPECT_FALSE(fs::exists(root / "Bad"));
  // The directory is made before the room is opened, so a blocked target costs no snapshot and
  // leaves no room in the registry.
  EXPECT_FALSE(registered(board("blocked"))) << "no snapshot after the directory failed";
}

TEST_F(BackupTest, AnIndexThatFailsLeavesTheRunSucceeding) {
  write_folders({Folder{"ok1", "Fine", "#fff", 1, false, false}});
  const fs::path root = target_.path() / "Harbour Office";
  fs::create_directories(root / "index.md");  // the index file cannot be written

  LogCapture log;
  auto report = backup("md", target_.path());
  ASSERT_TRUE(report.ok()) << report.error();
  EXPECT_EQ(report->exported.size(), 1u);
  // The missing path is how the caller learns about the index; the run itself still counts as a
  // success and keeps its exported case file.
  EXPECT_EQ(report->index_path, std::nullopt);
  EXPECT_THAT(log.lines(), ElementsAre("app_lib warning Backup skipped the index: Failed to write "
                                       "Markdown: Is a directory"));
}

// A switch of the office in the middle of a run: what the run meets afterwards belongs to the
// next office and is skipped, and no room of this office is left behind for the next office's
// peers.
TEST_F(BackupTest, ASwitchDuringTheBackupSkipsWhatFollows) {
  // The second case file gets a stored board just below, so it is skipped because of the switch
  // and not for want of anything to export.
  write_folders({Folder{"a1", "First", "#fff", 1, false, false},
                 Folder{"default", "Second", "#fff", 2, false, false}});
  store(board("default"),
        BoardBuilder(104).record("l1", {{"type", S("label")}, {"content", S("ours")}}).state());

  TempDir next_dir;
  // The next office has its own directory and id, so anything written there by the rest of the run
  // can be told apart from this office's files.
  auto next = std::make_shared<const BoardOffice>(BoardOffice{next_dir.path(), "xyz"});
  bool switched = false;
  // The clock is read once per case file, after its snapshot: the first reading switches.
  auto clock = [&]() -> std::uint64_t {
    if (!switched) {
      switched = true;
      // The clock is an ordinary function and cannot await, so the switch runs as a coroutine of
      // its own and this promise reports that it is done. Waiting for it fixes the order: the
      // first case file has its snapshot by then, and whatever the run asks for next meets the new
      // office. The wait blocks the thread that reads the clock, so the coroutine needs another
      // thread to run on.
      std::promise<void> done;
      rt_.spawn_detached([&]() -> asio::awaitable<void> {
        // The rooms are persisted while the old office is still the served one; only after that is
        // the office replaced, under the write lock.
        co_await persist_all_rooms(server());
        auto office = co_await server().served_office.write();
        *office = next;
        done.set_value();
      });
      done.get_future().wait();
    }
    return kExportTime;
  };

  LogCapture log;
  auto report = backup("md", target_.path(), clock);
  ASSERT_TRUE(report.ok()) << report.error();
  // "First" had its snapshot before the switch and is still written; the second case file and the
  // index come after it and are both refused.
  EXPECT_EQ(report->exported.size(), 1u);
  EXPECT_EQ(report->skipped, std::vector<std::string>{"default"});
  EXPECT_EQ(report->index_path, std::nullopt);
  EXPECT_THAT(
      log.lines(),
      ElementsAre("app_lib warning Backup skipped folder default: Failed to snapshot folder "
                  "state: WebSocket server not started",
                  "app_lib warning Backup skipped the index: Failed to snapshot the index: "
                  "WebSocket server not started"));
  // A refused snapshot must not register a room under these keys, as the next office uses the same
  // keys for its own boards and index. The missing "boards" directory shows that nothing was
  // stored on its side either.
  EXPECT_FALSE(registered(board("default")));
  EXPECT_FALSE(registered(RoomKey::index()));
  EXPECT_FALSE(fs::exists(next_dir.path() / "boards"));
}

TEST(ExportNames, NoCaseFileTakesAnotherOnesOrTheIndexsName) {
  // One object serves the whole table, because each claim is judged against the names given out
  // before it.
  ExportNames names;
  struct Case {
    const char* name;
    const char* id;
    const char* claimed;
  };
  // A free name is used as it is, after trimming; a taken one gets the id in brackets, and a
  // number if that is taken too. "harbour" with h2 becomes "harbour (h2)", which then blocks
  // "Harbour (h2)" of h4, and the second "harbour" with h2 ends as "harbour (h2 2)". The index's
  // file and media names are taken from the start, but plain "index" is free. An empty name falls
  // back to the id, and "/" and ":" become "_".
  const Case cases[] = {
      {"Harbour", "h1", "Harbour"},
      {"harbour", "h2", "harbour (h2)"},  // FAT compares names without case
      {"  HARBOUR  ", "h3", "HARBOUR (h3)"},
      {"Harbour (h2)", "h4", "Harbour (h2) (h4)"},
      {"harbour", "h2", "harbour (h2 2)"},  // the same id twice in the list
      {"INDEX.md", "i1", "INDEX.md (i1)"},
      {"index.json", "i2", "index.json (i2)"},
      {"Index-Media", "i3", "Index-Media (i3)"},
      {"index", "i4", "index"},
      {"", "e1", "e1"},
      {"a/b:c", "s1", "a_b_c"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(names.claim(c.name, c.id), c.claimed) << c.name;
}

TEST(BackupReportJson, KeysInCommandOrder) {
  BackupReport report{"/media/usb/Field Office",
                      {ExportedFolder{"/media/usb/Field Office/A/A.md", "a1", "A"}},
                      {"b2"},
                      std::nullopt};
  // The keys keep the order in which the report is built, unlike those of index.json, which are
  // sorted. A missing index path is written as null and its key is kept.
  EXPECT_EQ(json::compact(backup_report_value(report)),
            R"({"targetDir":"/media/usb/Field Office","exported":[{"primaryPath":)"
            R"("/media/usb/Field Office/A/A.md","folderId":"a1","folderName":"A"}],)"
            R"("skipped":["b2"],"indexPath":null})");
  report.index_path = "/media/usb/Field Office/index.md";
  EXPECT_THAT(json::compact(backup_report_value(report)),
              ::testing::EndsWith(R"("indexPath":"/media/usb/Field Office/index.md"})"));
}

}  // namespace
}  // namespace pavlet::testing
