/*
 * Exercises the folder list kept in one JSON file: the exact bytes written, the text refused on
 * reading, and what survives failed, parallel and abandoned changes. The fixture turns the store's
 * coroutines into blocking calls on its own runtime, so most tests are a plain sequence of change,
 * compare, list. Failures and pauses come from a FaultyEnv whose callback sees a step name and a
 * path and returns an errno, or 0 to let the step go on. The concurrency tests spawn tasks
 * themselves, because they need several operations in flight on one store.
 */
#include "src/api/folder.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/async/kit.h"
#include "tests/support/runtime_test_util.h"
#include "tests/support/test_support.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using ::testing::ElementsAre;
using testing::FaultyEnv;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::put_file;
using testing::slurp;
using testing::TempDir;

using Kind = FolderFileError::Kind;

// The time comes second here but fourth in Folder, so this helper and a Folder aggregate take
// their values in different orders. The colour is fixed, which is why it recurs in the expected
// bytes below.
Folder make(std::string id, std::uint64_t at, std::string name = "Case", bool archived = false,
            bool is_template = false) {
  return Folder{std::move(id), std::move(name), "#f5d76e", at, archived, is_template};
}

std::vector<std::string> ids_of(const std::vector<Folder>& folders) {
  std::vector<std::string> ids;
  for (const auto& f : folders)
    ids.push_back(f.id);
  return ids;
}

class FolderStoreTest : public ::testing::Test {
 protected:
  // Blocks the test thread until the task has finished on rt_ and hands back its result, so locals
  // captured by reference outlive the task.
  template <typename F>
  auto run(F&& task) {
    return rt::test::finish(rt_, std::forward<F>(task));
  }

  FolderResult<FolderChange> change(FolderStore& store,
                                    std::function<FolderChange(std::vector<Folder>&)> fn) {
    return run([&store, fn]() { return change_folders(store, fn); });
  }
  FolderResult<std::vector<Folder>> list(FolderStore& store) {
    return run([&store]() { return list_folders(store); });
  }

  // The returned function owns a copy of the folder, so the caller's temporary may be gone when it
  // runs. It adds at the end whatever the time is, leaving the order to the store.
  static std::function<FolderChange(std::vector<Folder>&)> append(Folder f) {
    return [f](std::vector<Folder>& list) {
      list.push_back(f);
      return FolderChange::kWrite;
    };
  }

  // Members are destroyed in reverse order: dir_, then the runtime, then the watchdog, which
  // therefore still exists while the runtime shuts down.
  rt::test::Watchdog watchdog_;
  rt::Runtime rt_{rt::RuntimeOptions{.worker_threads = 4}};
  TempDir dir_;
};

// --- The file's bytes --------------------------------------------------------------------------

TEST_F(FolderStoreTest, EveryChangeRewritesTheWholeFileInItsExactForm) {
  FolderStore store(dir_.path());
  const fs::path file = dir_ / "folders.json";

  auto none = list(store);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, IsEmpty());
  EXPECT_FALSE(fs::exists(file)) << "reading must not create the file";

  ASSERT_TRUE(change(store, append(make("default", 1700000000000, "General"))));
  EXPECT_EQ(slurp(file),
            "[\n"
            "  {\n"
            "    \"id\": \"default\",\n"
            "    \"name\": \"General\",\n"
            "    \"color\": \"#f5d76e\",\n"
            "    \"createdAt\": 1700000000000,\n"
            "    \"archived\": false,\n"
            "    \"isTemplate\": false\n"
            "  }\n"
            "]");

  // Appended out of order: the write sorts by createdAt.
  ASSERT_TRUE(change(store, append(make("k3j4h5g6f7", 1600000000000, "Older", true, true))));
  EXPECT_EQ(slurp(file),
            "[\n"
            "  {\n"
            "    \"id\": \"k3j4h5g6f7\",\n"
            "    \"name\": \"Older\",\n"
            "    \"color\": \"#f5d76e\",\n"
            "    \"createdAt\": 1600000000000,\n"
            "    \"archived\": true,\n"
            "    \"isTemplate\": true\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"default\",\n"
            "    \"name\": \"General\",\n"
            "    \"color\": \"#f5d76e\",\n"
            "    \"createdAt\": 1700000000000,\n"
            "    \"archived\": false,\n"
            "    \"isTemplate\": false\n"
            "  }\n"
            "]");

  // A change that keeps the list writes nothing.
  auto before = fs::last_write_time(file);
  auto kept = change(store, [](std::vector<Folder>&) { return FolderChange::kKeep; });
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, FolderChange::kKeep);
  EXPECT_EQ(fs::last_write_time(file), before);

  ASSERT_TRUE(change(store, [](std::vector<Folder>& l) {
    l.clear();
    return FolderChange::kWrite;
  }));
  EXPECT_EQ(slurp(file), "[]");
  // The write goes through a temporary file in this directory, so a single entry shows that the
  // file was renamed and not left behind.
  EXPECT_THAT(testing::listing(dir_.path()), ElementsAre("folders.json"));
}

