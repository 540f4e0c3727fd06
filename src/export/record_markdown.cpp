/*
 * Turns one board record into Markdown appended to the caller's string. render_record_markdown
 * picks a block writer by the record's "type", and the writers read fields through small helpers
 * that turn missing or mistyped values into fallbacks, so a malformed field does not stop the
 * export. Entries stored under prefixed keys, such as pins, slots, claims and to-do items, are
 * gathered as pointers into the record, then sorted where their order matters. The context can
 * supply ready note texts and the names of copied media; both are optional.
 */
#include "src/export/record_markdown.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "src/api/folder_stats.h"
#include "src/base/utf8.h"
#include "src/media/media.h"

namespace pavlet {
namespace {

constexpr std::string_view kMissingMedia = "(missing media)";

// The text under `key`; none when missing or not a JSON string.
std::optional<std::string_view> text_field(const ExportJson& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  // The view points into the record's own string, so it is valid only while the record lives
  // unchanged.
  return std::string_view(it->get_ref<const std::string&>());
}

std::string_view text_or_empty(const ExportJson& record, std::string_view key) {
  return text_field(record, key).value_or(std::string_view());
}

bool is_blank(std::string_view text) {
  return utf8::trim(text).empty();
}

// The heading, trimmed, when present and not blank.
std::optional<std::string> trimmed_heading(const ExportJson& record) {
  auto heading = text_field(record, "heading");
  if (!heading) return std::nullopt;
  std::string trimmed = utf8::trim(*heading);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The heading as it is when present, else `fallback`.
std::string_view heading_or(const ExportJson& record, std::string_view fallback) {
  // The fallback covers a missing or non-text heading only; an empty heading stays empty, unlike
  // with trimmed_heading.
  return text_field(record, "heading").value_or(fallback);
}

// A JSON number as an unsigned integer, truncated toward zero: negative numbers give 0, so do
// other types and a missing value.
std::uint64_t truncated_unsigned(const ExportJson* value) {
  if (value == nullptr) return 0;
  // Unsigned comes first because is_number_integer is true for unsigned values too, and reading
  // one above the int64 range as int64 would make it negative and so 0.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  if (value->is_number_float()) {
    const double x = value->get<double>();
    // Written as a negation so that NaN, which fails every comparison, gives 0 as well.
    if (!(x > 0)) return 0;
    constexpr double kBeyond = 18446744073709551616.0;  // 2^64
    // Converting a double outside the target's range is undefined behaviour, so values from 2^64
    // up are capped before the cast.
    if (x >= kBeyond) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
  }
  return 0;
}

// A JSON integer that is 0 or more; anything else (fractions, negative numbers) gives 0.
std::uint64_t non_negative_integer(const ExportJson* value) {
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  // Floats end here, even whole ones: 5.0 gives 0, whereas truncated_unsigned gives 5.
  return 0;
}

// Gives a pointer into `object`, or null when the key is missing or `object` is not an object. A
// JSON null under the key still gives a pointer, so callers check the type as well.
const ExportJson* member(const ExportJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The places of a sign-up slot: a number rounded half away from zero into 1..24; 1 otherwise.
std::uint64_t slot_places(const ExportJson& slot) {
  const ExportJson* places = member(slot, "places");
  if (places == nullptr || !places->is_number()) return 1;
  const double rounded = std::round(places->get<double>());
  // The clamp is done on the double, so a huge number never reaches the cast. 2.5 places give 3, 0
  // gives 1 and 100 gives 24.
  return static_cast<std::uint64_t>(std::clamp(rounded, 1.0, 24.0));
}

// The media name of a media record's link.
std::string media_link(const ExportJson& record, const RecordMarkdownContext& context) {
  auto path = text_field(record, "filePath");
  if (!path) return std::string(kMissingMedia);
  std::string id = media_file_name(*path);
  // Without a list of copied media the id itself serves as the file name.
  if (context.media == nullptr || id.empty()) return id;
  return context.media->link_name(id);
}

// The media line before this ends in a single newline, so the leading "\n" sets the caption off as
// its own paragraph. Without a caption only the closing blank line is written.
void caption_line(std::string& out, std::string_view caption) {
  if (!caption.empty()) fmt::format_to(std::back_inserter(out), "\n_{}_\n", caption);
  out += '\n';
}

void text_block(const ExportJson& record, std::string& out, const RecordMarkdownContext& context) {
  if (auto heading = trimmed_heading(record))
    fmt::format_to(std::back_inserter(out), "### {}\n\n", *heading);
  std::string body;
  const std::string* note = nullptr;
  if (context.note_texts != nullptr) {
    if (auto id = text_field(record, "id")) {
      auto it = context.note_texts->find(*id);
      if (it != context.note_texts->end()) note = &it->second;
    }
  }
  // A note text found for the record's id replaces "content" even when it is blank; the block then
  // has no body. It is written as it stands, while "content" first goes through strip_markup.
  body = note != nullptr ? *note : strip_markup(text_or_empty(record, "content"));
  if (!is_blank(body)) {
    out += body;
    out += "\n\n";
  }
}

void pin_map_block(const ExportJson& record, std::string& out,
                   const RecordMarkdownContext& context) {
  const std::string_view title = heading_or(record, "Map");
  fmt::format_to(std::back_inserter(out), "### {}\n\n![{}](media/{})\n", title, title,
                 media_link(record, context));
  // Only pins whose value is an object count. One gives "1 pin", two give "2 pins", and none
  // leaves the line out.
  const std::size_t pins = collect_prefixed_entries(record, "pin:").size();
  if (pins > 0) {
    fmt::format_to(std::back_inserter(out), "\n_{} pin{}_\n", pins, pins == 1 ? "" : "s");
  }
  out += '\n';
}

void document_block(const ExportJson& record, std::string& out) {
  const std::string_view file_name = text_or_empty(record, "fileName");
  std::string title;
  // The title is the first of these that is there: a heading that is not blank, the file name,
  // "Document".
  if (auto heading = trimmed_heading(record)) {
    title = std::move(*heading);
  } else {
    title = file_name.empty() ? std::string("Document") : std::string(file_name);
  }
  std::string link;
  if (auto path = text_field(record, "filePath")) {
    const std::string id = media_file_name(*path);
    if (!id.empty()) link = stored_file_name(id, file_name);
  }
  // Without a file name the stored name doubles as the link text.
  const std::string_view link_text = file_name.empty() ? std::string_view(link) : file_name;
  fmt::format_to(std::back_inserter(out), "### {}\n\n- File: [{}](media/{}), {} bytes\n\n", title,
                 link_text, link, non_negative_integer(member(record, "size")));
}

void contact_block(const ExportJson& record, std::string& out) {
  // The heading line is written even for a blank name, while a blank role drops its line.
  fmt::format_to(std::back_inserter(out), "### {}\n\n", utf8::trim(text_or_empty(record, "name")));
  const std::string role = utf8::trim(text_or_empty(record, "role"));
  if (!role.empty()) fmt::format_to(std::back_inserter(out), "- Role: {}\n", role);
  out += '\n';
}

// Labels the normalized event type; whatever is not one of the three named kinds reads as
// "Gathering".
std::string_view event_kind_label(const ExportJson& record) {
  const std::string_view kind = normalize_event_type(text_field(record, "eventType"));
  if (kind == "meeting") return "Meeting";
  if (kind == "workshop") return "Workshop";
  if (kind == "deadline") return "Deadline";
  return "Gathering";
}

void event_block(const ExportJson& record, std::string& out) {
  // Built up in steps: an empty date, the time "10:00" and the repeat "weekly" give "(no date) at
  // 10:00, every week". Other repeat values add nothing.
  std::string when(text_or_empty(record, "date"));
  if (when.empty()) when = "(no date)";
  const std::string_view time = text_or_empty(record, "time");
  if (!time.empty()) fmt::format_to(std::back_inserter(when), " at {}", time);
  const std::string_view repeat = text_field(record, "repeat").value_or("none");
  if (repeat == "weekly") when += ", every week";
  if (repeat == "monthly") when += ", every month";
  if (repeat == "yearly") when += ", every year";

  fmt::format_to(std::back_inserter(out), "### {}\n\n- Kind: {}\n- When: {}\n",
                 heading_or(record, "Event"), event_kind_label(record), when);
  const std::string content = utf8::trim(text_or_empty(record, "content"));
  if (!content.empty()) fmt::format_to(std::back_inserter(out), "\n{}\n", content);
  out += '\n';
}

void todo_block(const ExportJson& record, std::string& out) {
  fmt::format_to(std::back_inserter(out), "### {}\n\n", heading_or(record, "To-Do"));
  auto items = collect_todo_items(record);
  // Keys are unique, so the order is total and a plain sort is stable enough.
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    // Items without a usable "createdAt" count as 0 and so come first, ordered by key among
    // themselves.
    const std::uint64_t ca = non_negative_integer(member(*a.second, "createdAt"));
    const std::uint64_t cb = non_negative_integer(member(*b.second, "createdAt"));
    return ca != cb ? ca < cb : a.first < b.first;
  });
  for (const auto& [key, item] : items) {
    const ExportJson* done = member(*item, "done");
    // The type is checked before get<bool>, which throws on other types; a "done" of 1 or "true"
    // stays unticked.
    const bool ticked = done != nullptr && done->is_boolean() && done->get<bool>();
    fmt::format_to(std::back_inserter(out), "- [{}] {}\n", ticked ? "x" : " ",
                   text_or_empty(*item, "text"));
  }
  out += '\n';
}

// Entries sorted by a truncated number under `key`, ties by id.
void sort_entries_by(std::vector<std::pair<std::string, const ExportJson*>>& entries,
                     std::string_view key) {
  // The numbers are truncated before they are compared, so 12.7 and 12.2 tie and the id decides.
  // Ids are unique within one prefix, which makes the order total and the result repeatable.
  std::sort(entries.begin(), entries.end(), [key](const auto& a, const auto& b) {
    const std::uint64_t na = truncated_unsigned(member(*a.second, key));
    const std::uint64_t nb = truncated_unsigned(member(*b.second, key));
    return na != nb ? na < nb : a.first < b.first;
  });
}

void signup_block(const ExportJson& record, std::string& out) {
  fmt::format_to(std::back_inserter(out), "### {}\n\n",
                 trimmed_heading(record).value_or("Sign-up sheet"));
  auto slots = collect_prefixed_entries(record, "slot:");
  auto claims = collect_prefixed_entries(record, "claim:");
  sort_entries_by(slots, "createdAt");
  // Claims are sorted once, by "at". Each slot below picks its own from this list in that order,
  // and the order decides who gets a place and who is in reserve.
  sort_entries_by(claims, "at");
  for (const auto& [slot_id, slot] : slots) {
    const std::string label = utf8::trim(text_or_empty(*slot, "label"));
    const std::string when = utf8::trim(text_or_empty(*slot, "when"));
    const std::uint64_t places = slot_places(*slot);
    std::vector<std::string> names;
    for (const auto& [claim_id, claim] : claims) {
      auto claimed_slot = text_field(*claim, "slotId");
      // Claims name their slot by the bare id, the key without "slot:", just as
      // collect_prefixed_entries returns it.
      if (!claimed_slot || *claimed_slot != slot_id) continue;
      std::string name = utf8::trim(text_or_empty(*claim, "name"));
      // A claim with a blank name is dropped here and so takes up no place.
      if (!name.empty()) names.push_back(std::move(name));
    }
    // With 2 places and 3 names the line reads "2 of 2", the first two names are numbered and the
    // third becomes a reserve.
    const std::size_t taken = std::min<std::uint64_t>(places, names.size());
    fmt::format_to(std::back_inserter(out), "**{}**{}, {} of {}\n\n", label,
                   when.empty() ? std::string() : fmt::format(" ({})", when), taken, places);
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i < taken) {
        fmt::format_to(std::back_inserter(out), "{}. {}\n", i + 1, names[i]);
      } else {
        fmt::format_to(std::back_inserter(out), "- Reserve: {}\n", names[i]);
      }
    }
    out += '\n';
  }
}

