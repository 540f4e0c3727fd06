/*
 * Exercises an office directory from its two files upwards: the manifest in office.json, the lock
 * with its holder's record in office.lock, and open_office_dir, which joins them in an
 * OfficeHandle. Opening without a name needs an existing manifest; opening with a name adopts the
 * directory and writes a manifest if there is none. Either way the handle holds the lock until it
 * is destroyed. Failures come back as typed errors, and both their kind and their message text are
 * compared. Several cases use threads, a raw descriptor or a forked child to act as the other
 * side.
 */
#include "src/office/office.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/base/clock.h"
#include "src/base/ids.h"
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
using testing::slurp;
using testing::TempDir;

std::string node_name() {
  utsname u{};
  uname(&u);
  return u.nodename;
}

// The name has quotes and a non-ASCII letter, so that writing has something to escape and
// something to keep. shade and cabinet stay unset.
OfficeManifest sample_manifest() {
  OfficeManifest m;
  m.office = 1;
  m.id = "k3v9x0q2ab";
  m.name = "Harbour \"Watch\" \u00E9";
  m.created_at = 1'733'000'000'123;
  m.created_by = "1.6.5";
  return m;
}

// --- office.json -------------------------------------------------------------------------------

TEST(Manifest, IsWrittenIndentedWithItsKeysInOrder) {
  TempDir dir;
  OfficeManifest m = sample_manifest();
  ASSERT_TRUE(write_manifest(dir.path(), m));
  // An unset shade or cabinet leaves no key at all, not even a null.
  EXPECT_EQ(slurp(dir / "office.json"),
            "{\n"
            "  \"office\": 1,\n"
            "  \"id\": \"k3v9x0q2ab\",\n"
            "  \"name\": \"Harbour \\\"Watch\\\" \u00E9\",\n"
            "  \"createdAt\": 1733000000123,\n"
            "  \"createdBy\": \"1.6.5\"\n"
            "}");

  m.shade = "dusk";
  m.cabinet = "oak";
  ASSERT_TRUE(write_manifest(dir.path(), m));
  EXPECT_EQ(slurp(dir / "office.json"),
            "{\n"
            "  \"office\": 1,\n"
            "  \"id\": \"k3v9x0q2ab\",\n"
            "  \"name\": \"Harbour \\\"Watch\\\" \u00E9\",\n"
            "  \"createdAt\": 1733000000123,\n"
            "  \"createdBy\": \"1.6.5\",\n"
            "  \"shade\": \"dusk\",\n"
            "  \"cabinet\": \"oak\"\n"
            "}");
  auto back = read_manifest(dir.path());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
  EXPECT_THAT(listing(dir.path()), ElementsAre("office.json"));
}