TEST(FolderForms, EscapeOnlyWhatJsonRequires) {
  Folder f{"a1", "Caf\u00E9 \"Nord\"\\/\n\t\b\f\r\x01\x1f\x7f \U0001F600", "", 0, false, true};
  EXPECT_EQ(folder_json(f),
            "{\"id\":\"a1\",\"name\":\"Caf\u00E9 \\\"Nord\\\"\\\\/\\n\\t\\b\\f\\r\\u0001\\u001f"
            "\x7f \U0001F600\",\"color\":\"\",\"createdAt\":0,\"archived\":false,"
            "\"isTemplate\":true}");
  EXPECT_EQ(serialize_folders({}, FolderForm::kCompact), "[]");
  EXPECT_EQ(serialize_folders({}, FolderForm::kFile), "[]");
  // 18446744073709551615 is 2^64 - 1, the largest time that fits; the parse table below refuses
  // the number one above it.
  EXPECT_EQ(
      serialize_folders({make("a", 1), make("b", 18446744073709551615u)}, FolderForm::kCompact),
      "[{\"id\":\"a\",\"name\":\"Case\",\"color\":\"#f5d76e\",\"createdAt\":1,"
      "\"archived\":false,\"isTemplate\":false},"
      "{\"id\":\"b\",\"name\":\"Case\",\"color\":\"#f5d76e\","
      "\"createdAt\":18446744073709551615,\"archived\":false,\"isTemplate\":false}]");

  // Whatever is written reads back as it was.
  auto back = parse_folders(serialize_folders({f}, FolderForm::kFile));
  ASSERT_TRUE(back);
  EXPECT_THAT(*back, ElementsAre(f));
}

// --- Reading -----------------------------------------------------------------------------------

TEST(FolderParse, AcceptsTheFileFormAndDefaultsTheFlags) {
  auto read = parse_folders(
      " \r\n\t[{\"color\":\"red\",\"createdAt\":5,\"name\":\"N\",\"id\":\"x\",\"extra\":{\"a\":[1]}"
      "},"
      "{\"id\":\"y\",\"name\":\"M\",\"color\":\"blue\",\"createdAt\":2,\"archived\":true,"
      "\"isTemplate\":false}]\n ");
  ASSERT_TRUE(read) << read.error().message();
  // The result is sorted by time, so y (2) comes before x (5) although x stands first in the text.
  // The record x has neither flag, and both read as false.
  EXPECT_THAT(*read, ElementsAre(Folder{"y", "M", "blue", 2, true, false},
                                 Folder{"x", "N", "red", 5, false, false}));
  auto empty = parse_folders("[]");
  ASSERT_TRUE(empty);
  EXPECT_THAT(*empty, IsEmpty());
}

