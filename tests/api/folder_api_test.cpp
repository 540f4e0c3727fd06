/*
 * Exercises the folder operations directly against a store in a temporary directory, with no HTTP
 * in between. The tests seed, corrupt or block the list file, run an operation on the fixture's
 * runtime, then compare the returned record with the bytes on disk and the recorded room events.
 * Deletion gets the closest look because its order carries the guarantees: id check, list rewrite,
 * room closed, directory removed, room reopened. Faults injected before and after the list rewrite
 * show which effects remain when a step fails.
 */
#include "src/api/folder_api.h"

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/api/folder_catalog.h"
#include "src/async/kit.h"
#include "src/base/clock.h"
#include "src/base/ids.h"
#include "tests/support/board_rooms_stub.h"
#include "tests/support/runtime_test_util.h"
#include "tests/support/test_support.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using testing::FaultyEnv;
using ::testing::IsEmpty;
using testing::put_file;
using testing::RecordingRooms;
using testing::slurp;
using testing::TempDir;

using ErrKind = FolderApiError::Kind;

class FolderApiTest : public ::testing::Test {
 protected:
  // Takes a callable that makes the awaitable, not the awaitable itself, and hands the outcome
  // back synchronously, so tests read as plain sequences.
  template <typename F>
  auto run(F&& task) {
    return rt::test::finish(rt_, std::forward<F>(task));
  }
  Result<Folder, FolderApiError> create(FolderStore& store, std::string name) {
    return run([&store, name]() {
      return create_folder_record(store, CreateFolderRequest{name, "#abcdef"});
    });
  }
  Result<Folder, FolderApiError> patch(FolderStore& store, PatchFolderRequest request) {
    return run([&store, request]() { return patch_folder_record(store, request); });
  }
  // The directory that holds the store's list is also passed as the office directory, so boards
  // are removed from "boards" beneath it.
  Status<FolderApiError> remove(FolderStore& store, BoardRooms& rooms, std::string id) {
    return run([&, id]() {
      return delete_folder_record(store, rooms, dir_.path(), DeleteFolderRequest{id});
    });
  }
  // A failed read gives an empty vector but also marks the test as failed, so a check for
  // emptiness cannot pass merely because the list was unreadable.
  std::vector<Folder> listed(FolderStore& store) {
    auto r = run([&store]() { return list_folders(store); });
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::vector<Folder>{};
  }

  // Members are destroyed in reverse order, so the watchdog is still there while the runtime shuts
  // down.
  rt::test::Watchdog watchdog_;
  rt::Runtime rt_{rt::RuntimeOptions{.worker_threads = 4}};
  TempDir dir_;
};

