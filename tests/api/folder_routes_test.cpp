// The case-file routes over real sockets: replies and the bytes of "folders.json" for sequences
// of requests, parallel creations, a corrupt file, and deleting a case file whose board is open.
#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api_harness.h"
#include "src/api/folder.h"
#include "src/base/json_reader.h"
#include "tests/support/board_rooms_stub.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::put_file;
using testing::RecordingRooms;
using testing::Reply;
using testing::slurp;

json::Value parsed(const Reply& r) {
  return json::Value::parse(r.body);
}

class FolderRoutes : public testing::ApiServer {
 protected:
  // The base class owns the office directory, so it exists by the time the recorder takes its
  // path. Each lookup returns the same recorder, which gathers the events of all requests in one
  // sequence.
  FolderRoutes() : rooms_(office_.path()) {
    start(BoardAccess{[this](const ApiState&) -> BoardRooms* { return &rooms_; },
                      [](const ApiState&) { return false; }});
  }
  // The file's bytes as the list would be written.
  std::string file_form(const std::vector<Folder>& folders) {
    return serialize_folders(folders, FolderForm::kFile);
  }
  // Rebuilds a record from a reply. Comparing the serialized record with the reply body then also
  // pins the key order and shows that no extra keys were sent.
  static Folder folder_of(const json::Value& v) {
    return Folder{v["id"], v["name"], v["color"], v["createdAt"], v["archived"], v["isTemplate"]};
  }

  RecordingRooms rooms_;
};

TEST_F(FolderRoutes, ASequenceOfChangesAnswersAndWritesTheFileExactly) {
  // Listing before anything was created answers an empty array and must not create the file as a
  // side effect.
  Reply listed = get("/api/folders");
  EXPECT_EQ(listed.status, 200u);
  EXPECT_EQ(listed.content_type, "application/json");
  EXPECT_EQ(listed.body, "[]");
  EXPECT_FALSE(fs::exists(folders_file()));

  // The raw string sends the escapes as JSON escapes, so the server has to decode the accent, the
  // quotes and the newline itself.
  Reply first = send("POST", R"({"name":"Caf\u00e9 \"Nord\"\n","color":"#f5d76e","x":1})");
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.content_type, "application/json");
  Folder a = folder_of(parsed(first));
  EXPECT_EQ(a.name, "Caf\u00E9 \"Nord\"\n");
  EXPECT_EQ(first.body, folder_json(a));
  // Spelled out by hand once, independently of the serializer: two-space indent, the accent as
  // plain UTF-8, quotes and newline escaped, no newline at the end. The later steps can then rely
  // on the serializer for their expected bytes.
  EXPECT_EQ(slurp(folders_file()),
            "[\n  {\n    \"id\": \"" + a.id +
                "\",\n    \"name\": \"Caf\u00E9 \\\"Nord\\\"\\n\",\n    \"color\": \"#f5d76e\",\n"
                "    \"createdAt\": " +
                std::to_string(a.created_at) +
                ",\n    \"archived\": false,\n    \"isTemplate\": false\n  }\n]");

  Reply second = send("POST", R"({"name":"","color":""})");
  ASSERT_EQ(second.status, 200u);
  Folder b = folder_of(parsed(second));
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(slurp(folders_file()), file_form({a, b}));

  // The null colour must leave the stored one alone, so only the name and the archived flag change
  // in the expected record.
  Reply patched =
      send("PATCH", "{\"id\":\"" + b.id + R"(","name":"Renamed","archived":true,"color":null})");
  ASSERT_EQ(patched.status, 200u);
  b.name = "Renamed";
  b.archived = true;
  EXPECT_EQ(patched.body, folder_json(b));
  EXPECT_EQ(slurp(folders_file()), file_form({a, b}));

  // A patch that changes nothing is still a success and answers with the full record.
  Reply unchanged = send("PATCH", "{\"id\":\"" + a.id + R"(","name":null})");
  ASSERT_EQ(unchanged.status, 200u);
  EXPECT_EQ(unchanged.body, folder_json(a));

  Reply all = get("/api/folders");
  EXPECT_EQ(all.status, 200u);
  // The reply uses the compact form, unlike the indented file, though both hold the same records
  // in the same order.
  EXPECT_EQ(all.body, serialize_folders({a, b}, FolderForm::kCompact));

  Reply deleted = send("DELETE", "{\"id\":\"" + a.id + "\"}");
  EXPECT_EQ(deleted.status, 200u);
  EXPECT_EQ(deleted.content_type, "application/json");
  EXPECT_EQ(deleted.body, R"({"ok":true})");
  EXPECT_EQ(slurp(folders_file()), file_form({b}));

  Reply again = send("DELETE", "{\"id\":\"" + b.id + "\"}");
  EXPECT_EQ(again.status, 200u);
  EXPECT_EQ(slurp(folders_file()), "[]");
  EXPECT_EQ(get("/api/folders").body, "[]");
}

