// Seeding a case file through real sockets and real rooms, with bodies as the web client sends
// them: the refusals in the order of the checks, how media are linked or copied, what the room
// holds and when it goes, two requests for one id, and what a failure or a request cut off
// halfway leaves on disk.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crdt/read_view.h"
#include "room_api_harness.h"
#include "src/api/board_access.h"
#include "src/api/folder.h"
#include "src/api/folder_routes.h"
#include "src/api/seed_request.h"
#include "src/api/seed_routes.h"
#include "src/api/seeds_in_flight.h"
#include "src/base/clock.h"
#include "src/base/json_reader.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;
using testing::board;
using testing::BoardBuilder;
using ::testing::Contains;
using ::testing::ElementsAre;
using testing::files_below;
using testing::Gate;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::put_file;
using testing::Reply;
using testing::slurp;
using V = crdt::DocValue;

constexpr std::string_view kBoundary = "----seed-test-boundary";
constexpr std::string_view kNewId = "n3wcase001";
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// One part of a multipart body: "update" goes as the client's file part, anything else as a
// text part.
struct Part {
  std::string name;
  std::string data;
};

std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const Part& p : parts) {
    body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name +
            "\"";
    if (p.name == "update")
      body += "; filename=\"update\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.data + "\r\n";
  }
  return body + "--" + std::string(kBoundary) + "--\r\n";
}

std::string bytes_of(const crdt::Bytes& b) {
  return std::string(b.begin(), b.end());
}

json::Value meta_json(std::string_view id, std::vector<std::string> media) {
  json::Value m = json::Value::object();
  m["id"] = id;
  m["name"] = "Harbour watch";
  m["color"] = "#aabbcc";
  m["media"] = media;
  return m;
}

Part meta_part(std::string_view id, std::vector<std::string> media = {}) {
  return {"meta", json::compact(meta_json(id, std::move(media)))};
}

// The board the web client sends for a filing: the new case file's card, an image whose URL
// points into the new case file, a text note with its body, a thread between the two.
BoardBuilder seed_board(std::string_view id) {
  BoardBuilder b;
  b.record("folder-" + std::string(id), {{"type", V::string("folder")},
                                         {"x", V::number(120)},
                                         {"y", V::number(360)},
                                         {"folderId", V::string(std::string(id))}});
  b.record("r1", {{"type", V::string("image")},
                  {"x", V::number(560)},
                  {"filePath",
                   V::string("/media/folders/" + std::string(id) + "/images/ph1?original=1")}});
  b.record("r2", {{"type", V::string("text")}, {"x", V::number(600)}});
  b.note("r2", "Seen at the pier");
  b.thread("t1", {{"sourceObjectId", V::string("r1")}, {"targetObjectId", V::string("r2")}});
  return b;
}

Part update_part(std::string_view id = kNewId) {
  return {"update", bytes_of(seed_board(id).state())};
}

std::string error_of(const Reply& r) {
  auto body = json::Value::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("error")) return "<" + r.body + ">";
  return body["error"].get<std::string>();
}

Folder folder(std::string id, std::uint64_t created_at, bool archived = false) {
  return Folder{std::move(id), "Case", "#c8d4c0", created_at, archived, false};
}

// The objects, threads and note body of a document.
struct BoardView {
  V objects;
  V connections;
  std::string note;
  friend bool operator==(const BoardView&, const BoardView&) = default;
};

BoardView view_of(const crdt::Doc& doc) {
  crdt::ReadTransaction txn = crdt::begin_read(doc);
  BoardView v{V::null(), V::null(), {}};
  if (auto* objects = crdt::get_root(txn, "objects")) v.objects = crdt::map_to_json(txn, *objects);
  if (auto* threads = crdt::get_root(txn, "connections")) {
    v.connections = crdt::map_to_json(txn, *threads);
  }
  if (auto* note = crdt::get_root(txn, "note:r2"))
    v.note = crdt::xml_fragment_to_string(txn, *note);
  return v;
}

BoardView view_of(std::string_view update) {
  crdt::Doc doc = crdt::new_doc();
  auto decoded = crdt::decode_update_v1(
      crdt::ByteView(reinterpret_cast<const std::uint8_t*>(update.data()), update.size()));
  EXPECT_TRUE(decoded.ok());
  if (decoded.ok()) {
    crdt::Transaction txn = crdt::begin_transaction(doc);
    EXPECT_TRUE(crdt::apply_update(txn, std::move(decoded).value()).ok());
  }
  return view_of(doc);
}