TEST(FolderRequests, TakeTheirKeysWithTheirTypesAndIgnoreOthers) {
  // An empty name is a value like any other, and the unknown key "extra" does not spoil the
  // request.
  auto create =
      parse_create_folder_request(json::Value::parse(R"({"name":"","color":"#fff","extra":[1]})"));
  ASSERT_TRUE(create);
  EXPECT_EQ(create->name, "");
  EXPECT_EQ(create->color, "#fff");

  // Null and absent both come out as nullopt, meaning "leave alone", while an explicit false stays
  // a value. Mixing them up would make it impossible to unarchive a folder or would unarchive it
  // by accident.
  auto patch = parse_patch_folder_request(
      json::Value::parse(R"({"id":"x","name":null,"color":"red","archived":false})"));
  ASSERT_TRUE(patch);
  EXPECT_EQ(patch->id, "x");
  EXPECT_EQ(patch->name, std::nullopt);
  EXPECT_EQ(patch->color, "red");
  EXPECT_EQ(patch->archived, false);
  EXPECT_EQ(patch->is_template, std::nullopt);

  // In turn: a missing key, a key of the wrong type, and a body that is not an object.
  for (const char* bad : {R"({"name":"n"})", R"({"name":1,"color":"c"})", R"([])"}) {
    EXPECT_FALSE(parse_create_folder_request(json::Value::parse(bad))) << bad;
  }
  // Only the id is required, and null does not count as one. An optional field of the wrong type
  // refuses the whole request instead of passing as absent; the number 1 is not taken for true.
  for (const char* bad : {R"({"name":"n"})", R"({"id":null})", R"({"id":"x","archived":"yes"})",
                          R"({"id":"x","name":5})", R"({"id":"x","isTemplate":1})"}) {
    EXPECT_FALSE(parse_patch_folder_request(json::Value::parse(bad))) << bad;
  }
  EXPECT_FALSE(parse_delete_folder_request(json::Value::parse(R"({"id":7})")));
}

TEST_F(FolderApiTest, CreateMakesANewRecordEachTimeAsGiven) {
  FolderStore store(dir_.path());
  // Read before the calls, so it is a lower bound for the creation time whatever the clock shows.
  const auto before = now_millis();
  auto a = create(store, "");
  auto b = create(store, "");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_TRUE(is_segment_id(a->id));
  EXPECT_EQ(a->id.size(), 10u);
  // The two requests are identical, so a repeated creation is neither merged nor refused.
  EXPECT_NE(a->id, b->id);
  EXPECT_GE(a->created_at, before);
  EXPECT_FALSE(a->archived);
  EXPECT_FALSE(a->is_template);
  // The first record must come first even if both calls fall in the same millisecond.
  EXPECT_THAT(listed(store), ElementsAre(*a, *b));
}

TEST_F(FolderApiTest, PatchChangesOnlyTheGivenFieldsOfTheFirstMatch) {
  FolderStore store(dir_.path());
  // The file order is 20, 10, 15 by creation time, and two records share an id. The patch must hit
  // the one created at 10, although it stands second in the file, so "first" means first in the
  // sorted list.
  put_file(store.path(), serialize_folders({Folder{"twin", "Later", "c2", 20, false, false},
                                            Folder{"twin", "Earlier", "c1", 10, false, false},
                                            Folder{"other", "O", "c3", 15, true, true}},
                                           FolderForm::kCompact));
  // With no field given, the call still finds its record, returns it and writes the list.
  auto same = patch(
      store, PatchFolderRequest{"twin", std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (Folder{"twin", "Earlier", "c1", 10, false, false}));
  // Rewritten in the file form even though nothing changed.
  EXPECT_EQ(slurp(store.path()), serialize_folders(listed(store), FolderForm::kFile));

  // The colour is left out and stays "c1", while the later twin keeps all its old values. The list
  // now reads 10, 15, 20.
  auto changed = patch(store, PatchFolderRequest{"twin", "Renamed", std::nullopt, true, true});
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, (Folder{"twin", "Renamed", "c1", 10, true, true}));
  EXPECT_THAT(listed(store), ElementsAre(Folder{"twin", "Renamed", "c1", 10, true, true},
                                         Folder{"other", "O", "c3", 15, true, true},
                                         Folder{"twin", "Later", "c2", 20, false, false}));

  // Taken after the successful patches, so the comparison below shows that an unknown id causes no
  // rewrite.
  const std::string file = slurp(store.path());
  auto missing =
      patch(store, PatchFolderRequest{"nobody", "x", std::nullopt, std::nullopt, std::nullopt});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrKind::kNotFound);
  EXPECT_EQ(slurp(store.path()), file);
}

TEST_F(FolderApiTest, DeleteChecksTheIdBeforeAnythingElse) {
  FolderStore store(dir_.path());
  RecordingRooms rooms(dir_.path());
  // An unreadable list serves as a probe: had an operation read it first, the error would be
  // kFailed and not kInvalidId.
  const std::string corrupt = "not json";
  put_file(store.path(), corrupt);
  // Covers the empty id, "Default" although it is all plain letters, one character over the length
  // limit, a hyphen, a path that climbs out of the directory, and non-ASCII bytes. The id becomes
  // part of a directory name, so these must be stopped early.
  for (std::string id : {std::string(""), std::string("Default"), std::string(65, 'a'),
                         std::string("a-b"), std::string("../x"), std::string("caf\xC3\xA9")}) {
    SCOPED_TRACE(id);
    auto r = remove(store, rooms, id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrKind::kInvalidId);
  }
  // A well-formed id reaches the (corrupt) file.
  auto r = remove(store, rooms, std::string(64, 'z'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrKind::kFailed);
  EXPECT_EQ(slurp(store.path()), corrupt);
  EXPECT_THAT(rooms.events(), IsEmpty());
}

TEST_F(FolderApiTest, DeleteClosesTheRoomBeforeTheBoardsFilesGoAndKeepsItClosedMeanwhile) {
  FolderStore store(dir_.path());
  RecordingRooms rooms(dir_.path());
  // Both records named "dup" must go in a single deletion; leaving one would list a folder whose
  // board files are gone.
  put_file(store.path(), serialize_folders({Folder{"dup", "A", "c", 1, false, false},
                                            Folder{"keep", "K", "c", 2, false, false},
                                            Folder{"dup", "B", "c", 3, false, false}},
                                           FolderForm::kFile));
  fs::create_directories(dir_ / "boards" / "dup" / "crdt");
  fs::create_directories(dir_ / "boards" / "dup" / "media" / "images");
  put_file(dir_ / "boards" / "dup" / "media" / "images" / "m1.png", "png");
  fs::create_directories(dir_ / "boards" / "keep" / "crdt");

  ASSERT_TRUE(remove(store, rooms, "dup"));
  EXPECT_THAT(listed(store), ElementsAre(Folder{"keep", "K", "c", 2, false, false}));
  EXPECT_FALSE(fs::exists(dir_ / "boards" / "dup"));
  EXPECT_TRUE(fs::exists(dir_ / "boards" / "keep" / "crdt"));
  // The notes in brackets show the directory still present at closing and gone at reopening, so no
  // room can be opened on files that are about to vanish.
  EXPECT_THAT(rooms.events(), ElementsAre("close dup (dir)", "reopen dup (no dir)"));

  // Gone already: nothing else happens.
  auto again = remove(store, rooms, "dup");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrKind::kNotFound);
  // No directory to remove is not a failure.
  ASSERT_TRUE(remove(store, rooms, "keep"));
  fs::remove_all(dir_ / "boards" / "keep");
  EXPECT_THAT(listed(store), IsEmpty());
  // Removing the last record leaves a file with an empty array, not an absent file.
  EXPECT_EQ(slurp(store.path()), "[]");
}

// The list no longer holds the case file, so the deletion stands when its directory cannot be
// removed; what is left over is named in the log.
TEST_F(FolderApiTest, DeleteLogsADirectoryItCouldNotRemove) {
  // Only the directory removal fails; the other steps get 0, so the list is rewritten before the
  // fault strikes.
  FaultyEnv env(
      [](std::string_view step, const fs::path&) { return step == "remove-all" ? EACCES : 0; });
  FolderStore store(dir_.path(), env);
  RecordingRooms rooms(dir_.path());
  put_file(store.path(),
           serialize_folders({Folder{"k1", "A", "c", 1, false, false}}, FolderForm::kFile));
  fs::create_directories(dir_ / "boards" / "k1" / "crdt");
  testing::LogCapture log;
  ASSERT_TRUE(remove(store, rooms, "k1"));
  EXPECT_THAT(listed(store), IsEmpty());
  EXPECT_TRUE(fs::exists(dir_ / "boards" / "k1"));
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The match stops before the system's reason, so its wording is not pinned.
  EXPECT_THAT(lines[0],
              ::testing::StartsWith("app_lib::http_server error Case file k1 deleted, "
                                    "but its directory " +
                                    (dir_ / "boards" / "k1").string() + " could not be removed: "));
}

// The board server lets peers open only the boards of listed case files: the catalog answers
// from "folders.json" as it stands, and a list it cannot read lists nothing.
TEST_F(FolderApiTest, TheCatalogListsTheCaseFilesOfTheFile) {
  auto store = std::make_shared<FolderStore>(dir_.path());
  FolderCatalog catalog(store);
  // Each call asks the catalog afresh, so the same id can be checked before and after the file
  // changes.
  auto lists = [&](const std::string& id) { return run([&]() { return catalog.lists(id); }); };
  EXPECT_FALSE(lists("k1")) << "no file: no case file";
  // Written past the store, right after a lookup that found no file. An answer remembered from
  // that lookup would fail the next check.
  put_file(store->path(), serialize_folders({Folder{"k1", "A", "c", 1, false, false},
                                             Folder{"k2", "B", "c", 2, true, false}},
                                            FolderForm::kFile));
  EXPECT_TRUE(lists("k1"));
  EXPECT_TRUE(lists("k2")) << "archived case files keep their boards";
  EXPECT_FALSE(lists("k3"));
  RecordingRooms rooms(dir_.path());
  ASSERT_TRUE(remove(*store, rooms, "k1"));
  EXPECT_FALSE(lists("k1"));

  put_file(store->path(), "not json");
  testing::LogCapture log;
  // "k2" was still listed before the file was corrupted, so only the unreadable list can turn the
  // answer to false. The failure is logged once and not passed to the caller.
  EXPECT_FALSE(lists("k2"));
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              ::testing::StartsWith("app_lib::http_server error Cannot read folders.json: "));
}