TEST_F(FolderRoutes, ErrorsAnswerTheirCodesAndChangeNothing) {
  // The one stored id is "default" in lower case, which gives the differently cased ids in the
  // table something to miss.
  put_file(folders_file(), file_form({Folder{"default", "General", "#fff", 5, false, false}}));
  const std::string before = slurp(folders_file());
  struct Case {
    std::string method;
    std::string body;
    unsigned status;
    std::string reply;
  };
  // Deletion checks the form of the id first: 65 letters give 400, while 64 are well formed and
  // give 404. Patching has no such answer here: "DEFAULT" is simply not found, which also shows
  // that ids are compared with regard to case.
  const std::vector<Case> cases = {
      {"DELETE", R"({"id":"Default"})", 400, R"({"error":"invalid_id"})"},
      {"DELETE", R"({"id":""})", 400, R"({"error":"invalid_id"})"},
      {"DELETE", "{\"id\":\"" + std::string(65, 'a') + "\"}", 400, R"({"error":"invalid_id"})"},
      {"DELETE", "{\"id\":\"" + std::string(64, 'a') + "\"}", 404, R"({"error":"not_found"})"},
      {"PATCH", R"({"id":"nobody","name":"x"})", 404, R"({"error":"not_found"})"},
      {"PATCH", R"({"id":"DEFAULT","name":"x"})", 404, R"({"error":"not_found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    Reply r = send(c.method, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(slurp(folders_file()), before);
  }

  // Bodies of the wrong shape are refused by the server itself, with a plain 4xx.
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
           {"POST", R"({"name":"n"})"},
           {"POST", R"({"name":1,"color":"c"})"},
           {"POST", "not json"},
           {"PATCH", R"({"name":"n"})"},
           {"PATCH", R"({"id":"default","archived":"yes"})"},
           {"DELETE", R"({"id":5})"},
       }) {
    SCOPED_TRACE(method + " " + body);
    Reply r = send(method, body);
    // Only the class of the status is pinned. The missing "error" key is what tells these refusals
    // from the handlers' own JSON answers above.
    EXPECT_GE(r.status, 400u);
    EXPECT_LT(r.status, 500u);
    EXPECT_THAT(r.body, ::testing::Not(HasSubstr("\"error\"")));
    EXPECT_EQ(slurp(folders_file()), before);
  }
  // Covers the refused deletions of both loops: none of them got as far as a room.
  EXPECT_THAT(rooms_.events(), IsEmpty());
}

// Each creation reads the list, adds a record and writes it back. If two of them overlapped, the
// later write would drop the other's record although both clients had been told 200.
TEST_F(FolderRoutes, ParallelCreationsLoseNoCaseFile) {
  constexpr int kClients = 24;
  std::vector<std::thread> clients;
  // Sized up front, so each thread writes to its own slot and the vector never reallocates under
  // them.
  std::vector<Reply> replies(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([this, i, &replies] {
      replies[i] = send("POST", "{\"name\":\"n" + std::to_string(i) + "\",\"color\":\"c\"}");
    });
  }
  // The replies may be read only after every client has finished.
  for (auto& t : clients)
    t.join();
  std::set<std::string> answered;
  for (const auto& r : replies) {
    ASSERT_EQ(r.status, 200u) << r.body;
    answered.insert(parsed(r)["id"].get<std::string>());
  }
  // A set drops duplicates, so 24 entries mean 24 different ids.
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kClients));

  auto stored = parse_folders(slurp(folders_file()));
  ASSERT_TRUE(stored);
  std::set<std::string> ids;
  std::set<std::string> names;
  for (const auto& f : *stored) {
    ids.insert(f.id);
    names.insert(f.name);
  }
  // Equality works both ways: each answered id was stored, and nothing was stored that no client
  // heard of.
  EXPECT_EQ(ids, answered);
  // The names n0 to n23 are all present, so no request was stored twice in place of another.
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kClients));
  EXPECT_EQ(slurp(folders_file()), file_form(*stored)) << "the file is in its written form";
}

