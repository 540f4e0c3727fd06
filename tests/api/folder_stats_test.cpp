// Case-file statistics: boards built as the web client writes them, stored through real rooms
// and counted by GET "/api/folders/stats" over a socket; the failures of the list and of single
// boards; the reading rules of one record; and the bounded number of rooms a request leaves
// open.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crdt/encoding.h"
#include "crdt/format.h"
#include "room_api_harness.h"
#include "src/api/folder.h"
#include "src/api/folder_stats.h"
#include "src/api/stats_routes.h"
#include "src/base/json_reader.h"

namespace pavlet {

void PrintTo(const FolderStats& s, std::ostream* os) {
  auto r = folder_stats_json(FolderStatsMap{{"board", s}});
  *os << r.body();
}

namespace {

using testing::board;
using testing::BoardBuilder;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Fields;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::put_file;
using testing::Reply;
using ::testing::StartsWith;
using V = crdt::DocValue;

V text(std::string s) {
  return V::string(std::move(s));
}
V num(double x) {
  return V::number(x);
}

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A summary with the counts in field order and the last change.
FolderStats counts(std::vector<std::uint32_t> c, std::uint64_t last,
                   std::vector<StatsEvent> events = {}) {
  c.resize(12, 0);
  return FolderStats{c[0], c[1], c[2], c[3],  c[4],  c[5], c[6],
                     c[7], c[8], c[9], c[10], c[11], last, std::move(events)};
}

// The order of a board's entries, and so of its events, is the engine's own.
FolderStats sorted_events(FolderStats s) {
  std::sort(s.events.begin(), s.events.end(), [](const StatsEvent& a, const StatsEvent& b) {
    return std::tie(a.date, a.repeat, a.event_type) < std::tie(b.date, b.repeat, b.event_type);
  });
  return s;
}

// The reply's summaries, events sorted.
std::map<std::string, FolderStats> summaries(const Reply& r) {
  std::map<std::string, FolderStats> out;
  auto body = json::Value::parse(r.body);
  for (auto it = body.begin(); it != body.end(); ++it) {
    const json::Value& v = it.value();
    auto n = [&v](const char* key) { return v.at(key).get<std::uint32_t>(); };
    FolderStats s =
        counts({n("objectCount"), n("noteCount"), n("mediaCount"), n("pinMapCount"), n("pollCount"),
                n("todoCount"), n("linkCount"), n("eventCount"), n("contactCount"),
                n("signupCount"), n("documentCount"), n("connectionCount")},
               v.at("lastUpdatedAt").get<std::uint64_t>());
    for (const auto& e : v.at("events")) {
      s.events.push_back(StatsEvent{e.at("date").get<std::string>(),
                                    e.at("repeat").get<std::string>(),
                                    e.at("eventType").get<std::string>()});
    }
    out.emplace(it.key(), sorted_events(std::move(s)));
  }
  return out;
}

Folder folder(std::string id, std::uint64_t created_at, bool archived = false) {
  return Folder{std::move(id), "Case", "#c8d4c0", created_at, archived, false};
}

class FolderStatsTest : public testing::RoomApiServer {
 protected:
  void start(bool with_board_server = true) {
    ApiHandlers handlers;
    add_stats_routes(handlers);
    start_http(handlers, with_board_server);
  }
  void write_folders(const std::vector<Folder>& folders) {
    put_file(office_dir() / "folders.json", serialize_folders(folders, FolderForm::kFile));
  }
  std::size_t registered_rooms() {
    return run([&]() -> asio::awaitable<std::size_t> {
      auto rooms = co_await registry()->rooms().read();
      co_return rooms->size();
    });
  }
  // The handler's warnings and errors (the request log's lines left out).
  static std::vector<std::string> server_lines(LogCapture& log) {
    std::vector<std::string> out;
    for (auto& line : log.lines()) {
      if (line.starts_with("app_lib::http_server warning") ||
          line.starts_with("app_lib::http_server error")) {
        out.push_back(line);
      }
    }
    return out;
  }
};

// One record of the given type and change time.
Fields rec(std::string type, V updated_at) {
  return {{"type", text(std::move(type))},
          {"x", num(10)},
          {"y", num(20)},
          {"updatedAt", std::move(updated_at)}};
}

Fields event(V date, std::optional<V> repeat, std::optional<V> type) {
  Fields f = rec("event", num(100));
  f.emplace_back("date", std::move(date));
  if (repeat) f.emplace_back("repeat", std::move(*repeat));
  if (type) f.emplace_back("eventType", std::move(*type));
  return f;
}

struct BoardCase {
  std::string id;
  BoardBuilder board;
  FolderStats expected;
};

BoardCase one_note(std::string id, V updated_at, std::uint64_t expected_last) {
  BoardBuilder b;
  b.record("n", rec("text", std::move(updated_at)));
  return {std::move(id), std::move(b), counts({1, 1}, expected_last)};
}

std::vector<BoardCase> board_cases() {
  std::vector<BoardCase> cases;
  {
    BoardBuilder b;
    const char* kinds[] = {"text", "label", "image",  "video", "pinMap",     "document",
                           "poll", "todo",  "signup", "event", "folderLink", "contactCard"};
    double t = 1000;
    for (const char* kind : kinds)
      b.record(std::string("r-") + kind, rec(kind, num(t++)));
    b.record("folder-kinds", rec("folder", num(9e12)));  // the card: ignored, also its time
    b.note("r-text", "Seen at the pier");
    b.thread("t1", {{"sourceObjectId", text("r-text")},
                    {"targetObjectId", text("r-poll")},
                    {"updatedAt", num(900)}});
    cases.push_back({"kinds", std::move(b), counts({12, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 1011)});
  }
  {
    BoardBuilder b;
    b.record("folder-card", rec("folder", num(5000)));
    cases.push_back({"card", std::move(b), counts({}, 0)});
  }
  {
    BoardBuilder b;
    b.record("none", {{"updatedAt", num(10)}});
    b.record("cased", rec("Text", num(11)));
    b.record("unknown", rec("sticky", num(12)));
    b.record("empty", rec("", num(13)));
    b.record("number", {{"type", num(4)}, {"updatedAt", num(14)}});
    cases.push_back({"odd", std::move(b), counts({5}, 14)});
  }
  {
    // Entries that are not shared maps: a plain object reads as a map and counts, anything
    // else counts nowhere; every thread counts, only maps give their time.
    BoardBuilder b;
    b.plain("objects", "n1", num(7));
    b.plain("objects", "n2", text("poll"));
    b.plain("objects", "n3", V::null());
    b.array("objects", "n4", {text("poll")});
    b.plain("objects", "p1", V::map({{"type", text("poll")}, {"updatedAt", num(77)}}));
    b.plain("connections", "t1", text("x"));
    b.array("connections", "t2", {num(1)});
    b.thread("t3", {{"updatedAt", num(500)}});
    b.plain("connections", "t4", V::map({{"updatedAt", num(600)}}));
    b.plain("connections", "t5", V::map({{"updatedAt", text("999999")}}));
    cases.push_back({"shapes", std::move(b), counts({1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 5}, 600)});
  }
  {
    BoardBuilder b;
    b.record("e1", event(text("2025-03-07"), text("weekly"), text("meeting")));
    b.record("e2", event(text("2025-2-03"), text("weekly"), text("meeting")));
    b.record("e3", event(text("2025-02-30"), std::nullopt, std::nullopt));
    b.record("e4", event(text("2025-13-45"), text(""), text("work")));
    b.record("e5", event(text("2024-12-01"), text("yearly"), text("open")));
    b.record("e6", event(text("2024-06-01"), text("monthly"), text("Meeting")));
    b.record("e7", event(num(20250101), text("weekly"), text("meeting")));
    b.record("e8", event(text("2025-01-01"), num(3), V::boolean(true)));
    b.record("e9", event(text("2025-01-01 "), text("none"), text("deadline")));
    b.record("e10", event(text("2025/01/01"), text("none"), text("deadline")));
    b.record("e11", event(text("2025-01-01"), text("none"), text("deadline")));
    b.record("dated-note", {{"type", text("text")}, {"date", text("2025-05-05")}});
    cases.push_back({"events", std::move(b),
                     counts({12, 1, 0, 0, 0, 0, 0, 11}, 100,
                            {{"2024-06-01", "monthly", "gathering"},
                             {"2024-12-01", "yearly", "deadline"},
                             {"2025-01-01", "none", "deadline"},
                             {"2025-01-01", "none", "gathering"},
                             {"2025-02-30", "none", "gathering"},
                             {"2025-03-07", "weekly", "meeting"},
                             {"2025-13-45", "", "workshop"}})});
  }
  cases.push_back(one_note("fraction", num(1.9), 1));
  cases.push_back(one_note("negative", num(-5), 0));
  cases.push_back(one_note("nan", num(std::nan("")), 0));
  cases.push_back(one_note("huge", num(1e30), kU64Max));
  cases.push_back(one_note("bigint", V::big_int(1712345678901), 1712345678901));
  cases.push_back(one_note("digits", text("1712345678901"), 0));
  cases.push_back(one_note("millis", num(1712345678901), 1712345678901));
  return cases;
}

// Every board of the table in one request; case files that are archived, never edited or
// badly named around them.
TEST_F(FolderStatsTest, CountsEveryBoardAsItsRecordsSay) {
  serve();
  auto cases = board_cases();
  std::vector<Folder> folders;
  std::uint64_t created = 1;
  for (auto& c : cases) {
    store_board(c.id, c.board.state());
    folders.push_back(folder(c.id, created++));
  }
  store_board("archived", cases.front().board.state());
  folders.push_back(folder("archived", created++, /*archived=*/true));
  folders.push_back(folder("never", created++));
  folders.push_back(folder("Bad-Id", created++));
  write_folders(folders);
  start();

  LogCapture log;
  Reply r = get("/api/folders/stats");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.content_type, "application/json");
  auto got = summaries(r);
  for (const auto& c : cases) {
    auto it = got.find(c.id);
    ASSERT_NE(it, got.end()) << c.id;
    EXPECT_EQ(it->second, sorted_events(c.expected)) << c.id;
  }
  ASSERT_EQ(got.count("never"), 1u);
  EXPECT_EQ(got["never"], FolderStats{});
  EXPECT_EQ(got.count("archived"), 0u);
  EXPECT_EQ(got.count("Bad-Id"), 0u);
  EXPECT_EQ(got.size(), cases.size() + 1);
  EXPECT_THAT(server_lines(log),
              ElementsAre("app_lib::http_server warning Failed to snapshot board Bad-Id for stats: "
                          "not a folder id"));
}

// More boards than are read side by side, failures among them: every board lands under its own
// id with its own counts, and the warnings come in list order.
TEST_F(FolderStatsTest, BoardsReadSideBySideLandInListOrder) {
  serve();
  const std::size_t n = 3 * std::max(1u, std::thread::hardware_concurrency()) + 2;
  std::vector<Folder> folders;
  std::vector<std::string> warnings;
  std::map<std::string, FolderStats> expected;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 3 == 1) {
      const std::string bad = fmt::format("Bad-{}", i);
      folders.push_back(folder(bad, i + 1));
      warnings.push_back(fmt::format(
          "app_lib::http_server warning Failed to snapshot board {} for stats: not a folder id",
          bad));
      continue;
    }
    const std::string id = fmt::format("b{:03}", i);
    BoardBuilder b;
    const std::uint32_t notes = static_cast<std::uint32_t>(i % 5) + 1;
    for (std::uint32_t k = 0; k < notes; ++k)
      b.record(fmt::format("n{}", k), rec("text", num(static_cast<double>(1000 * i + k))));
    store_board(id, b.state());
    folders.push_back(folder(id, i + 1));
    expected.emplace(id, counts({notes, notes}, 1000 * i + notes - 1));
  }
  write_folders(folders);
  start();

