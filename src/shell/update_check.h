// The update check: one GET of "https://<update site>/version.json", the newest published
// version read from it and compared with the program's own. Nothing is downloaded or kept.
//
// The update site is a build setting (PAVLET_UPDATE_SITE, see README); only tests point the
// check at another address, port and certificate authority.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/base/result.h"

namespace pavlet {

#ifndef PAVLET_UPDATE_SITE
#define PAVLET_UPDATE_SITE "updates.pavlet.invalid"
#endif
inline constexpr std::string_view kUpdateSiteName = PAVLET_UPDATE_SITE;
inline constexpr std::string_view kUpdatePath = "/version.json";
inline constexpr std::chrono::milliseconds kUpdateTimeout{10'000};
// The largest reply body accepted.
inline constexpr std::size_t kUpdateBodyLimit = 4096;

struct UpdateEndpoint {
  // The name in the address and in the failure texts.
  std::string site_name;
  // Tests only: where the site is reached instead (its certificate must still name the site).
  std::optional<std::string> connect_address;
  std::optional<std::uint16_t> port;
  std::optional<std::filesystem::path> ca_file;
  std::chrono::milliseconds timeout = kUpdateTimeout;

  // The built-in site on the default port, the system's certificate authorities.
  static UpdateEndpoint configured();
  std::string url() const;
};

struct VersionNumber {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const VersionNumber&, const VersionNumber&) = default;
};

// "MAJOR.MINOR.PATCH", each part 1 to 6 ASCII digits (leading zeros allowed); none otherwise.
std::optional<VersionNumber> parse_version(std::string_view text);

struct UpdateCheck {
  std::string current;
  std::string latest;  // the reply's text as received
  bool update_available = false;
};

// {"current":..,"latest":..,"updateAvailable":..}, compact.
std::string update_check_json(const UpdateCheck& check);

// "Couldn't reach <site>." and "<site> gave an unexpected reply.".
std::string unreachable_message(std::string_view site);
std::string unexpected_reply_message(std::string_view site);

// What a complete reply body says, against the own version `own`.
Result<UpdateCheck, std::string> judge_update_reply(std::string_view site, std::string_view body,
                                                    std::string_view own);

// Makes the HTTP client ready; the program calls it once at start, the check again (harmless).
void init_update_client();

// The whole check, blocking (one new client per call).
Result<UpdateCheck, std::string> check_for_update_blocking(const UpdateEndpoint& endpoint);

// The same as one job of the blocking pool.
boost::asio::awaitable<Result<UpdateCheck, std::string>> check_for_update(UpdateEndpoint endpoint);

}  // namespace pavlet