nlink_t links_of(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_nlink : 0;
}

class SeedFolderTest : public testing::RoomApiServer {
 protected:
  SeedFolderTest()
      : env_([this](std::string_view step, const fs::path& path) { return decide(step, path); }) {}

  void start(bool with_board_server = true) {
    ApiHandlers handlers;
    add_folder_routes(handlers, program_board_access());
    add_seed_routes(handlers, env_);
    start_http(handlers, with_board_server);
  }

  Reply seed(const std::string& body) {
    return testing::send_body(port_, "POST", "/api/folders/seeded", "Host: 127.0.0.1\r\n",
                              "multipart/form-data; boundary=" + std::string(kBoundary), body);
  }
  Reply seed(const std::vector<Part>& parts) { return seed(multipart(parts)); }

  fs::path folders_file() { return office_dir() / "folders.json"; }
  void write_folders(const std::vector<Folder>& folders) {
    put_file(folders_file(), serialize_folders(folders, FolderForm::kFile));
  }
  fs::path board_dir(std::string_view id = kNewId) { return office_dir() / "boards" / id; }
  fs::path media_of(std::string_view id, std::string_view kind) {
    return board_dir(id) / "media" / kind;
  }
  // A stored file of case file `id`, as an upload leaves it.
  fs::path stored_media(std::string_view id, std::string_view kind, std::string_view name,
                        std::string_view content) {
    fs::create_directories(media_of(id, kind));
    put_file(media_of(id, kind) / name, content);
    return media_of(id, kind) / name;
  }
  // The image "ph1" with its board copy and the document "doc1" of case file "src1".
  void store_sources() {
    stored_media("src1", "images", "ph1.jpg", "original bytes");
    stored_media("src1", "images", "ph1.board.jpg", "board copy bytes");
    stored_media("src1", "files", "doc1.pdf", "%PDF-1.7");
  }

  int decide(std::string_view step, const fs::path& path) {
    if (step == "link") {
      if (link_gate_) link_gate_->wait();
      return link_error_.load();
    }
    if (step == fail_step_ && path.string().find(fail_path_) != std::string::npos) return EIO;
    return 0;
  }

  std::atomic<int> link_error_{0};
  std::string fail_step_;  // set before the request
  std::string fail_path_;
  Gate* link_gate_ = nullptr;
  testing::FaultyEnv env_;
};