  LogCapture log;
  Reply r = get("/api/folders/stats");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(summaries(r), expected);
  EXPECT_THAT(server_lines(log), ElementsAreArray(warnings));
}

// Without a running board server every case file fails alike and the reply is empty.
TEST_F(FolderStatsTest, WithoutABoardServerEveryCaseFileIsLeftOut) {
  struct Case {
    const char* name;
    bool served;             // the board server's office is set
    bool with_board_server;  // the router holds a board server at all
  };
  for (const Case c : {Case{"not started", false, true}, Case{"no board server", true, false}}) {
    SCOPED_TRACE(c.name);
    stop_http();
    if (c.served) serve();
    write_folders({folder("a1", 1), folder("b2", 2)});
    start(c.with_board_server);
    LogCapture log;
    Reply r = get("/api/folders/stats");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, "{}");
    EXPECT_THAT(server_lines(log),
                ElementsAre("app_lib::http_server warning Failed to snapshot board a1 for stats: "
                            "WebSocket server not started",
                            "app_lib::http_server warning Failed to snapshot board b2 for stats: "
                            "WebSocket server not started"));
  }
}

TEST_F(FolderStatsTest, ListThatIsEmptyOrCannotBeRead) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // "folders.json", none: no file
    unsigned status;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, 200, false},
      {"empty list", "[]", 200, false},
      {"only archived",
       serialize_folders({folder("a1", 1, true), folder("b2", 2, true)}, FolderForm::kFile), 200,
       false},
      {"corrupt", "[{\"id\": \"a1\",", 500, true},
      {"not a list", "{}", 500, true},
  };
  serve();
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(office_dir() / "folders.json");
    if (c.file) put_file(office_dir() / "folders.json", *c.file);
    LogCapture log;
    Reply r = get("/api/folders/stats");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body, "{}");
    auto lines = server_lines(log);
    if (c.logged) {
      EXPECT_THAT(lines,
                  ElementsAre(StartsWith("app_lib::http_server error Cannot read folders.json: ")));
    } else {
      EXPECT_THAT(lines, IsEmpty());
    }
  }
  EXPECT_EQ(registered_rooms(), 0u) << "archived boards are not opened";
}