TEST(FolderParse, RefusesAnyRecordThatBreaksTheRules) {
  const std::string ok_rest = "\"name\":\"N\",\"color\":\"c\"";
  struct Case {
    std::string text;
    Kind kind;
    std::string message;  // a part of it
  };
  // Text that stops early, blank text included, is kUnexpectedEof; text that is wrong where it
  // stands is kInvalidData. In "[] x" the stray x is the fourth character, hence column 4. A time
  // must be a plain unsigned integer: 1e3 is refused although it equals 1000, and so is
  // 18446744073709551616, which is 2^64. A flag that is present must be a boolean, so null does
  // not count as missing.
  const std::vector<Case> cases = {
      {"", Kind::kUnexpectedEof, ""},
      {"  \n\t ", Kind::kUnexpectedEof, ""},
      {"[{\"id\":\"x\",", Kind::kUnexpectedEof, ""},
      {"[", Kind::kUnexpectedEof, ""},
      {"[] x", Kind::kInvalidData, "line 1, column 4"},
      {"[][]", Kind::kInvalidData, ""},
      {"{}", Kind::kInvalidData, "expected a list of case files"},
      {"[1]", Kind::kInvalidData, "expected a case file"},
      {"[{\"id\":\"x\"," + ok_rest + ",\"createdAt\":-1}]", Kind::kInvalidData, "`createdAt`"},
      {"[{\"id\":\"x\"," + ok_rest + ",\"createdAt\":1.5}]", Kind::kInvalidData, "`createdAt`"},
      {"[{\"id\":\"x\"," + ok_rest + ",\"createdAt\":1e3}]", Kind::kInvalidData, "`createdAt`"},
      {"[{\"id\":\"x\"," + ok_rest + ",\"createdAt\":\"5\"}]", Kind::kInvalidData, "`createdAt`"},
      {"[{\"id\":\"x\"," + ok_rest + ",\"createdAt\":18446744073709551616}]", Kind::kInvalidData,
       "`createdAt`"},
      {"[{\"id\":\"x\",\"name\":\"N\",\"createdAt\":1}]", Kind::kInvalidData,
       "missing field `color`"},
      {"[{\"id\":\"x\",\"name\":\"N\",\"name\":\"M\",\"color\":\"c\",\"createdAt\":1}]",
       Kind::kInvalidData, "duplicate field `name`"},
      {"[{\"id\":7," + ok_rest + ",\"createdAt\":1}]", Kind::kInvalidData, "`id`"},
      {"[{\"id\":\"x\"," + ok_rest + ",\"createdAt\":1,\"archived\":\"yes\"}]", Kind::kInvalidData,
       "`archived`"},
      {"[{\"id\":\"x\"," + ok_rest + ",\"createdAt\":1,\"isTemplate\":null}]", Kind::kInvalidData,
       "`isTemplate`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_folders(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind) << read.error().message();
    EXPECT_THAT(read.error().message(), HasSubstr(c.message));
    EXPECT_FALSE(read.error().message().empty());
  }
}

TEST_F(FolderStoreTest, UnknownKeysAndMissingFlagsAreNormalisedByTheNextWrite) {
  FolderStore store(dir_.path());
  put_file(store.path(),
           "[{\"id\":\"old\",\"name\":\"Old\",\"color\":\"c\",\"createdAt\":3,\"pinned\":true}]");
  ASSERT_TRUE(change(store, append(make("new", 4))));
  // The change only appended, yet the old record is rewritten too: a write puts out the known
  // fields alone, so `pinned` is gone and both flags appear as false.
  EXPECT_EQ(slurp(store.path()),
            "[\n  {\n    \"id\": \"old\",\n    \"name\": \"Old\",\n    \"color\": \"c\",\n"
            "    \"createdAt\": 3,\n    \"archived\": false,\n    \"isTemplate\": false\n  },\n"
            "  {\n    \"id\": \"new\",\n    \"name\": \"Case\",\n    \"color\": \"#f5d76e\",\n"
            "    \"createdAt\": 4,\n    \"archived\": false,\n    \"isTemplate\": false\n  }\n]");
}

TEST_F(FolderStoreTest, RecordsWithEqualTimesKeepTheirOrderThroughRewrites) {
  FolderStore store(dir_.path());
  // Stored out of order, with three records at the same instant.
  put_file(store.path(),
           serialize_folders({make("t2", 9), make("a", 5), make("t1", 9), make("t3", 9)},
                             FolderForm::kCompact));
  // The callback already gets the sorted list: a (5) first, then the three records at 9 in their
  // stored order. Writing it back three times shows that ties do not drift from one rewrite to the
  // next.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(change(store, [](std::vector<Folder>& l) {
      EXPECT_THAT(ids_of(l), ElementsAre("a", "t2", "t1", "t3"));
      return FolderChange::kWrite;
    }));
  }
  ASSERT_TRUE(change(store, append(make("t0", 9))));
  auto listed = list(store);
  ASSERT_TRUE(listed);
  EXPECT_THAT(ids_of(*listed), ElementsAre("a", "t2", "t1", "t3", "t0"));
}

TEST_F(FolderStoreTest, AFaultyFileFailsEveryReadAndChangeAndIsNeverRewritten) {
  FolderStore store(dir_.path());
  const std::string corrupt = "[{\"id\":\"x\",\"name\":\"N\",\"color\":\"c\",\"createdAt\":-1}]";
  put_file(store.path(), corrupt);

  auto listed = list(store);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, Kind::kInvalidData);
  // The callback must not run on a list that could not be read: writing what it left behind would
  // replace the records in the file.
  bool called = false;
  auto changed = change(store, [&](std::vector<Folder>&) {
    called = true;
    return FolderChange::kWrite;
  });
  ASSERT_FALSE(changed);
  EXPECT_FALSE(called);
  EXPECT_EQ(slurp(store.path()), corrupt);

  // A file that cannot be read fails with the system's error, not as an empty list.
  FaultyEnv unreadable(
      [](std::string_view step, const fs::path&) { return step == "read" ? EACCES : 0; });
  FolderStore locked_out(dir_.path(), unreadable);
  auto denied = list(locked_out);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, Kind::kIo);
  EXPECT_EQ(denied.error().error.code, EACCES);
}