TEST(Manifest, ReadingIsStrictWhereItMatters) {
  // The required keys other than `office`, so that a case can vary one key and leave the rest
  // valid.
  const std::string base = R"("id": "abc", "name": "N", "createdAt": 5, "createdBy": "1.6.5")";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // Unknown keys are skipped, but a repeated known key is an error, also for an optional one. null
  // counts as an unset shade or cabinet. The office number has to be a plain integer in range:
  // 4294967296 is one more than 32 bits can hold, and 1.0 is refused although it is whole.
  const Case cases[] = {
      {"{\"office\": 1, " + base + "}", ""},
      {"{\"office\": 1, " + base + ", \"extra\": [1, {\"x\": 2}]}\n\t ", ""},
      {"{\"office\": 1, " + base + ", \"shade\": null, \"cabinet\": null}", ""},
      {"{" + base + "}", "missing field `office`"},
      {R"({"office": 1, "id": "abc", "name": "N", "createdAt": 5})", "missing field `createdBy`"},
      {R"({"office": 1, "name": "N", "createdAt": 5, "createdBy": "x"})", "missing field `id`"},
      {"{\"office\": 1, \"office\": 1, " + base + "}", "duplicate field `office`"},
      {"{\"office\": 1, " + base + ", \"shade\": \"a\", \"shade\": \"b\"}",
       "duplicate field `shade`"},
      {"{\"office\": -1, " + base + "}",
       "invalid value for `office`: -1, expected an unsigned 32-bit integer"},
      {"{\"office\": 4294967296, " + base + "}",
       "invalid value for `office`: 4294967296, expected an unsigned 32-bit integer"},
      {"{\"office\": 1.0, " + base + "}",
       "invalid type for `office`: a floating-point number, expected an unsigned 32-bit integer"},
      {"{\"office\": \"1\", " + base + "}",
       "invalid type for `office`: a string, expected an unsigned 32-bit integer"},
      {"{\"office\": 1, " + base + ", \"shade\": 3}",
       "invalid type for `shade`: an integer, expected a string or null"},
      {"[1]", "invalid type: an array, expected the office manifest object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_manifest(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(m) << m.error();
      EXPECT_EQ(m->office, 1u);
      EXPECT_EQ(m->id, "abc");
      EXPECT_EQ(m->created_at, 5u);
      EXPECT_FALSE(m->shade);
      EXPECT_FALSE(m->cabinet);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), c.error);
    }
  }
  // Trailing text and syntax errors come from the JSON reader with their position.
  auto trailing = parse_manifest("{\"office\": 1, " + base + "} x");
  ASSERT_FALSE(trailing);
  EXPECT_THAT(trailing.error(), HasSubstr("expected end of input"));
  EXPECT_THAT(trailing.error(), HasSubstr("line 1"));
}

TEST(Manifest, ReadFailuresNameTheDirectory) {
  TempDir dir;
  auto missing = read_manifest(dir.path());
  ASSERT_FALSE(missing);
  // as yields something that tests false unless the error is of the kind asked for. A missing file
  // is its own kind, apart from a file that cannot be read.
  ASSERT_TRUE(missing.error().as<OfficeError::NoManifest>());
  EXPECT_EQ(missing.error().message(), dir.path().string() + " holds no office.json.");

  // name, createdAt and createdBy are missing here; only the first of them is reported.
  put_file(dir / "office.json", R"({"office": 1, "id": "abc"})");
  auto broken = read_manifest(dir.path());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "Cannot read " + dir.path().string() + "/office.json: missing field `name`");

  // The file exists by now, so a refused read must come out as unreadable and not as a missing
  // manifest.
  FaultyEnv denied(
      [](std::string_view step, const fs::path&) { return step == "read" ? EACCES : 0; });
  auto unreadable = read_manifest(dir.path(), denied);
  ASSERT_FALSE(unreadable);
  ASSERT_TRUE(unreadable.error().as<OfficeError::ManifestUnreadable>());
  EXPECT_EQ(unreadable.error().message(),
            "Cannot read " + dir.path().string() + "/office.json: Permission denied");
}

// The id goes into room names, paths and the mDNS announcement.
TEST(Manifest, OnlyIdsOfDigitsAndLowercaseLettersAreAccepted) {
  // The length limit is tried on both sides: 1 and 64 characters are accepted, 0 and 65 refused.
  // In the last entry the doubled backslash leaves an escape for the JSON reader, which turns it
  // into a zero byte inside the id; a check that stopped there would see just `a` and accept it.
  const std::pair<std::string, bool> ids[] = {
      {"k3v9x0q2ab", true},
      {"a", true},
      {std::string(64, '7'), true},
      {"", false},
      {std::string(65, '7'), false},
      {"../../etc", false},
      {"a/b", false},
      {"Office1", false},
      {"a b", false},
      {"a\\u0000b", false},
  };
  for (const auto& [id, ok] : ids) {
    SCOPED_TRACE(id);
    TempDir dir;
    put_file(dir / "office.json", R"({"office": 1, "id": ")" + id +
                                      R"(", "name": "N", "createdAt": 1, "createdBy": "1.6.5"})");
    auto m = read_manifest(dir.path());
    EXPECT_EQ(m.ok(), ok);
    // The second condition keeps error() from being called on a result that holds a value, should
    // the expectation above have failed.
    if (!ok && !m) {
      EXPECT_EQ(m.error().message(), "Cannot read " + dir.path().string() +
                                         "/office.json: the office id is not 1 to 64 characters "
                                         "of [0-9a-z].");
    }
  }
}

