/*
 * Builds the statistics of a board by replaying its snapshot into a temporary document and walking
 * two of its root maps. Records under objects are counted by type and may add a calendar event;
 * entries under connections are counted whatever their shape. Both feed one latest-update time.
 * The field helpers tolerate missing or mistyped values, and a snapshot that cannot be read yields
 * zero counts, so one board cannot spoil the reply for the others. The resulting structs are
 * turned into one JSON object keyed by case-file id.
 */
#include "src/api/folder_stats.h"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "crdt/apply_update.h"
#include "crdt/cursor.h"
#include "crdt/doc.h"
#include "crdt/read_view.h"
#include "crdt/transaction.h"
#include "crdt/update.h"
#include "src/base/json_reader.h"

namespace pavlet {
namespace {

using Count = std::uint32_t FolderStats::*;

// Pairs a type name with a pointer to the counter it raises, so a kind is added to the table
// without touching the loop. Two names may share a counter: one text and one label give a note
// count of 2.
struct KindCount {
  std::string_view type;
  Count count;
};

// The record kinds with a count of their own; any other type counts in objectCount alone.
constexpr std::array<KindCount, 12> kKindCounts{{
    {"text", &FolderStats::note_count},
    {"label", &FolderStats::note_count},
    {"image", &FolderStats::media_count},
    {"video", &FolderStats::media_count},
    {"pinMap", &FolderStats::pin_map_count},
    {"poll", &FolderStats::poll_count},
    {"todo", &FolderStats::todo_count},
    {"folderLink", &FolderStats::link_count},
    {"event", &FolderStats::event_count},
    {"document", &FolderStats::document_count},
    {"contactCard", &FolderStats::contact_count},
    {"signup", &FolderStats::signup_count},
}};

constexpr std::string_view kCaseFileCard = "folder";
constexpr std::string_view kEventType = "event";

void count_record(FolderStats& stats, const crdt::ValueMap& record) {
  // A missing or non-string type becomes empty text, which matches no table entry but still counts
  // as an object.
  const std::string_view type = string_field(record, "type").value_or(std::string_view());
  // Leaves before anything is recorded, so these cards affect neither the object count nor the
  // latest-update time.
  if (type == kCaseFileCard) return;
  ++stats.object_count;
  for (const KindCount& kind : kKindCounts) {
    if (kind.type == type) {
      ++(stats.*kind.count);
      break;
    }
  }
  if (type == kEventType) {
    const auto date = string_field(record, "date");
    // An event without a well-formed date is still in the event count but not in the list, so
    // three events with one bad date give a count of 3 and two entries.
    if (date && is_stats_date(*date)) {
      // The fields are views into the record, which the caller drops after each step, so they are
      // copied into strings here.
      stats.events.push_back(StatsEvent{
          std::string(*date), std::string(string_field(record, "repeat").value_or("none")),
          std::string(normalize_event_type(string_field(record, "eventType")))});
    }
  }
  stats.last_updated_at = std::max(stats.last_updated_at, updated_at_of(record));
}

// The summary, or none when the snapshot cannot be decoded or applied.
std::optional<FolderStats> read_board(crdt::ByteView snapshot) {
  crdt::Doc doc = crdt::doc_with_options(crdt::default_doc_options());
  // An empty snapshot skips decoding and is read as an empty document, giving zeros rather than a
  // failure.
  if (!snapshot.empty()) {
    auto update = crdt::decode_update_v1(snapshot);
    if (!update.ok()) return std::nullopt;
    // The write transaction is confined to this block so that it has ended before the read
    // transaction below begins.
    crdt::Transaction txn = crdt::begin_transaction(doc);
    if (!crdt::apply_update(txn, std::move(update).value()).ok()) return std::nullopt;
  }  // committed here

  FolderStats stats;
  crdt::ReadTransaction txn = crdt::begin_read(doc);
  // A root that is absent gives a null pointer, and its part of the summary simply stays at zero.
  if (crdt::SharedType* objects = crdt::get_root(txn, "objects")) {
    crdt::MapCursor cursor(*objects);
    while (auto entry = crdt::map_entries_next(cursor, txn)) {
      const crdt::DocValue record = crdt::value_to_json(txn, entry->value);
      // A record written whole as a plain object reads as a map like a shared one.
      if (record.is(crdt::DocValue::Kind::Map)) count_record(stats, record.as_map());
    }
  }
  if (crdt::SharedType* connections = crdt::get_root(txn, "connections")) {
    crdt::MapCursor cursor(*connections);
    while (auto entry = crdt::map_entries_next(cursor, txn)) {
      // Counted before the shape is checked: an entry that is not a map still counts as a
      // connection but cannot supply an update time.
      ++stats.connection_count;
      const crdt::DocValue thread = crdt::value_to_json(txn, entry->value);
      if (thread.is(crdt::DocValue::Kind::Map)) {
        stats.last_updated_at = std::max(stats.last_updated_at, updated_at_of(thread.as_map()));
      }
    }
  }
  return stats;
}

json::Value stats_value(const FolderStats& s) {
  json::Value v = json::Value::object();
  v["objectCount"] = s.object_count;
  v["noteCount"] = s.note_count;
  v["mediaCount"] = s.media_count;
  v["pinMapCount"] = s.pin_map_count;
  v["pollCount"] = s.poll_count;
  v["todoCount"] = s.todo_count;
  v["linkCount"] = s.link_count;
  v["eventCount"] = s.event_count;
  v["contactCount"] = s.contact_count;
  v["signupCount"] = s.signup_count;
  v["documentCount"] = s.document_count;
  v["connectionCount"] = s.connection_count;
  v["lastUpdatedAt"] = s.last_updated_at;
  json::Value events = json::Value::array();
  for (const StatsEvent& e : s.events) {
    json::Value event = json::Value::object();
    event["date"] = e.date;
    event["repeat"] = e.repeat;
    event["eventType"] = e.event_type;
    events.push_back(std::move(event));
  }
  v["events"] = std::move(events);
  return v;
}

}  // namespace

// The view points into the record's own text and must not outlive it. A value of another type is
// treated as absent, not converted.
std::optional<std::string_view> string_field(const crdt::ValueMap& record, std::string_view key) {
  const crdt::DocValue* value = record.find(key);
  if (value == nullptr || !value->is(crdt::DocValue::Kind::String)) return std::nullopt;
  return value->as_string();
}

std::uint64_t updated_at_of(const crdt::ValueMap& record) {
  const crdt::DocValue* value = record.find("updatedAt");
  if (value == nullptr) return 0;
  if (value->is(crdt::DocValue::Kind::BigInt)) {
    const std::int64_t n = value->as_big_int();
    // Negative times are clamped first, since casting -1 to unsigned would give the largest value
    // and win every later maximum.
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  if (value->is(crdt::DocValue::Kind::Number)) {
    const double x = value->as_number();
    // Written as a negated comparison because NaN fails each ordering test; a plain test for zero
    // or less would let it through to the cast.
    if (!(x > 0)) return 0;  // NaN too
    // 2^64: the first double a uint64 cannot hold (converting it or more is undefined).
    constexpr double kBeyond = 18446744073709551616.0;
    if (x >= kBeyond) return std::numeric_limits<std::uint64_t>::max();
    // The fraction is cut off, so 1500.9 becomes 1500.
    return static_cast<std::uint64_t>(x);
  }
  return 0;
}

// Maps the accepted names onto four: work becomes workshop and open becomes deadline. An absent or
// unknown type equals none of them and falls through to gathering. The results are literals, so
// the views stay valid.
std::string_view normalize_event_type(std::optional<std::string_view> type) {
  if (type == "meeting") return "meeting";
  if (type == "workshop" || type == "work") return "workshop";
  if (type == "deadline" || type == "open") return "deadline";
  return "gathering";
}

bool is_stats_date(std::string_view date) {
  // The exact length comes first, so the loop meets both dash positions: 2024-05-01 passes and
  // 2024-5-1 fails. Only the shape is tested, not whether the month or day exists.
  if (date.size() != 10) return false;
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    const char c = date[i];
    if (dash ? c != '-' : (c < '0' || c > '9')) return false;
  }
  return true;
}

// Because the function is noexcept, an escaping exception would end the program; the handler turns
// it into an all-zero summary. A snapshot that fails to decode gives the same result, so callers
// cannot tell either from an empty board.
FolderStats board_stats(crdt::ByteView snapshot) noexcept {
  try {
    return read_board(snapshot).value_or(FolderStats{});
  } catch (...) {
    // Whatever one board holds, the others are still counted.
    return FolderStats{};
  }
}

Response folder_stats_json(const FolderStatsMap& stats) {
  // Starting from an object makes an empty map serialise as empty braces rather than null.
  json::Value body = json::Value::object();
  for (const auto& [id, s] : stats)
    body[id] = stats_value(s);
  return Response::json(http::status::ok, json::compact(body));
}

}  // namespace pavlet
