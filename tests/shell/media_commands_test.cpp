// Importing picked files into the open office's media, saving a board's stored file, and the
// discovery of other hosts, through the command table on a running host.
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/host/announcer.h"
#include "src/shell/media_commands.h"
#include "src/shell/office_commands.h"
#include "tests/shell/command_fixture.h"
#include "tests/support/image_fixtures.h"

namespace pavlet::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test an open office and, beside it, a "picked" directory for source files. Keeping
// the sources outside the office means that files found under it were put there by the commands.
class MediaCommandsTest : public CommandFixture {
 public:
  void SetUp() override {
    // The base set-up runs first, since the paths and the host used below belong to it. If the
    // office does not open, the fatal assertion ends the set-up and the test body is not run.
    CommandFixture::SetUp();
    office_ = root() / "office";
    make_office(office_, "Office");
    ASSERT_TRUE(open(office_).ok());
    fs::create_directories(root() / "picked");
  }
  fs::path picked(const std::string& name, std::string_view bytes) {
    put_file(root() / "picked" / name, bytes);
    return root() / "picked" / name;
  }
  // Returns the whole answer and asserts nothing, so that tests of success and of failure can
  // share it. js() does the quoting, which keeps odd folder ids and paths valid JSON.
  Answer import_into(std::string_view folder, const fs::path& file) {
    return call("import_media",
                R"({"folderId":)" + js(folder) + R"(,"filePath":)" + js(file.string()) + "}");
  }
  fs::path office_;
};

TEST_F(MediaCommandsTest, ImportsByTheFileName) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string kind, mime;
    bool extension;  // stored as "<id>.<ext>" rather than "<id>"
  };
  // "notes" and ".profile" both count as having no extension, since a leading dot does not start
  // one. They become plain files of type application/octet-stream, stored under the bare id.
  const Case cases[] = {
      {"Photo.JPG", jpeg_file(40, 30, solid({200, 10, 10})), "images", "image/jpeg", true},
      {"notes", "plain words", "files", "application/octet-stream", false},
      {".profile", "export X=1", "files", "application/octet-stream", false},
      {"drawing.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>", "images", "image/svg+xml", true},
      {"clip.webm", std::string(1000, 'v'), "videos", "video/webm", true},
  };
  for (const auto& c : cases) {
    const fs::path file = picked(c.name, c.bytes);
    const Answer a = import_into("casefile1", file);
    ASSERT_TRUE(a.ok) << c.name << ": " << a.text;
    const json::Value v = *json::parse_strict(a.text);
    const std::string id = v["id"];
    // The id is made by the import, so it is read from the answer and put into the expected
    // record. Comparing the full text then checks the kind, name, type and byte count together
    // with the JSON's exact form.
    EXPECT_EQ(a.text, imported_media_json(ImportedMedia{id, *parse_media_kind(c.kind), c.name,
                                                        c.mime, c.bytes.size()}));
    const fs::path dir = office_ / "boards" / "casefile1" / "media" / c.kind;
    const std::string stored = c.extension ? id + "." + safe_extension(c.name) : id;
    EXPECT_EQ(slurp(dir / stored), c.bytes) << c.name;
  }
}

// The original is kept as a PNG under its id, and the reduced copy lies beside it as
// "<id>.board.jpg", a JPEG whatever the source format was.
TEST_F(MediaCommandsTest, AnImportIntoTheIndexMakesItsSmallBoardCopy) {
  const fs::path file = picked("wide.png", png_file(1000, 500, 3, solid({10, 200, 10})));
  const Answer a = call("import_index_media", R"({"filePath":)" + js(file.string()) + "}");
  ASSERT_TRUE(a.ok) << a.text;
  const std::string id = (*json::parse_strict(a.text))["id"];
  const fs::path dir = office_ / "index" / "media" / "images";
  EXPECT_TRUE(fs::exists(dir / (id + ".png")));
  auto copy = look_at_jpeg(slurp(dir / (id + ".board.jpg")));
  ASSERT_TRUE(copy.has_value());
  // The copy is 640 wide and keeps the proportions: 1000 by 500 scaled by 0.64 gives 640 by 320.
  EXPECT_EQ(copy->width, 640);
  EXPECT_EQ(copy->height, 320);
}

