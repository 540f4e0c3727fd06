#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "src/board/room_db.h"
#include "src/board/room_key.h"
#include "tests/support/test_support.h"

namespace pavlet {
namespace {

TEST(RoomKeyTest, TextFormsAndDatabaseDirectories) {
  const std::filesystem::path office = "/offices/o1";
  EXPECT_EQ(fmt_room_key(RoomKey::index()), "index");
  EXPECT_EQ(room_db_dir(office, RoomKey::index()), "/offices/o1/index/crdt");

  auto k2 = RoomKey::board("k2");
  ASSERT_TRUE(k2);
  EXPECT_EQ(fmt_room_key(*k2), "board:k2");
  EXPECT_EQ(room_db_dir(office, *k2), "/offices/o1/boards/k2/crdt");
  EXPECT_EQ(*board_crdt_dir(office, "k2"), "/offices/o1/boards/k2/crdt");

  EXPECT_EQ(*k2, *RoomKey::board("k2"));
  EXPECT_FALSE(*k2 == RoomKey::index());
  EXPECT_FALSE(*k2 == *RoomKey::board("k3"));
  EXPECT_EQ(RoomKeyHash{}(*k2), RoomKeyHash{}(*RoomKey::board("k2")));
}

// A folder id becomes a path part and a key prefix: only 1 to 64 characters of [a-z0-9] may.
TEST(RoomKeyTest, OnlyFolderIdsMakeBoardKeysAndPaths) {
  const std::string longest(64, 'z');
  for (std::string good : {std::string("a"), std::string("0"), std::string("k2"), longest}) {
    EXPECT_TRUE(RoomKey::board(good)) << good;
    EXPECT_TRUE(board_crdt_dir("/o", good).ok()) << good;
  }
  const std::string too_long(65, 'a');
  for (std::string bad :
       {std::string(""), too_long, std::string("Abc"), std::string("a-b"), std::string("a/b"),
        std::string(".."), std::string("a b"), std::string("a\0b", 3), std::string("é")}) {
    EXPECT_FALSE(RoomKey::board(bad)) << bad;
    auto dir = board_crdt_dir("/o", bad);
    ASSERT_FALSE(dir.ok()) << bad;
    EXPECT_EQ(dir.error(), "not a folder id");
  }
}

TEST(RoomKeyTest, DatabaseKeys) {
  auto abc = *RoomKey::board("abc");
  EXPECT_EQ(snapshot_key(abc), "board:abc|snapshot");
  EXPECT_EQ(snapshot_key(RoomKey::index()), "index|snapshot");
  EXPECT_EQ(update_prefix(abc), "board:abc|u|");
  EXPECT_EQ(update_prefix(RoomKey::index()), "index|u|");

  // The time as 16 digits, the random part as at least 8.
  EXPECT_EQ(update_key(abc, 1'700'000'000'123, 42), "board:abc|u|0001700000000123|00000042");
  EXPECT_EQ(update_key(RoomKey::index(), 0, 0), "index|u|0000000000000000|00000000");
  EXPECT_EQ(update_key(abc, 5, 4'294'967'295u), "board:abc|u|0000000000000005|4294967295");
  EXPECT_EQ(update_key(abc, 5, 100'000'000u), "board:abc|u|0000000000000005|100000000");

  // Keys of later writes sort later.
  EXPECT_LT(update_key(abc, 999, 4'294'967'295u), update_key(abc, 1000, 0));
}

TEST(RoomKeyTest, PrefixUpperBound) {
  struct Case {
    std::string prefix;
    std::optional<std::string> bound;
  };
  const Case cases[] = {
      {"board:abc|u|", "board:abc|u}"},
      {"index|u|", "index|u}"},
      {"a\xff\xff", "b"},
      {"ab\xfe", "ab\xff"},
      {"\xff\xff", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(prefix_upper_bound(c.prefix), c.bound) << c.prefix;

  // The update range of a room holds neither its snapshot key nor a key of another room.
  const std::string lower = "board:ab|u|";
  const std::string upper = *prefix_upper_bound(lower);
  auto in_range = [&](const std::string& k) { return k >= lower && k < upper; };
  EXPECT_TRUE(in_range("board:ab|u|0001700000000123|00000042"));
  EXPECT_FALSE(in_range("board:ab|snapshot"));
  EXPECT_FALSE(in_range("board:abc|u|0001700000000123|00000042"));
  EXPECT_FALSE(in_range("board:a|u|0001700000000123|00000042"));
  EXPECT_FALSE(in_range("index|u|0001700000000123|00000042"));
}

TEST(RoomDbTest, DirectoryErrorsNameTheSystemError) {
  EXPECT_EQ(os_error_debug_text(EACCES),
            "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }");
  EXPECT_EQ(os_error_debug_text(ENOENT),
            "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(os_error_debug_text(EPROTO),
            "Os { code: 71, kind: Uncategorized, message: \"Protocol error\" }");

  testing::TempDir dir;
  testing::put_file(dir / "file", "not a directory");
  auto db = open_room_db(dir / "file" / "crdt");
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error(),
            "Failed to create RocksDB directory: `Os { code: 20, kind: NotADirectory, message: "
            "\"Not a directory\" }`.");
}

// A database this process has open is shared by a second open of its directory (RocksDB would
// refuse it: its lock is held), and closes with its last handle.
TEST(RoomDbTest, SecondOpenSharesTheDatabaseAndLastHandleClosesIt) {
  testing::TempDir dir;
  auto first = open_room_db(dir / "a" / "crdt");
  ASSERT_TRUE(first.ok()) << first.error();
  {
    auto txn = (*first)->begin();
    const std::string v = "v";
    ASSERT_TRUE(txn->put("k", std::span(reinterpret_cast<const std::uint8_t*>(v.data()), 1)).ok());
    ASSERT_TRUE(txn->commit().ok());
  }
  auto second = open_room_db(dir / "a" / "." / "crdt");
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*(*second)->get("k"), std::optional<std::string>("v"));

  first->reset();
  EXPECT_EQ(*(*second)->get("k"), std::optional<std::string>("v")) << "still open for the second";
  second->reset();
  auto third = open_room_db(dir / "a" / "crdt");
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_EQ(*(*third)->get("k"), std::optional<std::string>("v"));

  // An explicit close ends it for every handle; a later open starts afresh.
  auto fourth = open_room_db(dir / "a" / "crdt");
  ASSERT_TRUE(fourth.ok());
  EXPECT_TRUE((*third)->close().ok());
  EXPECT_FALSE((*fourth)->get("k").ok());
  EXPECT_FALSE((*fourth)->begin()->put("x", {}).ok());
  auto fifth = open_room_db(dir / "a" / "crdt");
  ASSERT_TRUE(fifth.ok()) << fifth.error();
  EXPECT_EQ(*(*fifth)->get("k"), std::optional<std::string>("v"));
}

// Update keys are written in transactions that lock them: a key another transaction holds is
// not taken twice.
TEST(RoomDbTest, LockKeyTellsWhetherTheKeyExists) {
  testing::TempDir dir;
  auto db = open_room_db(dir / "crdt");
  ASSERT_TRUE(db.ok());
  auto txn = (*db)->begin();
  EXPECT_EQ(*txn->lock_key("k"), false);
  ASSERT_TRUE(txn->put("k", {}).ok());
  ASSERT_TRUE(txn->commit().ok());
  auto again = (*db)->begin();
  EXPECT_EQ(*again->lock_key("k"), true);
}

}  // namespace
}  // namespace pavlet