TEST(Manifest, ANullShadeIsWrittenBackWithoutTheKey) {
  TempDir dir;
  put_file(dir / "office.json",
           R"({"office": 1, "id": "abc", "name": "N", "createdAt": 1, "createdBy": "1.6.4",)"
           R"( "shade": null, "cabinet": "oak", "unknown": true})");
  auto updated = update_manifest(dir.path(), [](OfficeManifest& m) { m.name = "Renamed"; });
  ASSERT_TRUE(updated);
  // The file is written from the manifest's fields, so the unknown key and the null shade are
  // gone. createdBy stays 1.6.4: an update does not put in the running version.
  EXPECT_EQ(slurp(dir / "office.json"),
            "{\n  \"office\": 1,\n  \"id\": \"abc\",\n  \"name\": \"Renamed\",\n"
            "  \"createdAt\": 1,\n  \"createdBy\": \"1.6.4\",\n  \"cabinet\": \"oak\"\n}");
}

TEST(Manifest, UpdatesOfOneOfficeFromManyThreadsAreAllKept) {
  TempDir dir;
  OfficeManifest m = sample_manifest();
  // Starting from an empty name, its length counts the updates that were kept: 6 threads times 15
  // make 90.
  m.name = "";
  ASSERT_TRUE(write_manifest(dir.path(), m));
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&dir] {
      for (int i = 0; i < 15; ++i) {
        // Reading, changing and writing have to be one step; otherwise two threads could start
        // from the same name and one `x` would be lost.
        auto done = update_manifest(dir.path(), [](OfficeManifest& m) { m.name += "x"; });
        EXPECT_TRUE(done);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  auto back = read_manifest(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, std::string(90, 'x'));
}

TEST(Manifest, UpdateReportsReadAndWriteFailuresApart) {
  TempDir dir;
  // The error is a variant: OfficeError when the manifest could not be read, IoError when it could
  // not be written.
  auto unread = update_manifest(dir.path(), [](OfficeManifest&) {});
  ASSERT_FALSE(unread);
  ASSERT_TRUE(std::holds_alternative<OfficeError>(unread.error()));

  ASSERT_TRUE(write_manifest(dir.path(), sample_manifest()));
  const std::string before = slurp(dir / "office.json");
  // The read succeeds and the write fails, so the change is already made in memory and must not
  // reach office.json, not even in part.
  FaultyEnv full(
      [](std::string_view step, const fs::path&) { return step == "write" ? ENOSPC : 0; });
  auto unwritten = update_manifest(
      dir.path(), [](OfficeManifest& m) { m.name = "New"; }, full);
  ASSERT_FALSE(unwritten);
  ASSERT_TRUE(std::holds_alternative<IoError>(unwritten.error()));
  EXPECT_EQ(std::get<IoError>(unwritten.error()).message, "No space left on device");
  EXPECT_EQ(slurp(dir / "office.json"), before);
}

TEST(Manifest, NewManifestsAreMadeByThisVersion) {
  std::uint64_t before = now_millis();
  // The control character is dropped and the outer blanks go; the blank inside the name stays.
  OfficeManifest m = new_manifest("  Field\u0007 Office  ");
  EXPECT_EQ(m.office, 1u);
  EXPECT_EQ(m.id.size(), 10u);
  EXPECT_TRUE(is_segment_id(m.id));
  EXPECT_EQ(m.name, "Field Office");
  EXPECT_GE(m.created_at, before);
  EXPECT_LE(m.created_at, now_millis());
  EXPECT_EQ(m.created_by, "1.6.5");
  EXPECT_FALSE(m.shade);
  EXPECT_FALSE(m.cabinet);
  EXPECT_NE(new_manifest("x").id, m.id);
}

TEST(CleanOfficeName, TrimsDropsControlsAndCaps) {
  const std::string hundred(100, 'q');
  // This letter takes two bytes in UTF-8. The 90 letters are cut to 80, which is 160 bytes, so the
  // limit counts characters and does not split one.
  std::string ninety_umlauts;
  for (int i = 0; i < 90; ++i)
    ninety_umlauts += "\u00FC";
  std::string eighty_umlauts;
  for (int i = 0; i < 80; ++i)
    eighty_umlauts += "\u00FC";

  // Controls are removed without a blank in their place, so a tab between two words joins them, as
  // in `Tabinside`. Trimming covers Unicode blanks such as U+3000 and U+00A0 too. A name with
  // nothing left becomes `Office`.
  const std::pair<std::string, std::string> cases[] = {
      {"  Harbour Watch  ", "Harbour Watch"},
      {" a\u0007b ", "ab"},
      {"\u3000Tab\tinside\u00A0", "Tabinside"},
      {"one\u0085two\u009Fthree\x7f", "onetwothree"},
      {" \t\r\n ", "Office"},
      {"\x01\x02\u0090", "Office"},
      {"", "Office"},
      {hundred, std::string(80, 'q')},
      {ninety_umlauts, eighty_umlauts},
      // The cut comes before the last trim: a blank at place 80 goes too.
      {std::string(79, 'w') + " tail", std::string(79, 'w')},
      {"a/b:c", "a/b:c"},
  };
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(clean_office_name(name), expected) << name;
}

// --- office.lock -------------------------------------------------------------------------------

TEST(LockHolder, IsCompactJsonAndReadsLeniently) {
  LockHolder h{4242, "field-laptop", "1.6.5", 1'733'000'000'000};
  EXPECT_EQ(lock_holder_json(h),
            R"({"pid":4242,"host":"field-laptop","version":"1.6.5","openedAt":1733000000000})");

  // A record may differ in key order, spacing and extra keys and still be read. A missing known
  // key is an error, as the partial record shows.
  auto back = parse_lock_holder(
      " \n{\"openedAt\": 1733000000000, \"more\": 1, \"version\": \"1.6.5\", \"host\": "
      "\"field-laptop\", \"pid\": 4242}\n ");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, h);
  auto partial = parse_lock_holder(R"({"pid":1,"host":"h","version":"1.6.5"})");
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error(), "missing field `openedAt`");
}

