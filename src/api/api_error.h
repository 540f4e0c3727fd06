// The office API's failures: ten codes the web client reacts to, each with its HTTP status.
// Only `kFailed` carries a cause, the I/O error that is logged but never sent.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/fsx.h"
#include "src/base/json_reader.h"
#include "src/http/http_message.h"

namespace pavlet {

class ApiError {
 public:
  enum class Code {
    kInvalidId,
    kInvalidFolderId,
    kNotFound,
    kTooLarge,
    kInsufficientStorage,
    kInvalidUpload,
    kMissingFile,
    kInvalidUpdate,
    kIdTaken,
    kFailed,
  };

  static ApiError invalid_id() { return ApiError(Code::kInvalidId); }
  static ApiError invalid_folder_id() { return ApiError(Code::kInvalidFolderId); }
  static ApiError not_found() { return ApiError(Code::kNotFound); }
  static ApiError too_large() { return ApiError(Code::kTooLarge); }
  static ApiError insufficient_storage() { return ApiError(Code::kInsufficientStorage); }
  static ApiError invalid_upload() { return ApiError(Code::kInvalidUpload); }
  static ApiError missing_file() { return ApiError(Code::kMissingFile); }
  static ApiError invalid_update() { return ApiError(Code::kInvalidUpdate); }
  static ApiError id_taken() { return ApiError(Code::kIdTaken); }
  static ApiError failed(IoError cause) { return ApiError(Code::kFailed, std::move(cause)); }

  Code code() const { return code_; }
  // "invalid_id", "not_found", ...: what the client sees.
  std::string_view code_text() const;
  http::status status() const;
  // The cause of a kFailed error.
  const std::optional<IoError>& cause() const { return cause_; }

 private:
  explicit ApiError(Code code, std::optional<IoError> cause = std::nullopt)
      : code_(code), cause_(std::move(cause)) {}
  Code code_;
  std::optional<IoError> cause_;
};

// {"error":"<code>"} with the code's status; a kFailed error logs its cause first
// ("HTTP request failed: {}", error level).
Response api_error_response(ApiError error);

// A handler's outcome as its reply: a success as compact JSON with status 200, an error as
// `api_error_response`.
Response api_reply(Result<json::Value, ApiError> outcome);

}  // namespace pavlet
