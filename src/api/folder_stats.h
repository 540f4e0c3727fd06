// The summary of a case file's board that GET "/api/folders/stats" answers: counts of its
// records by kind and of its threads, its last change, and its dated events, read from a
// snapshot of the board in a private document. Reading a board never fails on content: a
// snapshot that does not decode or apply gives the all-zero summary, and records of unexpected
// shape count by the rules below.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crdt/encoding.h"
#include "crdt/value.h"
#include "src/http/http_message.h"

namespace pavlet {

// One dated event of a board.
struct StatsEvent {
  std::string date;        // "YYYY-MM-DD" by position (see is_stats_date)
  std::string repeat;      // as stored; "none" when the record has no text there
  std::string event_type;  // "eventType", after normalize_event_type

  friend bool operator==(const StatsEvent&, const StatsEvent&) = default;
};

// The summary of one board. The fields are in the order of the JSON members.
struct FolderStats {
  std::uint32_t object_count = 0;      // every record but the case-file card
  std::uint32_t note_count = 0;        // "text", "label"
  std::uint32_t media_count = 0;       // "image", "video"
  std::uint32_t pin_map_count = 0;     // "pinMap"
  std::uint32_t poll_count = 0;        // "poll"
  std::uint32_t todo_count = 0;        // "todo"
  std::uint32_t link_count = 0;        // "folderLink"
  std::uint32_t event_count = 0;       // "event", dated or not
  std::uint32_t contact_count = 0;     // "contactCard"
  std::uint32_t signup_count = 0;      // "signup"
  std::uint32_t document_count = 0;    // "document"
  std::uint32_t connection_count = 0;  // entries of "connections", whatever they hold
  // The largest "updatedAt" of the counted records and the threads; 0 when none has one.
  std::uint64_t last_updated_at = 0;
  // The event records whose date passes is_stats_date, in the order they were met.
  std::vector<StatsEvent> events;

  friend bool operator==(const FolderStats&, const FolderStats&) = default;
};

// The reply: case-file id to its board's summary.
using FolderStatsMap = std::map<std::string, FolderStats, std::less<>>;

// The text under `key` of a record read as a plain map; none when the key is missing or holds
// anything but a text.
std::optional<std::string_view> string_field(const crdt::ValueMap& record, std::string_view key);

// The record's "updatedAt" in milliseconds: a 64-bit integer as it is (0 when negative); a
// floating-point number above 0 truncated toward zero (the largest value when beyond the
// unsigned 64-bit range); 0 for 0, negative numbers, NaN, a missing key or any other kind.
std::uint64_t updated_at_of(const crdt::ValueMap& record);

// The event kind the statistics (and the backup) report: "meeting", "workshop" and "deadline"
// as they are, the older "work" as "workshop" and "open" as "deadline", everything else (other
// letter case and no text included) "gathering".
std::string_view normalize_event_type(std::optional<std::string_view> type);

// Whether an event's date has the form YYYY-MM-DD: ten bytes, ASCII digits but for "-" at the
// fifth and eighth. Only positions are checked: "2025-13-45" passes, "2025-2-03" does not.
bool is_stats_date(std::string_view date);

// The summary of a board from the whole state of its document (one v1 update; empty for a
// board never edited). Never fails and never throws: a snapshot that cannot be decoded or
// applied, or any failure while reading it, gives the all-zero summary.
FolderStats board_stats(crdt::ByteView snapshot) noexcept;

// 200 with the map as compact JSON: per case file an object with the twelve counts and
// "lastUpdatedAt" as decimal integers, then "events" as objects {"date","repeat","eventType"}.
Response folder_stats_json(const FolderStatsMap& stats);

}  // namespace pavlet