TEST(OfficeLock, RecordsThisProgramAsTheHolder) {
  TempDir dir;
  // The old record is longer than the new one. Unless the file is cut to length, the old tail
  // would stay behind the new text and the check for the closing brace would fail.
  put_file(dir / "office.lock", std::string(300, ' ') + "an older, much longer record");
  std::uint64_t before = now_millis();
  auto lock = take_office_lock(dir.path());
  ASSERT_TRUE(lock);
  std::uint64_t after = now_millis();

  const std::string text = slurp(dir / "office.lock");
  const std::string head = "{\"pid\":" + std::to_string(getpid()) + ",\"host\":\"" + node_name() +
                           "\",\"version\":\"1.6.5\",\"openedAt\":";
  ASSERT_TRUE(text.starts_with(head) && text.ends_with("}")) << text;
  const std::string digits = text.substr(head.size(), text.size() - head.size() - 1);
  ASSERT_FALSE(digits.empty());
  // stoull would skip leading blanks, accept a sign and stop at the first other character, so the
  // digits are checked before it is called.
  ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << text;
  std::uint64_t opened_at = std::stoull(digits);
  EXPECT_GE(opened_at, before);
  EXPECT_LE(opened_at, after);
}

TEST(OfficeLock, ASecondDescriptorIsRefusedWithTheHolder) {
  TempDir dir;
  auto first = take_office_lock(dir.path());
  ASSERT_TRUE(first);

  // An flock lock belongs to the open file, not to the process. The second call opens office.lock
  // anew and is refused although the same process holds the lock.
  auto second = take_office_lock(dir.path());
  ASSERT_FALSE(second);
  auto* held = second.error().as<LockError::HeldBy>();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->holder.pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(held->holder.host, node_name());
  EXPECT_EQ(held->holder.version, "1.6.5");

  // Released, the record stays and the lock can be taken at once.
  const std::string record = slurp(dir / "office.lock");
  // Releasing consumes the lock, so first must not be used afterwards. The file itself is kept: if
  // it were deleted, one program could hold the old file while another locks a new one of the same
  // name.
  release_office_lock(std::move(first).value());
  EXPECT_EQ(slurp(dir / "office.lock"), record);
  EXPECT_TRUE(take_office_lock(dir.path()));
}

