/*
 * Turns times into HTTP date text and back, in UTC throughout. Both directions share the English
 * name tables, so the process locale plays no part. Parsing checks the length and every separator
 * first and converts the fields only then; the current date is formatted once and reused by its
 * thread until the second changes.
 */
#include "src/http/http_date.h"

#include <array>
#include <cstdio>

namespace pavlet {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Digits alone pass, so a sign or a space fails, and `out` is left unset on failure. Callers pass
// two or four characters, too few to overflow an int.
bool digits(std::string_view s, int& out) {
  if (s.empty()) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string format_http_date(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[static_cast<std::size_t>(tm.tm_wday)].data(), tm.tm_mday,
                kMonths[static_cast<std::size_t>(tm.tm_mon)].data(), tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parse_http_date(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": 29 characters at fixed places.
  if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT") {
    return std::nullopt;
  }
  bool day_name_ok = false;
  for (auto d : kDays)
    day_name_ok = day_name_ok || s.substr(0, 3) == d;
  int mon = -1;
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (s.substr(8, 3) == kMonths[i]) mon = static_cast<int>(i);
  }
  int day, year, hour, min, sec;
  if (!day_name_ok || mon < 0 || !digits(s.substr(5, 2), day) || !digits(s.substr(12, 4), year) ||
      !digits(s.substr(17, 2), hour) || !digits(s.substr(20, 2), min) ||
      !digits(s.substr(23, 2), sec)) {
    return std::nullopt;
  }
  // Second 60 admits a leap second; timegm carries it over, so 23:59:60 becomes 00:00:00 of the
  // next day.
  if (day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  return ::timegm(&tm);
}

const std::string& http_date_now() {
  // One cache per thread needs no lock. The returned reference stays bound to this string, so its
  // text changes when a later call on the thread sees a new second.
  thread_local std::time_t cached_at = -1;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cached_at) {
    cached = format_http_date(now);
    cached_at = now;
  }
  return cached;
}

}  // namespace pavlet
