// What a request to seed a new case file carries: the "meta" part (`SeedMeta`: the new case
// file's id, name and colour and the media URLs its board refers to) and the media URLs of case
// files read as references to stored files (`parse_media_url`).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"
#include "src/media/media.h"

namespace pavlet {

// The ids the web client makes for new case files.
inline constexpr std::size_t kNewFolderIdLength = 10;

// Exactly 10 characters of [a-z0-9].
bool is_new_folder_id(std::string_view id);

// One stored file of a case file, as a media URL names it.
struct MediaRef {
  SegmentId folder_id;
  MediaKind kind;
  SegmentId media_id;
};

// "/media/folders/<folder id>/<kind>/<media id>", with anything from the first "?" or "#" on
// ignored: exactly three segments after the prefix, both ids 1 to 64 characters of [a-z0-9]
// and the kind one of the three. No percent-decoding; none for anything else.
std::optional<MediaRef> parse_media_url(std::string_view url);

struct SeedMeta {
  std::string id;  // checked only once every part has been read
  std::string name;
  std::string color;
  std::vector<std::string> media;  // media URLs; empty when absent
};

// The "meta" part: one JSON object with the strings "id", "name" and "color" and optionally
// "media", an array of strings; other members are ignored. A member given twice, a missing or
// mistyped one, or anything after the object is refused with the reason.
Result<SeedMeta, std::string> parse_seed_meta(std::string_view text);

}  // namespace pavlet
