// HTTP dates (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"): Last-Modified, the conditional
// request fields and Date.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace pavlet {

std::string format_http_date(std::time_t t);

// The time an IMF-fixdate names; none for any other text (the obsolete RFC 850 and asctime
// forms included: a condition the server cannot read is ignored, as HTTP asks).
std::optional<std::time_t> parse_http_date(std::string_view text);

// The current time as an HTTP date; formatted at most once a second per thread.
const std::string& http_date_now();

}  // namespace pavlet