TEST_F(MediaCommandsTest, ImportFailures) {
  struct Case {
    std::string folder;
    fs::path file;
    std::string answer;
  };
  // The rows with a bad folder id name a file that exists, and the rows with a bad file use a
  // valid id, so each has a single cause. Upper case, an empty id, a path and 65 characters are
  // all refused as ids.
  const Case cases[] = {
      {"CaseFile", picked("a.txt", "a"), "Invalid folder id"},
      {std::string(65, 'a'), picked("a.txt", "a"), "Invalid folder id"},
      {"", picked("a.txt", "a"), "Invalid folder id"},
      {"../x", picked("a.txt", "a"), "Invalid folder id"},
      {"casefile1", root() / "picked" / "nothing.txt",
       "Cannot read the file: No such file or directory"},
      // A directory opens; its first read fails and the copy begun is removed.
      {"casefile1", root() / "picked", "Cannot read the file: Is a directory"},
  };
  for (const auto& c : cases) {
    const Answer a = import_into(c.folder, c.file);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, c.answer) << c.folder << " " << c.file;
  }
  // None of the failures may leave a file behind, including the directory case, where a copy had
  // already been started.
  EXPECT_EQ(files_below(office_ / "boards" / "casefile1"), std::vector<std::string>{});
  // A folder id no case file has: stored all the same.
  EXPECT_TRUE(import_into("nosuchfolder", picked("b.txt", "b")).ok);
  EXPECT_EQ(files_below(office_ / "boards" / "nosuchfolder" / "media").size(), 1u);

  // With the host stopped, both imports wait for nothing.
  ASSERT_TRUE(stop().ok());
  // Folder id and file are both good here, so the stopped host is what the answer is about.
  EXPECT_EQ(import_into("casefile1", picked("c.txt", "c")).text, kHostServersNotReady);
  EXPECT_EQ(call("import_index_media", R"({"filePath":"/etc/hostname"})").text,
            kHostServersNotReady);
}

TEST_F(MediaCommandsTest, SavingAStoredFile) {
  const fs::path dir = office_ / "boards" / "casefile1" / "media" / "images";
  fs::create_directories(dir);
  // Two files share the id abc123. Saving must pick the original over the reduced board copy, and
  // their different contents show which one was taken.
  put_file(dir / "abc123.board.jpg", "reduced");
  put_file(dir / "abc123.png", "original");
  fs::create_directories(dir / "gone1");  // an entry that cannot be read as a file
  const fs::path out = root() / "out";
  fs::create_directories(out);
  put_file(out / "kept.png", "the user's own file");

  // Gives back the answer unjudged, because the cases below mix successes, whose text is "null",
  // with failures.
  auto save = [&](const std::string& url, const fs::path& dest) {
    return call("save_media_copy",
                R"({"mediaPath":)" + js(url) + R"(,"destination":)" + js(dest.string()) + "}");
  };
  struct Case {
    std::string url;
    fs::path dest;
    std::string answer;
    std::string content;  // of the destination afterwards, when it should exist
  };
  // A query or fragment is ignored when the file is looked up. An index URL, an unknown kind, an
  // upper-case folder or an extra path segment is not a board file at all, whereas zzz is a
  // well-formed address with nothing stored under it.
  const Case cases[] = {
      {"/media/folders/casefile1/images/abc123?original=1&name=x.png", out / "a.png", "null",
       "original"},
      {"/media/folders/casefile1/images/abc123#top", out / "b.png", "null", "original"},
      {"/media/index/images/abc123", out / "c.png", std::string(kNotBoardFileMessage), ""},
      {"/media/folders/casefile1/pictures/abc123", out / "c.png", std::string(kNotBoardFileMessage),
       ""},
      {"/media/folders/Casefile1/images/abc123", out / "c.png", std::string(kNotBoardFileMessage),
       ""},
      {"/media/folders/casefile1/images/abc123/x", out / "c.png", std::string(kNotBoardFileMessage),
       ""},
      {"/media/folders/casefile1/images/zzz", out / "c.png", std::string(kNoLongerHasFileMessage),
       ""},
      {"/media/folders/casefile1/images/abc123", root() / "missing" / "d.png",
       "Cannot write " + (root() / "missing" / "d.png").string() + ": No such file or directory",
       ""},
      // A copy that breaks off keeps the file it was to replace.
      {"/media/folders/casefile1/images/gone1", out / "kept.png",
       "Cannot write " + (out / "kept.png").string() + ": Is a directory", "the user's own file"},
  };
  for (const auto& c : cases) {
    const Answer a = save(c.url, c.dest);
    EXPECT_EQ(a.text, c.answer) << c.url;
    // Empty content means that the destination is not read here. That the refused saves made no
    // c.png is checked by the listing after the loop.
    if (!c.content.empty()) {
      EXPECT_EQ(slurp(c.dest), c.content) << c.url;
    }
  }
  EXPECT_EQ(listing(out), (std::vector<std::string>{"a.png", "b.png", "kept.png"}));

  // The URL is judged before the host is asked for.
  ASSERT_TRUE(stop().ok());
  // The two calls differ in their URL: with the host stopped, the index address still gets its own
  // message, and only the valid one gets as far as needing the host.
  EXPECT_EQ(save("/media/index/images/abc123", out / "e.png").text, kNotBoardFileMessage);
  EXPECT_EQ(save("/media/folders/casefile1/images/abc123", out / "e.png").text,
            kHostServersNotReady);
}