TEST(OfficeLock, AnUnreadableRecordOfALiveHolderIsHeldUnknown) {
  // The lock decides, not the record: while the lock is held, a record that is empty, incomplete,
  // out of range or not UTF-8 still means refusal, only without naming the holder. The last text
  // is a valid record followed by one stray byte.
  const std::string records[] = {
      "",
      "   \n",
      "not json",
      R"({"pid":1,"host":"h","version":"1.6.5"})",
      R"({"pid":-1,"host":"h","version":"1.6.5","openedAt":1})",
      "{\"pid\":1,\"host\":\"h\xff\",\"version\":\"1.6.5\",\"openedAt\":1}",
      "{\"pid\":1,\"host\":\"h\",\"version\":\"1.6.5\",\"openedAt\":1}\xff",
  };
  for (const auto& record : records) {
    SCOPED_TRACE(record);
    TempDir dir;
    put_file(dir / "office.lock", record);
    // Another holder that never wrote a record: a raw descriptor of its own.
    int fd = ::open((dir / "office.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // LOCK_NB makes a conflict fail at once instead of blocking the test. The lock lasts until fd
    // is closed at the end of the round.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);

    auto refused = take_office_lock(dir.path());
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().as<LockError::HeldUnknown>());
    EXPECT_EQ(OfficeError{OfficeError::Locked{refused.error()}}.message(),
              "This office is open in another Pavlet.");
    EXPECT_EQ(slurp(dir / "office.lock"), record);  // the refused side writes nothing
    ::close(fd);
  }
}

TEST(OfficeLock, AnotherProcessHoldingTheLockIsNamed) {
  TempDir dir;
  // `ready` carries one byte from the child once it has tried the lock. Nothing is written to
  // `finish`; closing its write end is the signal for the child to end.
  int ready[2], finish[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(finish), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    // Without this the child would keep a write end of `finish` open itself, and its read below
    // would not see the end of input.
    close(finish[1]);
    auto lock = take_office_lock(dir.path());
    char ok = lock ? '1' : '0';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    char c;
    while (read(finish[0], &c, 1) > 0) {
    }
    // _exit runs no destructors, so the child leaves dir to the parent and does not release the
    // lock itself; the system has to do that.
    _exit(0);
  }
  // With the parent's copy closed, the read below returns 0 if the child dies early, instead of
  // waiting forever.
  close(ready[1]);
  close(finish[0]);
  char ok = 0;
  // Waiting for the byte makes sure that the child has tried the lock before the parent does;
  // without it the parent might get there first.
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');

  auto refused = take_office_lock(dir.path());
  ASSERT_FALSE(refused);
  auto* held = refused.error().as<LockError::HeldBy>();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->holder.pid, static_cast<std::uint32_t>(child));
  EXPECT_EQ(OfficeError{OfficeError::Locked{refused.error()}}.message(),
            "This office is open in another Pavlet (process " + std::to_string(child) + " on " +
                node_name() + ").");

  // The system drops the lock with the process that held it.
  close(finish[1]);
  int status = 0;
  // The child has to be gone before the lock is tried again; until then it may still hold it.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  close(ready[0]);
  auto mine = take_office_lock(dir.path());
  ASSERT_TRUE(mine);
}

