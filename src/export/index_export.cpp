/*
 * Exports the index of people as one JSON or Markdown file with a copy of its media beside it.
 * export_index drives the steps: it snapshots the room, loads the document, brings each card into
 * a fixed shape with make_export_card, sorts the cards, plans the media copy, writes the file and
 * then copies the media. Both formats start from the same sorted cards. The plan must come before
 * the writing, because Markdown links use the names the copy will give. The first step to fail
 * ends the export with its text, and what earlier steps wrote stays on disk.
 */
#include "src/export/index_export.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <numeric>
#include <utility>

#include <fmt/format.h>

#include "src/base/office_layout.h"
#include "src/base/utf8.h"
#include "src/base/version.h"
#include "src/export/board_read.h"
#include "src/export/export_files.h"

namespace pavlet {
namespace {

namespace fs = std::filesystem;

// A card holds its contact lines as flat members, each keyed by this prefix and the line's id, not
// as an array.
constexpr std::string_view kLinePrefix = "line:";

// A missing member or one of another type reads as empty, so callers need not check a card's shape
// first.
std::string text_member(const ExportJson& object, std::string_view key) {
  if (!object.is_object()) return std::string();
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::string();
  return it->get<std::string>();
}

// Gives 0 for a value that is missing, negative or not an integer, and such entries sort first.
// Both integer tests are needed: to_json_value makes signed numbers, while make_export_card stores
// the unsigned result of this function, which is read again when the cards are sorted.
std::uint64_t time_member(const ExportJson& object, std::string_view key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return 0;
}

// A missing or unknown kind still gets a label, so the line is listed and not lost.
std::string_view line_label(const ExportJson& line) {
  auto it = line.find("kind");
  if (it == line.end() || !it->is_string()) return "Other";
  const auto& kind = it->get_ref<const std::string&>();
  if (kind == "phone") return "Phone";
  if (kind == "email") return "Email";
  if (kind == "signal") return "Signal";
  if (kind == "handle") return "Handle";
  if (kind == "address") return "Address";
  return "Other";
}

// "- {label}: {text}\n" when the trimmed text is not empty.
void optional_line(std::string& out, std::string_view label, std::string_view text) {
  const std::string trimmed = utf8::trim(text);
  if (!trimmed.empty()) fmt::format_to(std::back_inserter(out), "- {}: {}\n", label, trimmed);
}

// What cards are sorted by. As the name is lower-cased, "Anna" and "anna" tie and the one created
// earlier comes first.
struct CardKey {
  std::string name;  // lower-cased
  std::uint64_t created_at = 0;
};

CardKey card_key(const ExportJson& card) {
  return CardKey{full_lower_case(text_member(card, "name")), time_member(card, "createdAt")};
}

bool key_before(const CardKey& a, const CardKey& b) {
  // Compares UTF-8 bytes, not the alphabet of a language: "émile" comes after "zoe".
  if (a.name != b.name) return a.name < b.name;
  return a.created_at < b.created_at;
}

}  // namespace

// Goes from UTF-8 to UTF-16, lower-cases there and goes back. Each of the three ICU steps is
// called twice, first without a buffer to learn the length, then to fill a string of that size. If
// a step fails, the text is returned as given, so a sort key exists in every case.
std::string full_lower_case(std::string_view text) {
  // ICU counts in int32_t; stopping at a quarter of its range leaves room for text that grows on
  // the way.
  if (text.size() > INT32_MAX / 4) return std::string(text);
  const auto length = static_cast<int32_t>(text.size());
  UErrorCode status = U_ZERO_ERROR;
  int32_t wide_length = 0;
  u_strFromUTF8WithSub(nullptr, 0, &wide_length, text.data(), length, 0xFFFD, nullptr, &status);
  // A measuring call with no buffer normally ends in U_BUFFER_OVERFLOW_ERROR, so that code is not
  // a failure here. Malformed bytes do not fail either: each bad sequence is replaced by U+FFFD.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::u16string wide(static_cast<std::size_t>(wide_length), u'\0');
  // ICU functions return at once when status already holds an error, so the overflow from
  // measuring must be cleared or the filling call would do nothing.
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(wide.data(), wide_length, nullptr, text.data(), length, 0xFFFD, nullptr,
                       &status);
  // The buffer has no room for a terminator. ICU reports that as a warning, which U_FAILURE does
  // not count.
  if (U_FAILURE(status)) return std::string(text);

  // Lower-casing may lengthen the text (U+0130 becomes two units): ask for the length first.
  status = U_ZERO_ERROR;
  // The empty locale selects ICU's root rules, so the order of cards does not depend on the
  // language set on the machine.
  const int32_t lower_length = u_strToLower(nullptr, 0, wide.data(), wide_length, "", &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::u16string lower(static_cast<std::size_t>(lower_length), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(lower.data(), lower_length, wide.data(), wide_length, "", &status);
  if (U_FAILURE(status)) return std::string(text);

  status = U_ZERO_ERROR;
  int32_t out_length = 0;
  u_strToUTF8(nullptr, 0, &out_length, lower.data(), lower_length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::string out(static_cast<std::size_t>(out_length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_length, nullptr, lower.data(), lower_length, &status);
  if (U_FAILURE(status)) return std::string(text);
  return out;
}

std::vector<ExportJson> collect_card_lines(const ExportJson& card) {
  std::vector<ExportJson> lines;
  if (!card.is_object()) return lines;
  const auto& members = card.get_ref<const ExportJson::object_t&>();
  // The members are an ordered map, so keys with the prefix lie side by side: lower_bound finds
  // the first and the loop stops at the first key without it. Among "createdAt", "line:a",
  // "line:b" and "name", only the two lines are taken.
  for (auto it = members.lower_bound(kLinePrefix); it != members.end(); ++it) {
    if (!std::string_view(it->first).starts_with(kLinePrefix)) break;
    if (!it->second.is_object()) continue;
    ExportJson line = it->second;
    // Key "line:a1" gives id "a1", replacing an "id" the line may hold. by_created_at_then_id
    // needs it to settle equal times.
    line["id"] = it->first.substr(kLinePrefix.size());
    lines.push_back(std::move(line));
  }
  return lines;
}

bool by_created_at_then_id(const ExportJson& a, const ExportJson& b) {
  const std::uint64_t ca = time_member(a, "createdAt");
  const std::uint64_t cb = time_member(b, "createdAt");
  if (ca != cb) return ca < cb;
  return text_member(a, "id") < text_member(b, "id");
}

// Builds both keys on every call, so it suits single comparisons; sort_export_cards gives the same
// order for a whole list.
bool by_name_then_created_at(const ExportJson& a, const ExportJson& b) {
  return key_before(card_key(a), card_key(b));
}

// The result has the same nine members for every card: absent ones become "" or 0, and members not
// named here are dropped. Lines are different, as they keep all members they were stored with.
ExportJson make_export_card(std::string_view id, const ExportJson& card) {
  std::vector<ExportJson> lines = collect_card_lines(card);
  std::stable_sort(lines.begin(), lines.end(), by_created_at_then_id);
  ExportJson out = ExportJson::object();
  out["createdAt"] = time_member(card, "createdAt");
  out["id"] = id;
  out["lines"] = std::move(lines);
  out["name"] = text_member(card, "name");
  out["note"] = text_member(card, "note");
  out["org"] = text_member(card, "org");
  out["photoPath"] = text_member(card, "photoPath");
  out["role"] = text_member(card, "role");
  out["updatedAt"] = time_member(card, "updatedAt");
  return out;
}

void sort_export_cards(std::vector<ExportJson>& cards) {
  // Each card's key is made once: lower-casing is not cheap.
  std::vector<CardKey> keys;
  keys.reserve(cards.size());
  for (const ExportJson& card : cards)
    keys.push_back(card_key(card));
  std::vector<std::size_t> order(cards.size());
  std::iota(order.begin(), order.end(), 0);
  // Positions are sorted, not cards, so keys[i] keeps belonging to cards[i]. The sort is stable:
  // cards with equal name and time stay as they came, which in export_index is by ascending id.
  std::stable_sort(order.begin(), order.end(),
                   [&keys](std::size_t a, std::size_t b) { return key_before(keys[a], keys[b]); });
  std::vector<ExportJson> sorted;
  sorted.reserve(cards.size());
  // order holds each position once, so no card is read after it was moved from.
  for (std::size_t i : order)
    sorted.push_back(std::move(cards[i]));
  cards = std::move(sorted);
}

// Expects cards shaped by make_export_card and already sorted; it writes them in the order given.
std::string render_index_markdown(std::string_view office_name,
                                  const std::vector<ExportJson>& cards, std::string_view timestamp,
                                  const CopiedMedia* media) {
  std::string out = "# The index\n\n";
  fmt::format_to(std::back_inserter(out), "_Exported {} from the {} office._\n\n", timestamp,
                 office_name);
  for (const ExportJson& card : cards) {
    const std::string name = utf8::trim(text_member(card, "name"));
    fmt::format_to(std::back_inserter(out), "## {}\n", name.empty() ? "(no name)" : name);
    optional_line(out, "Role", text_member(card, "role"));
    optional_line(out, "Organization", text_member(card, "org"));
    if (auto lines = card.find("lines"); lines != card.end() && lines->is_array()) {
      for (const ExportJson& line : *lines) {
        if (line.is_object()) optional_line(out, line_label(line), text_member(line, "value"));
      }
    }
    optional_line(out, "Note", text_member(card, "note"));
    const std::string photo = utf8::trim(text_member(card, "photoPath"));
    if (!photo.empty()) {
      const std::string id = media_file_name(photo);
      // The link is looked up by the stored file's name, the last part of the photo path. Without
      // media that stored name is used as it is.
      fmt::format_to(std::back_inserter(out), "- Photograph: {}/{}\n", kIndexMediaName,
                     media != nullptr ? media->link_name(id) : id);
    }
    out += '\n';
  }
  return out;
}

asio::awaitable<Result<fs::path, std::string>> export_index(IndexExport job, BoardServer& server) {
  // Arguments are named before they are awaited: GCC 12 destroys temporaries inside a co_await
  // expression twice.
  RoomKey key = RoomKey::index();
  std::optional<BoardOffice> office = BoardOffice{job.office_dir, job.office_id};
  auto snapshot = co_await snapshot_room(server, std::move(key), std::move(office));
  if (!snapshot.ok())
    co_return Err{fmt::format("Failed to snapshot the index: {}", snapshot.error())};
  auto doc = load_snapshot(*snapshot);
  if (!doc.ok()) {
    if (doc.error().step == SnapshotError::Step::kDecode) {
      co_return Err{fmt::format("Failed to decode index snapshot: {}", doc.error().message)};
    }
    co_return Err{fmt::format("Failed to apply index snapshot: {}", doc.error().message)};
  }

  std::vector<ExportJson> cards;
  for (const auto& [id, card] : read_index_cards(*doc))
    cards.push_back(make_export_card(id, card));
  sort_export_cards(cards);

  fs::path media_source = job.office_dir / kIndexDirName / kMediaDirName;
  const MediaSource media = co_await look_at_media(std::move(media_source));
  fs::path file;
  if (job.format == ExportFormat::kJson) {
    file = job.export_root / kIndexJsonName;
    ExportJson document = ExportJson::object();
    document["appVersion"] = kAppVersion;
    document["cards"] = std::move(cards);
    // The JSON library reads a list of pairs that each begin with a string as an object, so this
    // gives {"id", "name"} and not nested arrays.
    document["office"] = {{"id", job.office_id}, {"name", job.office_name}};
    document["timestamp"] = now_timestamp(job.clock);
    auto text = render_export_json(document);
    // The whole text is rendered before the file is opened, so a card with bad UTF-8 leaves no
    // partial file.
    if (!text.ok()) co_return Err{std::move(text).error()};
    auto written = co_await write_export_file(file, std::move(*text));
    if (!written.ok())
      co_return Err{fmt::format("Failed to write JSON: {}", written.error().message)};
  } else {
    file = job.export_root / kIndexMarkdownName;
    const CopiedMedia copied = media.copied();
    std::string text =
        render_index_markdown(job.office_name, cards, now_timestamp(job.clock), &copied);
    auto written = co_await write_export_file(file, std::move(text));
    if (!written.ok()) {
      co_return Err{fmt::format("Failed to write Markdown: {}", written.error().message)};
    }
  }

  fs::path media_copy = job.export_root / kIndexMediaName;
  // Both formats get here with their file already written. If the copy fails, that file stays, but
  // the caller receives the error instead of its path.
  auto copied = co_await copy_looked_at_media(media, std::move(media_copy),
                                              "Failed to create index media dir: ");
  if (!copied.ok()) co_return Err{std::move(copied).error()};
  co_return file;
}

}  // namespace pavlet
