// The program's version, as the build stamps it: written into new offices ("createdBy"), into
// "office.lock", announced over mDNS and compared by the update check.
#pragma once

#include <string_view>

namespace pavlet {

inline constexpr std::string_view kAppVersion = PAVLET_APP_VERSION;

}  // namespace pavlet
