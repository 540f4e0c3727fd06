/*
 * Turns API errors and handler outcomes into HTTP responses. A single table supplies both the
 * client's code text and the status, so the two cannot drift apart. `api_reply` sends successes
 * out directly and passes errors to `api_error_response`.
 */
#include "src/api/api_error.h"

#include "src/base/log.h"

namespace pavlet {
namespace {

struct CodeInfo {
  std::string_view text;
  http::status status;
};

// Indexed by the code's position.
constexpr std::array<CodeInfo, 10> kCodes = {{
    {"invalid_id", http::status::bad_request},
    {"invalid_folder_id", http::status::bad_request},
    {"not_found", http::status::not_found},
    {"too_large", http::status::payload_too_large},
    {"insufficient_storage", http::status::insufficient_storage},
    {"invalid_upload", http::status::bad_request},
    {"missing_file", http::status::bad_request},
    {"invalid_update", http::status::bad_request},
    {"id_taken", http::status::conflict},
    {"failed", http::status::internal_server_error},
}};

const CodeInfo& info(ApiError::Code code) {
  // The enum value is the row number, so the table must keep the order of `ApiError::Code`:
  // kNotFound is 2 and picks the third row, "not_found" with 404.
  return kCodes[static_cast<std::size_t>(code)];
}

}  // namespace

std::string_view ApiError::code_text() const {
  return info(code_).text;
}

http::status ApiError::status() const {
  return info(code_).status;
}

Response api_error_response(ApiError error) {
  // The cause goes to the log only; the body below carries just the code text.
  if (error.code() == ApiError::Code::kFailed) {
    static const auto logger = log::module("http_server");
    logger->error("HTTP request failed: {}", error.cause() ? error.cause()->message : "");
  }
  json::Value body = json::Value::object();
  body["error"] = std::string(error.code_text());
  return Response::json(error.status(), json::compact(body));
}

Response api_reply(Result<json::Value, ApiError> outcome) {
  if (!outcome.ok()) return api_error_response(std::move(outcome).error());
  return Response::json(http::status::ok, json::compact(*outcome));
}

}  // namespace pavlet