TEST(OfficeLock, ALockFileThatCannotBeOpenedFails) {
  TempDir dir;
  auto failed = take_office_lock(dir / "missing");
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().as<LockError::LockFailed>());
  EXPECT_EQ(OfficeError{OfficeError::Locked{failed.error()}}.message(),
            "Cannot take the office lock: No such file or directory");
}

// --- opening -----------------------------------------------------------------------------------

TEST(OpenOffice, OpenModeLeavesADirectoryWithoutManifestUntouched) {
  TempDir dir;
  // nullopt in place of a name means opening only what exists. Not even an office.lock may be left
  // in a directory that holds no office.
  auto opened = open_office_dir(dir.path(), std::nullopt);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().as<OfficeError::NoManifest>());
  EXPECT_THAT(listing(dir.path()), IsEmpty());

  auto nowhere = open_office_dir(dir / "nowhere", std::nullopt);
  ASSERT_FALSE(nowhere);
  EXPECT_TRUE(nowhere.error().as<OfficeError::NoManifest>());
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(OpenOffice, OpenModeLocksAnExistingOfficeUntilTheHandleIsDropped) {
  TempDir dir;
  ASSERT_TRUE(write_manifest(dir.path(), sample_manifest()));
  std::string record;
  {
    auto opened = open_office_dir(dir.path(), std::nullopt);
    ASSERT_TRUE(opened) << opened.error().message();
    // Moved out of the result, so that handle owns the lock and the end of this block releases it.
    OfficeHandle handle = std::move(opened).value();
    EXPECT_EQ(handle.id(), "k3v9x0q2ab");
    EXPECT_EQ(handle.path(), dir.path());
    EXPECT_EQ(handle.manifest()->snapshot(), sample_manifest());
    EXPECT_TRUE(handle.lock().held());
    EXPECT_THAT(listing(dir.path()), ElementsAre("office.json", "office.lock"));

    auto again = open_office_dir(dir.path(), std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "This office is open in another Pavlet (process " +
                                           std::to_string(getpid()) + " on " + node_name() + ").");
    // The adopt mode is refused the same way and writes nothing.
    auto adopt = open_office_dir(dir.path(), "Office");
    ASSERT_FALSE(adopt);
    EXPECT_TRUE(adopt.error().as<OfficeError::Locked>());

    // A moved handle still holds the one lock.
    OfficeHandle moved = std::move(handle);
    EXPECT_FALSE(open_office_dir(dir.path(), std::nullopt));
    // Read while the lock is held, to show below that dropping the handle leaves the record as it
    // is.
    record = slurp(dir / "office.lock");
  }
  EXPECT_EQ(slurp(dir / "office.lock"), record);
  EXPECT_TRUE(open_office_dir(dir.path(), std::nullopt));
}

TEST(OpenOffice, AdoptModeMakesAnOfficeOfAMissingDirectory) {
  TempDir dir;
  const fs::path office = dir / "data" / "pavlet";
  LogCapture log;
  auto opened = open_office_dir(office, "  Office\u0007  ");
  ASSERT_TRUE(opened) << opened.error().message();
  const OfficeHandle& handle = *opened;

  EXPECT_THAT(listing(office), ElementsAre("office.json", "office.lock"));
  // Read back from disk: the new id must be the same there, in the handle and in the log line.
  auto m = read_manifest(office);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, handle.id());
  EXPECT_EQ(m->id.size(), 10u);
  EXPECT_EQ(m->name, "Office");
  EXPECT_EQ(m->office, 1u);
  EXPECT_EQ(m->created_by, "1.6.5");
  EXPECT_EQ(*m, handle.manifest()->snapshot());
  EXPECT_THAT(slurp(office / "office.json"), ::testing::Not(HasSubstr("shade")));
  EXPECT_THAT(slurp(office / "office.json"), ::testing::Not(HasSubstr("cabinet")));
  EXPECT_THAT(log.lines(), ElementsAre("app_lib::office info Adopted " + office.string() +
                                       " as office " + m->id + " (Office)"));
}