void poll_block(const ExportJson& record, std::string& out) {
  fmt::format_to(std::back_inserter(out), "### {}\n\n| Option | Votes |\n|---|---|\n",
                 heading_or(record, "Poll"));
  for (const auto& [option, count] : poll_counts(record))
    fmt::format_to(std::back_inserter(out), "| {} | {} |\n", option, count);
  out += '\n';
}

// The indices a voter chose: the distinct integral numbers of a "selectedOptions" array that
// are at least 0 and below `options`, in first-seen order.
std::vector<std::uint64_t> read_selection(const ExportJson& vote, std::size_t options) {
  std::vector<std::uint64_t> chosen;
  const ExportJson* selected = member(vote, "selectedOptions");
  if (selected == nullptr || !selected->is_array()) return chosen;
  for (const ExportJson& index : *selected) {
    std::optional<std::uint64_t> n;
    if (index.is_number_unsigned()) {
      n = index.get<std::uint64_t>();
    } else if (index.is_number_integer()) {
      if (index.get<std::int64_t>() >= 0) n = static_cast<std::uint64_t>(index.get<std::int64_t>());
    } else if (index.is_number_float()) {
      const double x = index.get<double>();
      // The bound is checked before the cast, which keeps the cast in range. 2.0 counts as index
      // 2, while 2.5 is passed over.
      if (x >= 0 && std::trunc(x) == x && x < static_cast<double>(options)) {
        n = static_cast<std::uint64_t>(x);
      }
    }
    // Dropping repeats keeps a voter from counting twice for one option. With 3 options, [1, 1,
    // 2.0, 5] gives 1 and 2. The bound also lets poll_counts index its list without a further
    // check.
    if (n && *n < options && std::find(chosen.begin(), chosen.end(), *n) == chosen.end()) {
      chosen.push_back(*n);
    }
  }
  return chosen;
}