// An update whose second writer's item names a text character as its parent: it decodes, and
// applying it fails.
crdt::Bytes update_with_a_plain_parent() {
  crdt::Bytes out;
  crdt::put_var_uint(out, 2);  // two writers
  crdt::put_var_uint(out, 1);  // writer 9: "ab" in the root text "t"
  crdt::put_var_uint(out, 9);
  crdt::put_var_uint(out, 0);
  out.push_back(crdt::format::kContentString);
  crdt::put_var_uint(out, crdt::format::kParentByRootName);
  crdt::put_text(out, "t");
  crdt::put_text(out, "ab");
  crdt::put_var_uint(out, 1);  // writer 2: an item inside the character <9#0>
  crdt::put_var_uint(out, 2);
  crdt::put_var_uint(out, 0);
  out.push_back(crdt::format::kContentString);
  crdt::put_var_uint(out, crdt::format::kParentById);
  crdt::put_id(out, crdt::ID{9, 0});
  crdt::put_text(out, "x");
  crdt::put_var_uint(out, 0);  // no deletions
  return out;
}

// Content that cannot be read gives the all-zero summary; what it holds otherwise is counted.
TEST(BoardStats, SnapshotsThatCannotBeReadCountAsEmpty) {
  const crdt::Bytes good = BoardBuilder().record("p", rec("poll", num(42))).state();
  const crdt::Bytes bad_parent = update_with_a_plain_parent();
  {
    // The fixture is what it claims: the update decodes, and applying it fails.
    auto decoded = crdt::decode_update_v1(bad_parent);
    ASSERT_TRUE(decoded.ok());
    crdt::Doc doc = crdt::new_doc();
    crdt::Transaction txn = crdt::begin_transaction(doc);
    ASSERT_FALSE(crdt::apply_update(txn, std::move(decoded).value()).ok());
  }
  struct Case {
    const char* name;
    crdt::Bytes snapshot;
    FolderStats expected;
  };
  const std::vector<Case> cases = {
      {"readable", good, counts({1, 0, 0, 0, 1}, 42)},
      {"never edited", {}, {}},
      {"undecodable", {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, {}},
      {"cut short", crdt::Bytes(good.begin(), good.begin() + good.size() / 2), {}},
      {"apply fails", bad_parent, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(board_stats(c.snapshot), c.expected) << c.name;
}

TEST(BoardStats, UpdatedAtAtItsLimits) {
  struct Case {
    const char* name;
    std::optional<V> value;
    std::uint64_t expected;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, 0},
      {"zero", num(0), 0},
      {"negative zero", num(-0.0), 0},
      {"infinity", num(INFINITY), kU64Max},
      {"negative infinity", num(-INFINITY), 0},
      {"2^64", num(18446744073709551616.0), kU64Max},
      {"largest double below 2^64", num(18446744073709549568.0), 18446744073709549568u},
      {"tiny", num(0.5), 0},
      {"bigint max", V::big_int(std::numeric_limits<std::int64_t>::max()),
       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
      {"bigint negative", V::big_int(-1), 0},
      {"boolean", V::boolean(true), 0},
      {"null", V::null(), 0},
      {"map", V::map({{"updatedAt", num(5)}}), 0},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, V>> entries;
    if (c.value) entries.emplace_back("updatedAt", *c.value);
    const V record = V::map(std::move(entries));
    EXPECT_EQ(updated_at_of(record.as_map()), c.expected) << c.name;
  }
}

TEST(BoardStats, EventTypesAndDates) {
  const std::vector<std::pair<std::optional<std::string_view>, std::string_view>> types = {
      {"meeting", "meeting"},   {"workshop", "workshop"},    {"deadline", "deadline"},
      {"work", "workshop"},     {"open", "deadline"},        {"gathering", "gathering"},
      {"Meeting", "gathering"}, {"OPEN", "gathering"},       {"meeting ", "gathering"},
      {"", "gathering"},        {std::nullopt, "gathering"},
  };
  for (const auto& [in, out] : types)
    EXPECT_EQ(normalize_event_type(in), out) << in.value_or("(none)");

  const std::vector<std::pair<std::string_view, bool>> dates = {
      {"2025-03-07", true},  {"0000-00-00", true},  {"9999-99-99", true},
      {"2025-3-07", false},  {"2025-03-7", false},  {"2025-03-07T", false},
      {"2025_03-07", false}, {"2025-03/07", false}, {"20a5-03-07", false},
      {"", false},           {"-2025-03-0", false}, {"２０25-03", false},
  };
  for (const auto& [date, ok] : dates)
    EXPECT_EQ(is_stats_date(date), ok) << date;
}

// The board the web client's record store wrote (all thirteen kinds, sub-entries, threads, a
// note, legacy votes), committed by the web client's cross-check test, counted here.
TEST(BoardStats, ReadsTheBoardTheWebClientWrites) {
  const char* source = std::getenv("PAVLET_SOURCE_DIR");
  const auto path = std::filesystem::path(source == nullptr ? "." : source) / "web" / "tests" /
                    "unit" / "fixtures" / "board-schema.json";
  auto parsed = json::parse_strict(testing::slurp(path));
  ASSERT_TRUE(parsed.ok()) << path;
  const json::Value& board = parsed.value().at("board");
  const std::string hex = board.at("updateHex").get<std::string>();
  crdt::Bytes update;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    update.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  std::uint64_t last = 0;
  for (const char* root : {"objects", "connections"}) {
    for (const auto& [id, entry] : board.at("roots").at(root).items()) {
      if (entry.value("type", "") != "folder")  // the case-file card is not counted
        last = std::max(last, entry.at("updatedAt").get<std::uint64_t>());
    }
  }
  EXPECT_EQ(board_stats(update), counts({12, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1, 3}, last,
                                        {StatsEvent{"2025-03-14", "weekly", "meeting"}}));
}

TEST(BoardStats, JsonIsCompactWithFieldsInOrder) {
  EXPECT_EQ(folder_stats_json({}).body(), "{}");
  FolderStats s =
      counts({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, kU64Max,
             {{"2025-03-07", "weekly", "meeting"}, {"2025-13-45", "a\"b\\c\n\x01", "x"}});
  Response r = folder_stats_json({{"k1", s}});
  EXPECT_EQ(r.status(), http::status::ok);
  EXPECT_EQ(r.header(http::field::content_type), "application/json");
  EXPECT_EQ(r.body(),
            "{\"k1\":{\"objectCount\":1,\"noteCount\":2,\"mediaCount\":3,\"pinMapCount\":4,"
            "\"pollCount\":5,\"todoCount\":6,\"linkCount\":7,\"eventCount\":8,"
            "\"contactCount\":9,\"signupCount\":10,\"documentCount\":11,"
            "\"connectionCount\":12,\"lastUpdatedAt\":18446744073709551615,\"events\":["
            "{\"date\":\"2025-03-07\",\"repeat\":\"weekly\",\"eventType\":\"meeting\"},"
            "{\"date\":\"2025-13-45\",\"repeat\":\"a\\\"b\\\\c\\n\\u0001\",\"eventType\":\"x\"}"
            "]}}");
  EXPECT_EQ(folder_stats_json({{"k2", FolderStats{}}}).body(),
            "{\"k2\":{\"objectCount\":0,\"noteCount\":0,\"mediaCount\":0,\"pinMapCount\":0,"
            "\"pollCount\":0,\"todoCount\":0,\"linkCount\":0,\"eventCount\":0,"
            "\"contactCount\":0,\"signupCount\":0,\"documentCount\":0,"
            "\"connectionCount\":0,\"lastUpdatedAt\":0,\"events\":[]}}");
}

// How long a test waits for a state that other threads bring about.
constexpr auto kWait = std::chrono::seconds(20);

// Opens a gate when the test ends, however it ends: a request held at the gate is awaited by
// its future's destructor.
struct OpenAtExit {
  testing::Gate& gate;
  ~OpenAtExit() { gate.open(); }
};

// Process-wide room database hooks for one test.
class DbHooks {
 public:
  explicit DbHooks(RoomDbHooks hooks) {
    set_room_db_hooks(std::make_shared<RoomDbHooks>(std::move(hooks)));
  }
  ~DbHooks() { set_room_db_hooks(nullptr); }
  DbHooks(const DbHooks&) = delete;
  DbHooks& operator=(const DbHooks&) = delete;
};

// Boards that no room holds are read straight from their databases: a request over more boards
// than may wait for their release leaves no room open, and creates nothing for a board never
// written. A board whose room is open is read through the room, with a change that only the
// room holds (its write to the database failed).
TEST_F(FolderStatsTest, BoardsWithoutARoomAreReadWithoutOpeningOne) {
  serve();
  std::vector<Folder> folders;
  std::map<std::string, FolderStats> expected;
  for (std::size_t i = 0; i <= kMaxWaitingRooms; ++i) {
    const std::string id = fmt::format("c{:03}", i);
    BoardBuilder b;
    b.record("n", rec("text", num(static_cast<double>(i + 1))));
    store_board(id, b.state());
    folders.push_back(folder(id, i + 1));
    expected.emplace(id, counts({1, 1}, i + 1));
  }
  folders.push_back(folder("never", 1000));
  expected.emplace("never", FolderStats{});

  store_board("held", BoardBuilder().record("p", rec("poll", num(5))).state());
  SharedSlot slot = open(board("held"));
  ASSERT_TRUE(slot);
  faults_->set_fail([](std::string_view step, std::string_view) -> std::optional<std::string> {
    if (step == "put") return std::string("injected");
    return std::nullopt;
  });
  change(slot, BoardBuilder().record("q", rec("poll", num(6))).state());
  settle(slot);
  faults_->set_fail(nullptr);
  folders.push_back(folder("held", 1001));
  expected.emplace("held", counts({2, 0, 0, 0, 2}, 6));
  write_folders(folders);
  start();

  Reply r = get("/api/folders/stats");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(summaries(r), expected);
  EXPECT_EQ(registered_rooms(), 1u) << "no room but the one the test holds";
  EXPECT_TRUE(registered(board("held")));
  EXPECT_FALSE(std::filesystem::exists(office_dir() / "boards" / "never"));
}

// A browser opens a board's room and changes it while the board is being read: the room's
// opening waits for the read, so the reply holds the board as stored, whole; the next request
// reads the change through the room.
TEST_F(FolderStatsTest, ARoomOpenedDuringTheReadWaitsForIt) {
  serve();
  store_board(
      "live",
      BoardBuilder().record("n1", rec("text", num(10))).record("n2", rec("text", num(11))).state());
  write_folders({folder("live", 1)});
  start();
  const std::string dir =
      std::filesystem::weakly_canonical(room_db_dir(office_dir(), board("live"))).string();
  testing::Gate held_read;
  std::atomic<bool> opening_waits{false};
  RoomDbHooks hooks;
  hooks.before_read = [&](const std::string& path) {
    if (path == dir) held_read.wait();
  };
  hooks.on_wait = [&](const std::string& path) {
    if (path == dir) opening_waits = true;
  };
  DbHooks installed(std::move(hooks));
  std::future<Reply> first;
  std::future<Connection> joined;
  OpenAtExit go_on{held_read};

  first = std::async(std::launch::async, [this] { return get("/api/folders/stats"); });
  ASSERT_TRUE(testing::eventually([&] { return held_read.reached(); }, kWait))
      << "the request never read board live from its database";
  joined = std::async(std::launch::async, [this] { return connect(board("live")); });
  ASSERT_TRUE(testing::eventually([&] { return opening_waits.load(); }, kWait))
      << "the room's opening never waited for the read";
  held_read.open();
  ASSERT_EQ(first.wait_for(kWait), std::future_status::ready) << "the request never ended";
  Reply before = first.get();
  ASSERT_EQ(before.status, 200u);
  EXPECT_EQ(summaries(before)["live"], counts({2, 2}, 11));

  ASSERT_EQ(joined.wait_for(2 * kWait), std::future_status::ready)
      << "the browser's join never ended";
  Connection browser = joined.get();
  ASSERT_TRUE(browser.slot);
  change(
      browser.slot,
      BoardBuilder().record("e", event(text("2025-01-02"), text("none"), text("meeting"))).state());
  Reply after = get("/api/folders/stats");
  ASSERT_EQ(after.status, 200u);
  EXPECT_EQ(summaries(after)["live"],
            counts({3, 2, 0, 0, 0, 0, 0, 1}, 100, {{"2025-01-02", "none", "meeting"}}));
  browser.token.cancel();
}

// A case file deleted while its board is read: the closing of the board waits for the read
// before the board's files may go, so the read gives the whole board; while the board stays
// closed, it is left out as a closed room is.
TEST_F(FolderStatsTest, ClosingABoardWaitsForItsRead) {
  serve();
  store_board("gone", BoardBuilder().record("t", rec("todo", num(70))).state());
  write_folders({folder("gone", 1)});
  start();
  const std::string dir =
      std::filesystem::weakly_canonical(room_db_dir(office_dir(), board("gone"))).string();
  testing::Gate held_read;
  RoomDbHooks hooks;
  hooks.before_read = [&](const std::string& path) {
    if (path == dir) held_read.wait();
  };
  DbHooks installed(std::move(hooks));
  std::atomic<bool> closed{false};
  std::future<Reply> reading;
  std::future<BoardClosure> closing;
  OpenAtExit go_on{held_read};

  reading = std::async(std::launch::async, [this] { return get("/api/folders/stats"); });
  ASSERT_TRUE(testing::eventually([&] { return held_read.reached(); }, kWait))
      << "the request never read board gone from its database";
  closing = std::async(std::launch::async, [&] {
    auto closure = run([&] { return server().close_room("gone"); });
    closed = true;
    return closure;
  });
  ASSERT_TRUE(testing::eventually([&] { return registry()->awaiting_readings() == 1; }, kWait))
      << "the closing never waited for the read";
  EXPECT_FALSE(closed) << "the closing waits for the read";
  held_read.open();
  ASSERT_EQ(reading.wait_for(kWait), std::future_status::ready) << "the request never ended";
  Reply r = reading.get();
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(summaries(r)["gone"], counts({1, 0, 0, 0, 0, 1}, 70));
  ASSERT_EQ(closing.wait_for(kWait), std::future_status::ready)
      << "the closing never ended after the read";
  BoardClosure closure = closing.get();

  LogCapture log;
  Reply while_closed = get("/api/folders/stats");
  EXPECT_EQ(while_closed.body, "{}");
  EXPECT_THAT(server_lines(log),
              ElementsAre("app_lib::http_server warning Failed to snapshot board gone for stats: "
                          "room board:gone is closed"));
}

// A board whose stored state does not load whole is read through its room, as before: the
// room's own lines are logged once, the room opens partial (the persistence flag set) and what
// could be read is counted.
TEST_F(FolderStatsTest, ABoardThatDoesNotLoadWholeIsReadThroughItsRoom) {
  serve();
  store_board("torn", BoardBuilder().record("v", rec("video", num(30))).state());
  {
    auto db = open_room_db(room_db_dir(office_dir(), board("torn")));
    ASSERT_TRUE(db.ok()) << db.error();
    auto txn = (*db)->begin();
    const std::string junk = "\xff\xff\xff";
    ASSERT_TRUE(txn->put("board:torn|u|0000000000000001|00000001",
                         std::span(reinterpret_cast<const std::uint8_t*>(junk.data()), junk.size()))
                    .ok());
    ASSERT_TRUE(txn->commit().ok());
  }
  write_folders({folder("torn", 1)});
  start();

  LogCapture log;
  Reply r = get("/api/folders/stats");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(summaries(r)["torn"], counts({1, 0, 1}, 30));
  std::vector<std::string> room_lines;
  for (auto& line : log.lines())
    if (line.starts_with("app_lib::websocket error")) room_lines.push_back(line);
  EXPECT_THAT(room_lines, ElementsAre(StartsWith("app_lib::websocket error Room board:torn: a "
                                                 "persisted update failed to replay"),
                                      StartsWith("app_lib::websocket error Room board:torn loaded "
                                                 "with 1 unreadable")));
  EXPECT_TRUE(registered(board("torn")));
  EXPECT_TRUE(flag()->load());
}

}  // namespace
}  // namespace pavlet