// An announcer whose browse gives what the test says, or throws.
class ScriptedAnnouncer final : public Announcer {
 public:
  void announce(const Announcement&) override {}
  void withdraw() override {}
  std::vector<DiscoveredHost> discover() override {
    if (fail) throw std::runtime_error("the browse broke");
    return hosts;
  }
  // The test changes these two fields between calls, never during one, because the browse may run
  // on a thread of the runtime. The call helper returns after the answer has come, which keeps the
  // two apart.
  std::vector<DiscoveredHost> hosts;
  bool fail = false;
};

// Needs no office or running host, so it builds the state, runtime and table itself instead of
// using the fixture.
TEST(DiscoverHostsTest, TheBrowseAsAJsonArray) {
  auto announcer = std::make_shared<ScriptedAnnouncer>();
  HostOptions options;
  options.announcer = announcer;
  // The announcer has to be in the options before the state is built from them. The state is also
  // declared before the runtime and table, so it is destroyed after them and outlives tasks that
  // use it.
  ServerState state(options);
  rt::Runtime runtime(rt::RuntimeOptions{.worker_threads = 2});
  auto env = std::make_shared<CommandEnv>(state, std::make_shared<FakeApp>(state));
  CommandTable table(runtime.executor(), env);
  auto call = [&]() {
    AnswerBox box;
    EXPECT_TRUE(table.dispatch("discover_hosts", "{}", box.reply()));
    return *box.wait();
  };

  // Finding nobody is a success with an empty array, not a failure or null.
  EXPECT_EQ(call().text, "[]");
  // The second host has no addresses, WebSocket port or version. Its keys must still appear, as []
  // and null, so the page sees the same shape for each host.
  announcer->hosts = {
      DiscoveredHost{
          "Hall", "Hall._pavlet._tcp.local.", {"10.0.0.2", "10.0.0.3"}, 3883, 8080, "1.6.5"},
      DiscoveredHost{
          "cellar.local", "Cellar._pavlet._tcp.local.", {}, 4000, std::nullopt, std::nullopt}};
  const Answer found = call();
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(
      found.text,
      R"([{"name":"Hall","fullName":"Hall._pavlet._tcp.local.","ips":["10.0.0.2","10.0.0.3"],)"
      R"("port":3883,"wsPort":8080,"version":"1.6.5"},)"
      R"({"name":"cellar.local","fullName":"Cellar._pavlet._tcp.local.","ips":[],)"
      R"("port":4000,"wsPort":null,"version":null}])");
  // The hosts from before are still set, so this also shows that a browse that throws gives no
  // earlier result. The exception's text is passed on after a fixed prefix.
  announcer->fail = true;
  const Answer failed = call();
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.text, "discover task failed: the browse broke");
}

}  // namespace
}  // namespace pavlet::testing