constexpr std::string_view kVotePrefix = "vote:";

}  // namespace

std::vector<std::pair<std::string, const ExportJson*>> collect_prefixed_entries(
    const ExportJson& record, std::string_view prefix) {
  // Each pair holds the rest of the key and a pointer into `record`, so the record must outlive
  // the list and stay unchanged.
  std::vector<std::pair<std::string, const ExportJson*>> entries;
  if (!record.is_object()) return entries;
  // Keys are sorted: the prefixed ones stand together from the first key not below the prefix.
  const auto& object = record.get_ref<const ExportJson::object_t&>();
  for (auto it = object.lower_bound(prefix); it != object.end(); ++it) {
    if (!std::string_view(it->first).starts_with(prefix)) break;
    // Values that are not objects are skipped, so callers can look up members in each entry
    // directly.
    if (it->second.is_object()) entries.emplace_back(it->first.substr(prefix.size()), &it->second);
  }
  return entries;
}

std::vector<std::pair<std::string, const ExportJson*>> collect_todo_items(
    const ExportJson& record) {
  constexpr std::string_view kItemPrefix = "item:";
  auto entries = collect_prefixed_entries(record, kItemPrefix);
  // To-do items are known by their full key, so the prefix goes back on. All keys get the same
  // one, which leaves their order as it was.
  for (auto& entry : entries)
    entry.first.insert(0, kItemPrefix);
  return entries;
}

