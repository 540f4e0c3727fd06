/*
 * Asks the update site for its published version through libcurl and judges the answer. The
 * coroutine check_for_update hands the blocking check to the pool; there a single transfer fills a
 * Transfer through on_body, whose flags tell why a transfer was stopped. A complete body goes to
 * judge_update_reply, which needs no network. Failures become one of two texts naming the site,
 * apart from a missing transfer handle or a malformed own version.
 */
#include "src/shell/update_check.h"

#include <curl/curl.h>

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "src/async/blocking.h"
#include "src/base/json_reader.h"
#include "src/base/version.h"

namespace pavlet {

UpdateEndpoint UpdateEndpoint::configured() {
  UpdateEndpoint e;
  e.site_name = std::string(kUpdateSiteName);
  return e;
}

std::string UpdateEndpoint::url() const {
  if (port) return fmt::format("https://{}:{}{}", site_name, *port, kUpdatePath);
  return fmt::format("https://{}{}", site_name, kUpdatePath);
}

std::optional<VersionNumber> parse_version(std::string_view text) {
  std::uint64_t parts[3] = {};
  std::size_t index = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (index == 3 || part.empty() || part.size() > 6) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + std::uint64_t(c - '0');
    }
    parts[index++] = n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // Too few parts end the loop early: "1.2" arrives here with index 2.
  if (index != 3) return std::nullopt;
  return VersionNumber{parts[0], parts[1], parts[2]};
}

std::string update_check_json(const UpdateCheck& check) {
  json::Value v = json::Value::object();
  v["current"] = check.current;
  v["latest"] = check.latest;
  v["updateAvailable"] = check.update_available;
  return json::compact(v);
}

std::string unreachable_message(std::string_view site) {
  return fmt::format("Couldn't reach {}.", site);
}

std::string unexpected_reply_message(std::string_view site) {
  return fmt::format("{} gave an unexpected reply.", site);
}

Result<UpdateCheck, std::string> judge_update_reply(std::string_view site, std::string_view body,
                                                    std::string_view own) {
  auto parsed = json::parse_strict(body);
  if (!parsed.ok() || !parsed->is_object()) return Err{unexpected_reply_message(site)};
  auto it = parsed->find("version");
  if (it == parsed->end() || !it->is_string()) return Err{unexpected_reply_message(site)};
  const std::string latest = it->get<std::string>();
  const auto published = parse_version(latest);
  if (!published) return Err{unexpected_reply_message(site)};
  const auto mine = parse_version(own);
  if (!mine) return Err{fmt::format("Own version '{}' is not MAJOR.MINOR.PATCH", own)};
  // The parts compare as numbers from major to patch, so 1.10.0 is newer than 1.9.0, which a text
  // comparison would deny. An equal or older published version gives false.
  return UpdateCheck{std::string(own), latest, *published > *mine};
}

void init_update_client() {
  static std::once_flag once;
  // Concurrent first checks wait here until the single global initialisation has finished, so none
  // makes a handle before it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

// What on_body and the check share during one transfer. The handle is borrowed from EasyHandle,
// which frees it.
struct Transfer {
  CURL* handle = nullptr;
  std::string body;
  bool wrong_status = false;
  bool too_long = false;
};

// Keeps a body only from a reply of status 200, and at most the limit: the first chunk that
// would pass it stops the transfer with the reason recorded.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  // Returning a count other than the one offered makes libcurl stop with a write error; the flag
  // preserves the reason.
  if (status != 200) {
    t->wrong_status = true;
    return 0;
  }
  // The sum is tested before appending: 4,000 bytes held and 97 more make 4,097 and stop the
  // transfer, while 96 more fill the limit exactly.
  if (t->body.size() + n > kUpdateBodyLimit) {
    t->too_long = true;
    return 0;
  }
  t->body.append(data, n);
  return n;
}

// Releases both on every return path. The list goes last because libcurl does not copy it, and the
// handle refers to it until cleaned up.
struct EasyHandle {
  CURL* h = curl_easy_init();
  curl_slist* connect_to = nullptr;
  ~EasyHandle() {
    if (h) curl_easy_cleanup(h);
    if (connect_to) curl_slist_free_all(connect_to);
  }
};

}  // namespace

Result<UpdateCheck, std::string> check_for_update_blocking(const UpdateEndpoint& endpoint) {
  init_update_client();
  const std::string& site = endpoint.site_name;
  EasyHandle easy;
  if (easy.h == nullptr) return Err{std::string("HTTP client: no transfer handle could be made")};
  Transfer t;
  t.handle = easy.h;
  const std::string url = endpoint.url();
  curl_easy_setopt(easy.h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy.h, CURLOPT_HTTPGET, 1L);
  // Keeps libcurl from using signals for its timeouts, since signals act on the whole process and
  // this runs on a pool thread.
  curl_easy_setopt(easy.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.h, CURLOPT_TIMEOUT_MS, long(endpoint.timeout.count()));
  curl_easy_setopt(easy.h, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are followed, but never off https: a plain-text hop could hand anyone the answer.
  curl_easy_setopt(easy.h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(easy.h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(easy.h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy.h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy.h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy.h, CURLOPT_WRITEDATA, &t);
  if (endpoint.ca_file) curl_easy_setopt(easy.h, CURLOPT_CAINFO, endpoint.ca_file->c_str());
  if (endpoint.connect_address) {
    // Every host:port of the exchange (the site, and a redirect's target) goes to the address.
    const std::string rule =
        fmt::format("::{}:{}", *endpoint.connect_address, endpoint.port ? *endpoint.port : 443);
    easy.connect_to = curl_slist_append(nullptr, rule.c_str());
    curl_easy_setopt(easy.h, CURLOPT_CONNECT_TO, easy.connect_to);
  }

  const CURLcode code = curl_easy_perform(easy.h);
  // This comes before the result code, because the stop in on_body also sets an error code, and an
  // oversized reply would otherwise be reported as an unreachable site.
  if (t.too_long) return Err{unexpected_reply_message(site)};
  long status = 0;
  curl_easy_getinfo(easy.h, CURLINFO_RESPONSE_CODE, &status);
  // The status is tested again because on_body never runs for a reply without a body, so an empty
  // 404 leaves wrong_status false.
  if (code != CURLE_OK || t.wrong_status || status != 200) return Err{unreachable_message(site)};
  return judge_update_reply(site, t.body, kAppVersion);
}

// The endpoint is taken by value so that it lives in the coroutine's frame, whatever becomes of
// the caller's own while the job runs.
boost::asio::awaitable<Result<UpdateCheck, std::string>> check_for_update(UpdateEndpoint endpoint) {
  // By reference: the job ends before this frame resumes.
  co_return co_await rt::run_blocking(
      [&endpoint]() { return check_for_update_blocking(endpoint); });
}

}  // namespace pavlet
