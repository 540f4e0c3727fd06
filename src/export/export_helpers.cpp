/*
 * Holds the conversions the exporters share: milliseconds to a UTC stamp, document values to JSON,
 * JSON to indented text, and a media path to its last name. No state is kept, and only
 * now_timestamp reads a clock. Document values pass through to_json_value without a check of their
 * text, so bad UTF-8 shows up as an error only in render_export_json.
 */
#include "src/export/export_helpers.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "src/base/clock.h"
#include "src/base/utf8.h"

namespace pavlet {
namespace {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// The proleptic Gregorian date `days` after 1970-01-01 (H. Hinnant's days-from-civil inverse:
// 400-year eras of 146097 days, the year counted from March so the leap day comes last).
CivilDate civil_from_days(std::int64_t days) {
  // Moves day 0 from 1970-01-01 to 0000-03-01, the start of an era.
  days += 719468;
  // Rounds down for negative days too, where plain division would round towards zero and make doe
  // negative.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);                 // [0, 146096]
  // Takes out the leap days before dividing by 365. For 1970-01-01, doe is 135080, so (135080 - 92
  // + 3 - 0) / 365 gives year 369 of era 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  // Five months from March on have 31+30+31+30+31 = 153 days, and the pattern repeats. In the same
  // example doy is 306, which gives mp 10 and day 1, hence January.
  const unsigned mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const unsigned day = doy - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next calendar year: 369
  // + 1600 + 1 = 1970.
  const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

}  // namespace

std::string format_timestamp(std::uint64_t millis) {
  if (millis >= kTimestampLimitMillis) return std::string();
  constexpr std::uint64_t kMillisPerDay = 86'400'000;
  const CivilDate date = civil_from_days(static_cast<std::int64_t>(millis / kMillisPerDay));
  const std::uint64_t in_day = millis % kMillisPerDay;
  const std::uint64_t seconds = in_day / 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", date.year, date.month, date.day,
                     seconds / 3600, seconds / 60 % 60, seconds % 60, in_day % 1000);
}

std::string now_timestamp(const WallClock& clock) {
  return format_timestamp(clock ? clock() : now_millis());
}

ExportJson to_json_value(const crdt::DocValue& value) {
  using Kind = crdt::DocValue::Kind;
  switch (value.kind()) {
    case Kind::Null:
    case Kind::Undefined:
      return nullptr;
    case Kind::Bool:
      return value.as_bool();
    case Kind::Number: {
      const double x = value.as_number();
      if (!std::isfinite(x)) return nullptr;
      // [-2^63, 2^63): both bounds are exact doubles, and every integral double inside converts.
      constexpr double kLow = -9223372036854775808.0;
      constexpr double kHigh = 9223372036854775808.0;
      // The range is tested before the cast, since converting a double outside it is undefined.
      // 3.0 becomes 3, while 2.5 and 1e19 stay doubles.
      if (std::trunc(x) == x && x >= kLow && x < kHigh) return static_cast<std::int64_t>(x);
      return x;
    }
    case Kind::BigInt:
      return value.as_big_int();
    case Kind::String:
      return std::string(value.as_string());
    case Kind::Buffer: {
      ExportJson bytes = ExportJson::array();
      for (std::uint8_t b : value.as_buffer())
        bytes.push_back(b);
      return bytes;
    }
    case Kind::Array: {
      ExportJson items = ExportJson::array();
      for (const crdt::DocValue& item : value.as_array())
        items.push_back(to_json_value(item));
      return items;
    }
    case Kind::Map: {
      ExportJson object = ExportJson::object();
      for (const auto& entry : value.as_map())
        object[entry.key] = to_json_value(entry.value);
      return object;
    }
  }
  return nullptr;
}

Result<std::string, std::string> render_export_json(const ExportJson& value) {
  try {
    return value.dump(2);
  } catch (const std::exception& e) {
    return Err{fmt::format("Failed to render JSON: {}", e.what())};
  }
}

std::string media_file_name(std::string_view path) {
  // The components as a path reads them: empty ones (from "//" or a trailing "/") and "." do
  // not count.
  std::string_view last;
  bool any = false;
  std::size_t start = 0;
  // The loop ends once start is past size(): for "a/b/" it reads "a", "b" and an empty last part,
  // which is not counted.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      last = part;
      any = true;
    }
    start = end + 1;
  }
  // ".." counts as a component above, so "a/.." comes back unchanged instead of giving "a".
  if (!any || last == ".." || !utf8::valid(last)) return std::string(path);
  return std::string(last);
}

}  // namespace pavlet