TEST(OpenOffice, AdoptModeKeepsAnExistingManifest) {
  TempDir dir;
  ASSERT_TRUE(write_manifest(dir.path(), sample_manifest()));
  const std::string before = slurp(dir / "office.json");
  LogCapture log;
  // The name passed in counts only when a manifest has to be made. Here the file keeps its bytes
  // and no adoption is logged.
  auto opened = open_office_dir(dir.path(), "Office");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->id(), "k3v9x0q2ab");
  EXPECT_EQ(slurp(dir / "office.json"), before);
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(OpenOffice, AdoptModeReleasesTheLockWhenItFails) {
  {
    TempDir dir;
    // A manifest that exists but breaks off is an error and no reason to write a new one, which
    // would give the office another id.
    put_file(dir / "office.json", "{\"office\": 1,");
    auto opened = open_office_dir(dir.path(), "Office");
    ASSERT_FALSE(opened);
    ASSERT_TRUE(opened.error().as<OfficeError::ManifestUnreadable>());
    EXPECT_THAT(opened.error().message(),
                ::testing::StartsWith("Cannot read " + dir.path().string() + "/office.json: "));
    EXPECT_THAT(opened.error().message(), HasSubstr("unexpected end of input"));
    // Adopting takes the lock before it deals with the manifest, so office.lock exists although
    // the call failed. This order keeps two programs from each creating a manifest in the same
    // directory.
    EXPECT_TRUE(fs::exists(dir / "office.lock"));
    EXPECT_TRUE(take_office_lock(dir.path()));
  }
  {
    TempDir dir;
    // The fault hits the step that puts the new manifest in place. office.lock is already there,
    // but neither office.json nor a helper file may remain.
    FaultyEnv env(
        [](std::string_view step, const fs::path&) { return step == "rename" ? EROFS : 0; });
    auto opened = open_office_dir(dir.path(), "Office", env);
    ASSERT_FALSE(opened);
    ASSERT_TRUE(opened.error().as<OfficeError::Io>());
    EXPECT_EQ(opened.error().message(), "Read-only file system");
    EXPECT_THAT(listing(dir.path()), ElementsAre("office.lock"));
    EXPECT_TRUE(take_office_lock(dir.path()));
  }
  {
    TempDir dir;
    // The fault comes before there is a directory to lock, and the plain system message comes
    // back.
    FaultyEnv env(
        [](std::string_view step, const fs::path&) { return step == "mkdir" ? EACCES : 0; });
    auto opened = open_office_dir(dir / "new", "Office", env);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "Permission denied");
  }
}

TEST(OfficeError, DisplayTexts) {
  // The lone byte E9 is not valid UTF-8. The path keeps it, while the messages show U+FFFD in its
  // place.
  const fs::path dir = "/srv/caf\xE9";
  // For a known holder the message names the process and the host; the version and the opening
  // time in the record stay out of it.
  const std::pair<OfficeError, std::string> cases[] = {
      {OfficeError{OfficeError::NoManifest{dir}}, "/srv/caf\uFFFD holds no office.json."},
      {OfficeError{OfficeError::ManifestUnreadable{dir, "missing field `id`"}},
       "Cannot read /srv/caf\uFFFD/office.json: missing field `id`"},
      {OfficeError{OfficeError::NotInRegister{}}, "That office is not in the register."},
      {OfficeError{OfficeError::Locked{LockError{LockError::HeldBy{{77, "desk", "1.6.5", 1}}}}},
       "This office is open in another Pavlet (process 77 on desk)."},
      {OfficeError{OfficeError::Locked{LockError{LockError::HeldUnknown{}}}},
       "This office is open in another Pavlet."},
      {OfficeError{OfficeError::Locked{LockError{LockError::LockFailed{IoError::os(ENOLCK)}}}},
       "Cannot take the office lock: No locks available"},
      {OfficeError{OfficeError::Io{IoError::os(EACCES)}}, "Permission denied"},
  };
  for (const auto& [error, text] : cases)
    EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace pavlet