TEST_F(FolderRoutes, ACorruptListFailsEveryRouteAndStaysAsItWas) {
  // Valid JSON whose record lacks a colour: one bad record makes the whole list unreadable instead
  // of being skipped.
  const std::string corrupt = R"([{"id":"x","name":"N","createdAt":1}])";
  put_file(folders_file(), corrupt);
  fs::create_directories(office_ / "boards" / "x" / "crdt");
  LogCapture logs;

  Reply listed = get("/api/folders");
  EXPECT_EQ(listed.status, 500u);
  EXPECT_EQ(listed.content_type, "application/json");
  // The failure shows only in the status; the body is still an array, so a client that parses it
  // gets an empty list.
  EXPECT_EQ(listed.body, "[]");
  // The id "x" is well formed and appears in the file, so patch and delete fail on reading the
  // list, not on the id. A creation must fail as well, since writing a new list would wipe out the
  // old content.
  for (const auto& [method, body] : std::vector<std::pair<std::string, std::string>>{
           {"POST", R"({"name":"n","color":"c"})"},
           {"PATCH", R"({"id":"x","name":"n"})"},
           {"DELETE", R"({"id":"x"})"},
       }) {
    SCOPED_TRACE(method);
    Reply r = send(method, body);
    EXPECT_EQ(r.status, 500u);
    EXPECT_EQ(r.body, R"({"error":"failed"})");
  }
  EXPECT_EQ(slurp(folders_file()), corrupt);
  EXPECT_TRUE(fs::exists(office_ / "boards" / "x" / "crdt"));
  EXPECT_THAT(rooms_.events(), IsEmpty());

  auto lines = logs.lines();
  // Counts the lines that contain the text anywhere, so whatever surrounds it does not matter.
  auto count = [&](std::string_view prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(prefix) != std::string::npos; });
  };
  // The listing logs under its own wording, once; the three changing requests share the other one.
  EXPECT_EQ(count("app_lib::http_server error Cannot read folders.json: missing field `color`"), 1);
  EXPECT_EQ(count("app_lib::http_server error HTTP request failed: missing field `color`"), 3);
}

TEST_F(FolderRoutes, DeletingACaseFileClosesItsRoomBeforeItsFilesGo) {
  Reply created = send("POST", R"({"name":"Board","color":"c"})");
  ASSERT_EQ(created.status, 200u);
  // The server chooses the id, so the board's directory can be laid out only after the creation.
  const std::string id = parsed(created)["id"];
  fs::create_directories(office_ / "boards" / id / "crdt");
  put_file(office_ / "boards" / id / "crdt" / "CURRENT", "MANIFEST-000001\n");
  // A board that no record names: the deletion must confine itself to its own directory and not
  // tidy up others.
  fs::create_directories(office_ / "boards" / "other" / "media");

  Reply deleted = send("DELETE", "{\"id\":\"" + id + "\"}");
  EXPECT_EQ(deleted.status, 200u);
  EXPECT_EQ(deleted.body, R"({"ok":true})");
  EXPECT_FALSE(fs::exists(office_ / "boards" / id));
  EXPECT_TRUE(fs::exists(office_ / "boards" / "other" / "media"));
  // One deletion request gives exactly one closing and one reopening, with the directory removed
  // in between.
  EXPECT_THAT(rooms_.events(), ElementsAre("close " + id + " (dir)", "reopen " + id + " (no dir)"));
}

}  // namespace
}  // namespace pavlet