// Closing a room may wait for its peers; the list's lock is not held meanwhile.
TEST_F(FolderApiTest, OtherChangesProceedWhileADeleteClosesItsRoom) {
  // Holds the deletion inside the room closing until the test cancels the token, which makes the
  // overlap certain instead of a matter of timing.
  class SlowRooms : public BoardRooms {
   public:
    boost::asio::awaitable<BoardClosure> close_room(std::string) override {
      closing = true;
      co_await release.cancelled();
      co_return BoardClosure();
    }
    // Set on a runtime thread and polled by the test thread, hence atomic.
    std::atomic<bool> closing{false};
    rt::CancellationToken release;
  } rooms;
  FolderStore store(dir_.path());
  put_file(store.path(),
           serialize_folders({Folder{"slow", "S", "c", 1, false, false}}, FolderForm::kFile));
  // The task refers to locals of this test, so it has to be joined before they go out of scope.
  auto deleting = rt_.spawn([&]() {
    return delete_folder_record(store, rooms, dir_.path(), DeleteFolderRequest{"slow"});
  });
  // Without this wait the creation could run before the deletion had started, and the test would
  // prove nothing.
  ASSERT_TRUE(rt::test::eventually([&] { return rooms.closing.load(); }));
  auto created = create(store, "meanwhile");
  ASSERT_TRUE(created);
  // "slow" is already missing while its deletion is still pending: the list is rewritten before
  // the room is closed.
  EXPECT_THAT(listed(store), ElementsAre(*created));
  // The join below would wait forever without this.
  rooms.release.cancel();
  auto deleted = rt_.block_on(deleting.join());
  // The outer two layers concern running and joining the task; the innermost is the deletion's own
  // status.
  ASSERT_TRUE(deleted.ok());
  ASSERT_TRUE(deleted->ok());
  EXPECT_TRUE(deleted->value().ok());
}

TEST_F(FolderApiTest, ADeleteThatCannotWriteTheListTouchesNeitherRoomNorFiles) {
  // The list write fails at its sync step, which comes before any room or directory is touched.
  FaultyEnv env([](std::string_view step, const fs::path&) { return step == "fsync" ? EIO : 0; });
  FolderStore store(dir_.path(), env);
  RecordingRooms rooms(dir_.path());
  const std::string file =
      serialize_folders({Folder{"gone", "G", "c", 1, false, false}}, FolderForm::kFile);
  put_file(store.path(), file);
  fs::create_directories(dir_ / "boards" / "gone" / "crdt");

  auto r = remove(store, rooms, "gone");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrKind::kFailed);
  // The system error survives in the cause, beneath the general kind.
  EXPECT_EQ(r.error().cause.code, EIO);
  // The old bytes are intact, so the folder stays listed and its board must stay too.
  EXPECT_EQ(slurp(store.path()), file);
  EXPECT_TRUE(fs::exists(dir_ / "boards" / "gone" / "crdt"));
  EXPECT_THAT(rooms.events(), IsEmpty());
}

}  // namespace
}  // namespace pavlet
