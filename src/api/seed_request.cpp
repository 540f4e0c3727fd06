/*
 * Turns the untyped text of a seed request into checked values. Media URLs are cut into views of
 * the caller's string and copied only into ids that parse, while the meta text goes through a
 * strict JSON parse and then field by field, the first failure ending it with its reason.
 */
#include "src/api/seed_request.h"

#include <utility>

#include "src/base/ids.h"
#include "src/base/json_reader.h"

namespace pavlet {

namespace {

constexpr std::string_view kFolderMediaPrefix = "/media/folders/";

}  // namespace

bool is_new_folder_id(std::string_view id) {
  return id.size() == kNewFolderIdLength && is_segment_id(id);
}

std::optional<MediaRef> parse_media_url(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (!url.starts_with(kFolderMediaPrefix)) return std::nullopt;
  url.remove_prefix(kFolderMediaPrefix.size());
  std::vector<std::string_view> pieces;
  for (;;) {
    // Empty pieces are kept, so "f1/k/m1" gives three pieces but "f1/k/m1/" gives four and is
    // refused below.
    auto slash = url.find('/');
    pieces.push_back(url.substr(0, slash));
    if (slash == std::string_view::npos) break;
    url.remove_prefix(slash + 1);
  }
  if (pieces.size() != 3) return std::nullopt;
  auto folder = SegmentId::parse(pieces[0]);
  auto kind = parse_media_kind(pieces[1]);
  auto media = SegmentId::parse(pieces[2]);
  if (!folder || !kind || !media) return std::nullopt;
  return MediaRef{std::move(folder).value(), *kind, std::move(media).value()};
}

Result<SeedMeta, std::string> parse_seed_meta(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return Err{std::move(parsed).error().message};
  const json::Value& value = *parsed;
  PAVLET_TRY_ASSIGN(auto fields, json::Fields::of(value, "the new case file's meta"));
  SeedMeta meta;
  PAVLET_TRY_ASSIGN(meta.id, fields.text("id"));
  PAVLET_TRY_ASSIGN(meta.name, fields.text("name"));
  PAVLET_TRY_ASSIGN(meta.color, fields.text("color"));
  // Tested first because `media` may be absent, which leaves the list empty; one entry that is not
  // a string refuses the whole meta.
  if (value.contains("media")) {
    PAVLET_TRY_ASSIGN(const json::Value* media, fields.array("media"));
    for (const json::Value& url : *media) {
      if (!url.is_string()) return Err{std::string("invalid type in `media`: expected strings")};
      meta.media.push_back(url.get<std::string>());
    }
  }
  return meta;
}

}  // namespace pavlet