TEST_F(FolderStoreTest, AFailedWriteKeepsTheOldFileAndReleasesTheLock) {
  std::atomic<bool> fail_rename{true};
  // The rename is the step that would replace the old file, so a failure there comes after the new
  // text was written under another name.
  FaultyEnv env([&](std::string_view step, const fs::path&) {
    return step == "rename" && fail_rename ? EIO : 0;
  });
  FolderStore store(dir_.path(), env);
  put_file(store.path(), "[]");

  auto failed = change(store, append(make("a", 1)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, Kind::kIo);
  EXPECT_EQ(failed.error().error.code, EIO);
  EXPECT_EQ(slurp(store.path()), "[]");

  fail_rename = false;
  // This call could not finish if the failed change still held the store's lock.
  ASSERT_TRUE(change(store, append(make("b", 2))));
  auto listed = list(store);
  ASSERT_TRUE(listed);
  // a is absent: the second change started again from the "[]" on disk, not from the list the
  // failed change had built.
  EXPECT_THAT(ids_of(*listed), ElementsAre("b"));
}

// --- Concurrency -------------------------------------------------------------------------------

TEST_F(FolderStoreTest, ParallelChangesLoseNothingAndReadersNeverSeeHalfAChange) {
  FolderStore store(dir_.path());
  constexpr int kWriters = 64;
  std::atomic<int> read_failures{0};
  std::vector<rt::JoinHandle<void>> tasks;
  for (int i = 0; i < kWriters; ++i) {
    // i is captured by value because the loop may move on before the task runs. The times i % 7
    // are 0 to 6, so f0, f7 and f14 share time 0 and ties are common.
    tasks.push_back(rt_.spawn([&store, i]() -> asio::awaitable<void> {
      auto r = co_await change_folders(
          store, append(make("f" + std::to_string(i), static_cast<std::uint64_t>(i % 7))));
      EXPECT_TRUE(r.ok());
    }));
    tasks.push_back(rt_.spawn([&store, &read_failures]() -> asio::awaitable<void> {
      auto r = co_await list_folders(store);
      if (!r) ++read_failures;
    }));
  }
  for (auto& t : tasks)
    ASSERT_TRUE(rt_.block_on(t.join()).ok());
  EXPECT_EQ(read_failures, 0);
  auto listed = list(store);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), static_cast<std::size_t>(kWriters));
  std::vector<std::string> ids = ids_of(*listed);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
  EXPECT_TRUE(std::is_sorted(listed->begin(), listed->end(),
                             [](auto& a, auto& b) { return a.created_at < b.created_at; }));
}

// The write of a change whose task is abandoned still finishes before the next change reads.
TEST_F(FolderStoreTest, AnAbandonedChangeHoldsTheLockUntilItsWriteIsOver) {
  std::mutex mu;
  std::condition_variable cv;
  bool write_entered = false;
  bool release_write = false;
  // Holds the first write at the opening of the temporary file until the test lets go.
  // write_entered stays true, so the second change's write passes straight through.
  FaultyEnv env([&](std::string_view step, const fs::path& path) {
    if (step == "open" && path.filename() == "folders.json.tmp") {
      std::unique_lock lock(mu);
      if (!write_entered) {
        write_entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release_write; });
      }
    }
    return 0;
  });
  FolderStore store(dir_.path(), env);

  auto first = rt_.spawn([&store]() { return change_folders(store, append(make("first", 1))); });
  {
    // The abort must hit a change that is already inside its write, otherwise it could be
    // cancelled before it touched the file.
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return write_entered; });
  }
  first.abort();
  auto second = rt_.spawn([&store]() { return change_folders(store, append(make("second", 2))); });
  // The second change is parked on the lock, not reading.
  ASSERT_TRUE(rt::test::eventually([&] { return store.waiting() == 1; }));
  {
    std::lock_guard lock(mu);
    release_write = true;
  }
  cv.notify_all();
  auto second_result = rt_.block_on(second.join());
  ASSERT_TRUE(second_result.ok());
  ASSERT_TRUE(second_result->ok());
  auto first_result = rt_.block_on(first.join());
  ASSERT_TRUE(first_result.ok());
  EXPECT_FALSE(first_result->ok()) << "the first change was abandoned, not answered";

  auto listed = list(store);
  ASSERT_TRUE(listed);
  // The first record is in the file although its caller got no answer, so an aborted change cannot
  // be taken as undone.
  EXPECT_THAT(ids_of(*listed), ElementsAre("first", "second"));
  // The second read came after the first write's rename.
  auto calls = env.calls();
  auto rename_first = std::find(calls.begin(), calls.end(), "rename " + store.path().string());
  // Searches on from just past the first read, which belongs to the first change, so this finds
  // the read of the second one. The list() above reads later still.
  auto second_read =
      std::find(std::next(std::find(calls.begin(), calls.end(), "read " + store.path().string())),
                calls.end(), "read " + store.path().string());
  ASSERT_NE(rename_first, calls.end());
  ASSERT_NE(second_read, calls.end());
  // The order of the log is the proof: read, rename, read. With the second read ahead of the
  // rename, the second change would have missed "first".
  EXPECT_LT(rename_first - calls.begin(), second_read - calls.begin());
}

}  // namespace
}  // namespace pavlet