TEST(SeedMediaUrl, ReadsOnlyCaseFileMediaPaths) {
  struct Case {
    std::string url;
    std::optional<std::string> expected;  // "folder kind media"
  };
  const std::string id64(64, 'a');
  const std::vector<Case> cases = {
      {"/media/folders/abc/images/x1", "abc images x1"},
      {"/media/folders/abc/images/x1?original=1", "abc images x1"},
      {"/media/folders/abc/videos/x1#t=3", "abc videos x1"},
      {"/media/folders/abc/files/x1?next=/a/b#c", "abc files x1"},
      {"/media/folders/" + id64 + "/files/" + id64, id64 + " files " + id64},
      {"/media/folders/abc/images/x1/", std::nullopt},
      {"/media/folders/abc/images/x1/more", std::nullopt},
      {"/media/folders/abc/images", std::nullopt},
      {"/media/folders/abc/images/", std::nullopt},
      {"/media/folders//images/x1", std::nullopt},
      {"/media/index/images/x1", std::nullopt},
      {"/media/folders/abc/photos/x1", std::nullopt},
      {"/media/folders/abc/Images/x1", std::nullopt},
      {"/media/folders/Abc/images/x1", std::nullopt},
      {"/media/folders/abc/images/X1", std::nullopt},
      {"/media/folders/abc/images/x%31", std::nullopt},
      {"/media/folders/" + id64 + "b/images/x1", std::nullopt},
      {"http://host/media/folders/abc/images/x1", std::nullopt},
      {"/Media/folders/abc/images/x1", std::nullopt},
      {"?/media/folders/abc/images/x1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto ref = parse_media_url(c.url);
    std::optional<std::string> got;
    if (ref) {
      got = ref->folder_id.text() + " " + std::string(media_kind_text(ref->kind)) + " " +
            ref->media_id.text();
    }
    EXPECT_EQ(got, c.expected) << c.url;
  }
}

// Every refusal comes before anything is written, and a request with several faults gets the
// answer of the first check it fails.
TEST_F(SeedFolderTest, RefusesInTheOrderOfItsChecks) {
  serve();
  const std::string listed = serialize_folders({folder("oldcase001", 5, true)}, FolderForm::kFile);
  const std::string bad_url = "/media/index/images/x1";
  const std::string meta_head =
      "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n";
  struct Case {
    std::string what;
    std::string body;
    unsigned status;
    std::string code;
    std::string folders = "";  // "folders.json" as it is before; empty: `listed`
  };
  const std::vector<Case> cases = {
      {"no meta", multipart({update_part()}), 400, "invalid_upload"},
      {"meta that is no JSON", multipart({{"meta", "{\"id\":"}, update_part()}), 400,
       "invalid_upload"},
      {"id given twice",
       multipart({{"meta", R"({"id":"n3wcase001","id":"n3wcase002","name":"a","color":"b"})"},
                  update_part()}),
       400, "invalid_upload"},
      {"name missing", multipart({{"meta", R"({"id":"n3wcase001","color":"b"})"}, update_part()}),
       400, "invalid_upload"},
      {"media of numbers",
       multipart(
           {{"meta", R"({"id":"n3wcase001","name":"a","color":"b","media":[1]})"}, update_part()}),
       400, "invalid_upload"},
      {"text after the object",
       multipart({{"meta", R"({"id":"n3wcase001","name":"a","color":"b"} x)"}, update_part()}), 400,
       "invalid_upload"},
      {"body broken off inside meta", meta_head + R"({"id":"n3wcase001")", 400, "invalid_upload"},
      {"upper-case id", multipart({meta_part("N3wcase001", {bad_url})}), 400, "invalid_folder_id"},
      {"id of 9", multipart({meta_part("n3wcase00", {bad_url})}), 400, "invalid_folder_id"},
      {"id of 11", multipart({meta_part("n3wcase0011", {bad_url})}), 400, "invalid_folder_id"},
      {"list unreadable", multipart({meta_part(kNewId, {bad_url})}), 500, "failed", "[{"},
      {"id of an archived case file", multipart({meta_part("oldcase001", {bad_url})}), 409,
       "id_taken"},
      {"media URL before a missing update", multipart({meta_part(kNewId, {bad_url})}), 400,
       "invalid_id"},
      {"no update", multipart({meta_part(kNewId, {"/media/folders/src1/images/ph1"})}), 400,
       "invalid_update"},
      {"update that does not decode", multipart({meta_part(kNewId), {"update", "\xff\xff\xff"}}),
       400, "invalid_update"},
      // The reading ends at the part it cannot read; what came before it still counts.
      {"unreadable part after meta",
       meta_head + json::compact(meta_json(kNewId, {})) + "\r\n--" + std::string(kBoundary) +
           "\r\nContent-Disposition: form-data; name=\"update\"",
       400, "invalid_update"},
  };
  start();
  for (const Case& c : cases) {
    const std::string before = c.folders.empty() ? listed : c.folders;
    put_file(folders_file(), before);
    Reply r = seed(c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(error_of(r), c.code) << c.what;
    EXPECT_EQ(slurp(folders_file()), before) << c.what;
    EXPECT_FALSE(fs::exists(office_dir() / "boards")) << c.what;
    EXPECT_FALSE(is_being_seeded(office_dir(), kNewId)) << c.what;
  }
}

// A request as the client sends it: the update may come first, other parts and unknown meta
// members are ignored. The board's room holds the update and its snapshot is stored; the case
// file is listed in createdAt order; the room goes after the release delay.
TEST_F(SeedFolderTest, SeedsTheRoomAndListsTheCaseFile) {
  timings_.release_delay = std::chrono::milliseconds(200);
  serve();
  write_folders({folder("first00001", 1), folder("later00001", 4'000'000'000'000'000)});
  start();
  json::Value meta = meta_json(kNewId, {});
  meta["comment"] = "an unknown member";
  const std::uint64_t before = now_millis();
  Reply r = seed({update_part(), {"note", "ignored"}, {"meta", json::compact(meta)}});
  const std::uint64_t after = now_millis();
  ASSERT_EQ(r.status, 200u) << r.body;
  json::Value reply = json::Value::parse(r.body);
  const std::uint64_t created = reply["createdAt"].get<std::uint64_t>();
  EXPECT_GE(created, before);
  EXPECT_LE(created, after);
  EXPECT_EQ(r.body, folder_json(Folder{std::string(kNewId), "Harbour watch", "#aabbcc", created,
                                       false, false}));

  Reply listed = get("/api/folders");
  ASSERT_EQ(listed.status, 200u);
  std::vector<std::string> ids;
  for (const auto& f : json::Value::parse(listed.body))
    ids.push_back(f["id"].get<std::string>());
  EXPECT_THAT(ids, ElementsAre("first00001", std::string(kNewId), "later00001"));

  // Released after the delay, with the seeded board as its stored snapshot.
  ASSERT_TRUE(rt::test::eventually([&] { return !registered(board(kNewId)); }));
  const BoardView expected = view_of(bytes_of(seed_board(kNewId).state()));
  ASSERT_EQ(expected.note, "<paragraph>Seen at the pier</paragraph>");
  auto in_db = stored(board(kNewId));
  ASSERT_TRUE(in_db.count(snapshot_key(board(kNewId))));
  EXPECT_EQ(view_of(in_db[snapshot_key(board(kNewId))]), expected);
  EXPECT_THAT(update_keys(in_db), IsEmpty());
  EXPECT_FALSE(is_being_seeded(office_dir(), kNewId));
}

// Each media file the board names is hard-linked from its case file (the board copy beside an
// image too); where the link is refused it is copied, if the volume keeps 2 GiB free beyond it.
// A seed that cannot store a file leaves nothing of the new board.
TEST_F(SeedFolderTest, LinksOrCopiesTheMediaItsBoardNames) {
  struct Case {
    std::string what;
    int link_error;
    std::uint64_t free_bytes;
    std::string fail_step;  // a step of the copy into the new board that fails
    unsigned status;
    std::string code;  // empty: success
    nlink_t links;     // of each stored file after success
  };
  const std::vector<Case> cases = {
      {"linked", 0, 100 * kGiB, "", 200, "", 2},
      {"copied", EXDEV, 100 * kGiB, "", 200, "", 1},
      // The largest file, the board copy, is 16 bytes and is copied after the original.
      {"copied to the last byte", EXDEV, 2 * kGiB + 16, "", 200, "", 1},
      {"no room for a copy", EXDEV, 2 * kGiB + 15, "", 507, "insufficient_storage", 0},
      {"copy fails", EPERM, 100 * kGiB, "write", 500, "failed", 0},
  };
  serve();
  start();
  store_sources();
  const std::vector<std::string> media = {"/media/folders/src1/images/ph1?original=1",
                                          "/media/folders/src1/files/doc1"};
  for (const Case& c : cases) {
    write_folders({folder("src1", 1)});
    link_error_ = c.link_error;
    env_.free_bytes = c.free_bytes;
    fail_step_ = c.fail_step;
    fail_path_ = board_dir().string();
    Reply r = seed({meta_part(kNewId, media), update_part()});
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (!c.code.empty()) {
      EXPECT_EQ(error_of(r), c.code) << c.what;
      EXPECT_FALSE(fs::exists(board_dir())) << c.what;
      EXPECT_FALSE(registered(board(kNewId))) << c.what;
      EXPECT_THAT(files_below(office_dir() / "boards"),
                  ElementsAre("src1/media/files/doc1.pdf", "src1/media/images/ph1.board.jpg",
                              "src1/media/images/ph1.jpg"))
          << c.what;
      continue;
    }
    EXPECT_THAT(files_below(media_of(kNewId, "")),
                ElementsAre("files/doc1.pdf", "images/ph1.board.jpg", "images/ph1.jpg"))
        << c.what;
    for (const char* name : {"images/ph1.jpg", "images/ph1.board.jpg", "files/doc1.pdf"}) {
      EXPECT_EQ(slurp(media_of(kNewId, "") / name), slurp(media_of("src1", "") / name))
          << c.what << " " << name;
      EXPECT_EQ(links_of(media_of(kNewId, "") / name), c.links) << c.what << " " << name;
    }
    // Ready for the next case: the new case file and its board go.
    run([&]() -> asio::awaitable<void> {
      (void)co_await server().close_room(std::string(kNewId));
    });
    fs::remove_all(board_dir());
  }
  fail_step_.clear();
}

// A file that is not stored only warns; the same URL twice, an image without a board copy and a
// destination that exists already change nothing of what is there.
TEST_F(SeedFolderTest, MissingSourcesAndExistingDestinationsAreNoFailure) {
  serve();
  start();
  write_folders({folder("src1", 1)});
  store_sources();
  stored_media("src1", "images", "bare1.png", "an image without a board copy");
  stored_media(kNewId, "images", "ph1.jpg", "kept as it was");
  LogCapture log;
  Reply r =
      seed({meta_part(kNewId,
                      {"/media/folders/src1/images/gone1", "/media/folders/src1/images/ph1",
                       "/media/folders/src1/images/ph1#again", "/media/folders/src1/images/bare1"}),
            update_part()});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_THAT(log.lines(), Contains("app_lib::media warning No stored file for src1/images/gone1"));
  EXPECT_THAT(files_below(media_of(kNewId, "images")),
              ElementsAre("bare1.png", "ph1.board.jpg", "ph1.jpg"));
  EXPECT_EQ(slurp(media_of(kNewId, "images") / "ph1.jpg"), "kept as it was");
  EXPECT_EQ(links_of(media_of(kNewId, "images") / "ph1.board.jpg"), 2u);
  EXPECT_EQ(links_of(media_of(kNewId, "images") / "bare1.png"), 2u);
}

// A failure while the board is filled takes away what this request created: the whole board
// directory when it made it, else only its own files and directories, and the room in any
// case.
TEST_F(SeedFolderTest, RollsBackOnlyWhatItCreated) {
  struct Case {
    std::string what;
    bool served;
    std::optional<std::string> db_fault;  // the room database's step that fails
  };
  const std::vector<Case> cases = {
      {"board server stopped", false, std::nullopt},
      {"room cannot open", true, "open"},
      {"room does not load whole", true, "get"},
  };
  serve();
  start();
  write_folders({folder("src1", 1)});
  store_sources();
  const std::vector<std::string> media = {"/media/folders/src1/images/ph1"};
  for (bool existed : {false, true}) {
    for (const Case& c : cases) {
      const std::string what = c.what + (existed ? " (directory there before)" : "");
      run([&]() -> asio::awaitable<void> {
        auto office = co_await server().served_office.write();
        *office = c.served ? office_ : nullptr;
      });
      faults_->set_fail(
          [&c](std::string_view step, std::string_view) -> std::optional<std::string> {
            if (c.db_fault && step == *c.db_fault) return "disk on fire";
            return std::nullopt;
          });
      if (existed) {
        fs::create_directories(board_dir());
        put_file(board_dir() / "notes.txt", "mine");
      }

      Reply r = seed({meta_part(kNewId, media), update_part()});
      EXPECT_EQ(r.status, 500u) << what;
      EXPECT_EQ(error_of(r), "failed") << what;
      EXPECT_FALSE(registered(board(kNewId))) << what;
      EXPECT_EQ(fs::exists(board_dir()), existed) << what;
      if (existed) {
        EXPECT_THAT(testing::listing(board_dir()), ElementsAre("notes.txt")) << what;
        EXPECT_EQ(slurp(board_dir() / "notes.txt"), "mine") << what;
      }
      EXPECT_EQ(links_of(media_of("src1", "images") / "ph1.jpg"), 1u) << what;
      EXPECT_FALSE(is_being_seeded(office_dir(), kNewId)) << what;
      fs::remove_all(board_dir());
    }
  }
  faults_->set_fail(nullptr);
}

// Two requests for one new id at once: the second finds it in flight, the first lists it; one
// record in the end.
TEST_F(SeedFolderTest, OneOfTwoRequestsForAnIdWins) {
  serve();
  start();
  write_folders({folder("src1", 1)});
  store_sources();
  Gate gate;
  link_gate_ = &gate;
  auto first = std::async(std::launch::async, [&] {
    return seed({meta_part(kNewId, {"/media/folders/src1/images/ph1"}), update_part()});
  });
  ASSERT_TRUE(rt::test::eventually([&] { return gate.reached(); }));
  EXPECT_TRUE(is_being_seeded(office_dir(), kNewId));
  Reply second = seed({meta_part(kNewId), update_part()});
  EXPECT_EQ(second.status, 409u);
  EXPECT_EQ(error_of(second), "id_taken");
  gate.open();
  Reply won = first.get();
  EXPECT_EQ(won.status, 200u) << won.body;
  Reply again = seed({meta_part(kNewId), update_part()});
  EXPECT_EQ(error_of(again), "id_taken");

  auto folders = parse_folders(slurp(folders_file()));
  ASSERT_TRUE(folders.ok());
  EXPECT_EQ(std::count_if(folders->begin(), folders->end(),
                          [](const Folder& f) { return f.id == kNewId; }),
            1);
  EXPECT_TRUE(fs::exists(media_of(kNewId, "images") / "ph1.jpg"));
  link_gate_ = nullptr;
}

// The list is read again when the case file is listed: a record for the id that appeared while
// the board was filled, or a list that cannot be read any more, refuses the listing; the board
// that was seeded stays on disk with its snapshot, and the list is left as it was found.
TEST_F(SeedFolderTest, ListingChecksTheListAgainAndUndoesNothing) {
  struct Case {
    std::string what;
    std::string list_meanwhile;  // "folders.json" written while the media are linked
    unsigned status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"id listed meanwhile",
       serialize_folders({folder("src1", 1), folder(std::string(kNewId), 2)}, FolderForm::kFile),
       409, "id_taken"},
      {"list unreadable meanwhile", "[{", 500, "failed"},
  };
  serve();
  start();
  store_sources();
  for (const Case& c : cases) {
    write_folders({folder("src1", 1)});
    Gate gate;
    link_gate_ = &gate;
    auto request = std::async(std::launch::async, [&] {
      return seed({meta_part(kNewId, {"/media/folders/src1/images/ph1"}), update_part()});
    });
    ASSERT_TRUE(rt::test::eventually([&] { return gate.reached(); }));
    put_file(folders_file(), c.list_meanwhile);
    gate.open();
    Reply r = request.get();
    link_gate_ = nullptr;
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(error_of(r), c.code) << c.what;
    EXPECT_EQ(slurp(folders_file()), c.list_meanwhile) << c.what;
    EXPECT_EQ(links_of(media_of(kNewId, "images") / "ph1.jpg"), 2u) << c.what;
    EXPECT_FALSE(is_being_seeded(office_dir(), kNewId)) << c.what;
    // The seeded board is kept whole: its room is released with the update stored.
    run([&]() -> asio::awaitable<void> {
      (void)co_await server().close_room(std::string(kNewId));
    });
    auto in_db = stored(board(kNewId));
    ASSERT_TRUE(in_db.count(snapshot_key(board(kNewId)))) << c.what;
    EXPECT_EQ(view_of(in_db[snapshot_key(board(kNewId))]),
              view_of(bytes_of(seed_board(kNewId).state())))
        << c.what;
    fs::remove_all(board_dir());
  }
}

// A request cut off while its board is being filled: the board is filled to the end by a task
// of its own, then taken away again; the id stays in flight until it is gone.
TEST_F(SeedFolderTest, RequestCutOffMidwayRollsBack) {
  serve();
  write_folders({folder("src1", 1)});
  store_sources();
  Gate gate;
  link_gate_ = &gate;
  auto folders = std::make_shared<FolderStore>(office_dir());
  ApiState state{HostContext{office_dir() / "web", office_dir(), "abc", nullptr, 0, 0}, folders,
                 server_};
  SeedMeta meta{std::string(kNewId), "Cut", "#000000", {"/media/folders/src1/images/ph1"}};
  auto request = rt_.spawn([&]() -> asio::awaitable<Result<Folder, ApiError>> {
    co_return co_await seed_case_file(state, meta, bytes_of(seed_board(kNewId).state()), env_);
  });
  ASSERT_TRUE(rt::test::eventually([&] { return gate.reached(); }));
  request.abort();
  auto outcome = rt_.block_on([&]() { return request.join(); });
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(!outcome->ok() && outcome->error().is_cancelled());
  EXPECT_TRUE(is_being_seeded(office_dir(), kNewId));
  gate.open();
  ASSERT_TRUE(rt::test::eventually([&] { return !is_being_seeded(office_dir(), kNewId); }));
  EXPECT_FALSE(fs::exists(board_dir()));
  EXPECT_FALSE(registered(board(kNewId)));
  EXPECT_EQ(links_of(media_of("src1", "images") / "ph1.jpg"), 1u);
  auto listed = parse_folders(slurp(folders_file()));
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 1u);
  link_gate_ = nullptr;
}

}  // namespace
}  // namespace pavlet
