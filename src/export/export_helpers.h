// The small pieces every part of a backup shares: the time stamps written into exported files,
// document values as JSON values and their indented text, and the name of a stored media file
// taken from a media path.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crdt/value.h"
#include "src/base/result.h"

namespace pavlet {

// The JSON values of exported files: objects keep their keys in ascending byte order.
using ExportJson = nlohmann::json;

// Milliseconds since the Unix epoch; the backup takes the real-time clock unless a test gives
// its own.
using WallClock = std::function<std::uint64_t()>;

// The first instant a four-digit year cannot write: 10000-01-01T00:00:00Z.
inline constexpr std::uint64_t kTimestampLimitMillis = 253'402'300'800'000;

// "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC (proleptic Gregorian calendar); "" from
// kTimestampLimitMillis on. 1,700,000,000,123 gives "2023-11-14T22:13:20.123Z".
std::string format_timestamp(std::uint64_t millis);

// format_timestamp of `clock` (the real-time clock when none is given; 0 before the epoch).
std::string now_timestamp(const WallClock& clock = {});

// Null and Undefined give null; a Number without fraction inside the signed 64-bit range an
// integer (-0 gives 0), another finite Number a fraction, NaN and infinities null; BigInt an
// integer; Buffer an array of its bytes; Map an object (keys sorted).
ExportJson to_json_value(const crdt::DocValue& value);

// Two spaces per level, ": " after keys, "{}" and "[]" for empty containers, UTF-8 as it is, no
// newline at the end. A value the writer refuses (text that is not UTF-8) gives
// "Failed to render JSON: {}" with the writer's message.
Result<std::string, std::string> render_export_json(const ExportJson& value);

// The last component of `path` read as a path ("a/b/" gives "b"), when that is a plain name in
// valid UTF-8 (not "/", ".", ".."); `path` unchanged otherwise. "/media/index/images/ab12cd34ef"
// gives "ab12cd34ef".
std::string media_file_name(std::string_view path);

}  // namespace pavlet