std::vector<std::string> collect_string_array(const ExportJson& array) {
  std::vector<std::string> texts;
  if (!array.is_array()) return texts;
  for (const ExportJson& item : array) {
    // Other values are left out without a gap: ["A", 5, "B"] gives "A" at 0 and "B" at 1.
    if (item.is_string()) texts.push_back(item.get<std::string>());
  }
  return texts;
}

std::vector<std::pair<std::string, std::uint64_t>> poll_counts(const ExportJson& record) {
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  if (!record.is_object()) return counts;
  if (const ExportJson* options = member(record, "options")) {
    // Every option starts at 0, so one without votes still gets its row. Its position in this list
    // is the index that votes refer to.
    for (std::string& option : collect_string_array(*options))
      counts.emplace_back(std::move(option), 0);
  }
  const std::size_t n = counts.size();

  // Holds one selection per voter, merged from the "votes" member and the "vote:" keys. The keys
  // are read second so that they override. Say "votes" has u1 on option 0 and u2 on option 1,
  // "vote:u1" selects 1 and "vote:u2" selects nothing: option 0 ends with no votes and option 1
  // with one.
  std::unordered_map<std::string, std::vector<std::uint64_t>> votes;
  if (const ExportJson* earlier = member(record, "votes");
      earlier != nullptr && (earlier->is_array() || earlier->is_object())) {
    for (const ExportJson& vote : *earlier) {
      if (!vote.is_object()) continue;
      auto voter = text_field(vote, "clientId");
      if (!voter || voter->empty()) continue;
      auto selection = read_selection(vote, n);
      // Within "votes" a voter's later entry replaces the earlier one, but an entry without a
      // valid index changes nothing.
      if (!selection.empty()) votes[std::string(*voter)] = std::move(selection);
    }
  }
  std::unordered_set<std::string> withdrawn;
  const auto& object = record.get_ref<const ExportJson::object_t&>();
  for (auto it = object.lower_bound(kVotePrefix); it != object.end(); ++it) {
    const std::string_view key = it->first;
    if (!key.starts_with(kVotePrefix)) break;
    std::string voter(key.substr(kVotePrefix.size()));
    if (voter.empty()) continue;
    auto selection = read_selection(it->second, n);
    // Unlike in "votes", a selection with no valid index means something here: it cancels whatever
    // "votes" holds for the same voter.
    if (selection.empty()) {
      withdrawn.insert(std::move(voter));
    } else {
      votes[std::move(voter)] = std::move(selection);
    }
  }
  // The map's order is unspecified, which does not matter because the votes are only added up.
  for (const auto& [voter, selection] : votes) {
    if (withdrawn.count(voter) != 0) continue;
    for (std::uint64_t index : selection)
      ++counts[index].second;
  }
  return counts;
}

