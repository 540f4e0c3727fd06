// Readers of request parts that the office API handlers share: percent-decoding, the query
// string, media types, and JSON bodies with a size limit. Their rejections are the server's own
// plain-text 4xx replies.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/base/json_reader.h"
#include "src/base/result.h"
#include "src/http/http_message.h"

namespace pavlet {

// `s` without the optional white space (spaces and tabs) around a header value or one of its
// parts.
std::string_view trim_ows(std::string_view s);

// `text` with every "%XY" escape replaced by its byte; an escape that is not two hex digits
// stays as it is. With `plus_as_space` (form encoding) "+" reads as a space.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// The URL-encoded key/value pairs of a query string, for a handler's known keys.
class QueryParams {
 public:
  // Keys and values are decoded the form way (bytes that are not UTF-8 become U+FFFD). Of
  // `keys`, one given twice is refused with "duplicate field `<key>`"; other keys are ignored.
  static Result<QueryParams, std::string> parse(std::string_view raw,
                                                std::initializer_list<std::string_view> keys);

  bool has(std::string_view key) const { return get(key) != nullptr; }
  // The value, or nullptr when the key is absent.
  const std::string* get(std::string_view key) const;

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

// `parse` of the request's query (an absent query reads as empty), or the 400 reply
// "Failed to deserialize query string: {}".
Result<QueryParams, Response> read_query(const Request& request,
                                         std::initializer_list<std::string_view> keys);

// A media type as in Content-Type: type and subtype lower-cased, parameters kept in order with
// lower-cased names and their values as sent (quoted ones unquoted).
struct MediaType {
  std::string essence;  // "type/subtype"
  std::vector<std::pair<std::string, std::string>> params;

  const std::string* param(std::string_view name) const;
  // "type/subtype" followed by "; name=value" for each parameter (values quoted when they need
  // it).
  std::string text() const;
};

// None when `text` is not a media type.
std::optional<MediaType> parse_media_type(std::string_view text);

// Reads the whole body, at most `limit` bytes.
asio::awaitable<Result<std::string, BodyError>> read_whole_body(BodySource& body,
                                                                std::uint64_t limit);

// The request's body as one JSON value. Rejections: 415 when the content type is not JSON, 413
// when the body is longer than `limit`, 400 when it breaks off or is not JSON (a key given twice
// in one object counts as malformed).
asio::awaitable<Result<json::Value, Response>> read_json_body(const Request& request,
                                                              std::uint64_t limit);

// 422, for a JSON body of the wrong shape (a missing member, a value of the wrong type).
Response json_shape_rejection(std::string_view why);

}  // namespace pavlet