std::string strip_markup(std::string_view text) {
  constexpr std::size_t kMaxEntityName = 8;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kEntities{{
      {"amp", "&"},
      {"lt", "<"},
      {"gt", ">"},
      {"quot", "\""},
      {"apos", "'"},
      {"nbsp", " "},
  }};
  // A "<" starts a tag only when a ">" follows somewhere after it.
  const std::size_t last_close = text.rfind('>');
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '<' && last_close != std::string_view::npos && last_close > i) {
      // The search cannot fail, as a ">" is known to stand after i. That matters: npos + 1 would
      // wrap to 0 and start the scan over. "a<b>c" gives "ac", and "1 < 2" with no later ">" stays
      // whole.
      i = text.find('>', i + 1) + 1;
      continue;
    }
    if (c == '&') {
      // The window is the longest name plus its ";", so a stray "&" in running text does not pair
      // with a semicolon far away. If none is found, the "&" is copied like any other character.
      const std::string_view ahead = text.substr(i + 1, kMaxEntityName + 1);
      const std::size_t semi = ahead.find(';');
      if (semi != std::string_view::npos) {
        const std::string_view name = ahead.substr(0, semi);
        auto known = std::find_if(kEntities.begin(), kEntities.end(),
                                  [name](const auto& e) { return e.first == name; });
        if (known != kEntities.end()) {
          // The replacement goes straight to the output and is not scanned again: "&amp;lt;" gives
          // "&lt;", and "&lt;b&gt;" gives "<b>" rather than a removed tag.
          out += known->second;
        } else {
          out += text.substr(i, semi + 2);  // "&", the name and ";", as typed
        }
        // `semi` counts from after the "&", so the whole entity is semi + 2 bytes long: for
        // "&amp;" it is 3, and i moves on by 5.
        i += semi + 2;
        continue;
      }
    }
    // Copying byte by byte keeps UTF-8 text whole, since the bytes of a multi-byte character never
    // equal "<", ">", "&" or ";".
    out += c;
    ++i;
  }
  return out;
}

void render_record_markdown(const ExportJson& record, std::string& out,
                            const RecordMarkdownContext& context) {
  // A record that is not an object, has no text "type" or has a type not listed below adds nothing
  // to `out`.
  if (!record.is_object()) return;
  auto type = text_field(record, "type");
  if (!type) return;
  // The inserter refers to the string itself, not to a position in it, so it stays usable when
  // other code appends to `out` in between.
  auto appender = std::back_inserter(out);
  if (*type == "text") {
    text_block(record, out, context);
  } else if (*type == "label") {
    fmt::format_to(appender, "## {}\n\n", utf8::trim(text_or_empty(record, "content")));
  } else if (*type == "image") {
    const std::string_view caption = text_or_empty(record, "caption");
    fmt::format_to(appender, "![{}](media/{})\n", caption, media_link(record, context));
    // The caption is written twice, once as the link's text and once in italics below it.
    caption_line(out, caption);
  } else if (*type == "video") {
    const std::string_view caption = text_or_empty(record, "caption");
    fmt::format_to(appender, "[Video: {}](media/{})\n", caption, media_link(record, context));
    caption_line(out, caption);
  } else if (*type == "pinMap") {
    pin_map_block(record, out, context);
  } else if (*type == "folder") {
    // Only the folder's name is written here; nothing of its contents is rendered.
    fmt::format_to(appender, "- Folder reference: **{}**\n\n", text_or_empty(record, "name"));
  } else if (*type == "document") {
    document_block(record, out);
  } else if (*type == "contactCard") {
    contact_block(record, out);
  } else if (*type == "event") {
    event_block(record, out);
  } else if (*type == "todo") {
    todo_block(record, out);
  } else if (*type == "signup") {
    signup_block(record, out);
  } else if (*type == "poll") {
    poll_block(record, out);
  }
}

}  // namespace pavlet
