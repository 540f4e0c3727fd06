// A streaming reader of "multipart/form-data" bodies. It holds one fixed buffer and never more:
// part data goes straight from the request body to the caller's buffer, so an upload of any
// size passes through a few dozen KiB of memory.
//
//   auto boundary = MultipartReader::form_data_boundary(request.header(http::field::content_type));
//   MultipartReader parts(request.body(), *boundary);
//   while (auto part = co_await parts.next_part()) {      // Result<optional<PartHead>>
//     if (!part.ok()) ...;  if (!*part) break;             // error / no more parts
//     if ((*part)->name == "file") { while (n = co_await parts.read(buf), *n > 0) ...; }
//   }
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "src/base/result.h"
#include "src/http/http_limits.h"
#include "src/http/http_message.h"

namespace pavlet {

// What a part's header block says about it.
struct PartHead {
  std::optional<std::string> name;       // "name" of its Content-Disposition
  std::optional<std::string> file_name;  // "filename*" (UTF-8) or else "filename", as sent
  // The Content-Type, type and subtype lower-cased with the parameters kept; none when the part
  // has none or it is not a media type.
  std::optional<std::string> content_type;
};

struct MultipartError {
  enum class Kind {
    kMalformed,  // the framing is broken or the body ends inside it
    kLimit,      // a part's header block is too large, or there are too many parts
    kTooLarge,   // the request body is longer than its limit
    kBroken,     // the body could not be read (connection failure, time-out)
  };
  Kind kind = Kind::kMalformed;
  std::string message;
};

struct MultipartLimits {
  std::size_t max_part_header_bytes = kMaxPartHeaderBytes;
  std::size_t max_parts = kMaxMultipartParts;
  std::size_t buffer_bytes = kMultipartBufferBytes;
};

class MultipartReader {
 public:
  // The boundary of a "multipart/form-data" Content-Type (1 to 70 visible characters); none for
  // any other type or a missing or unusable boundary.
  static std::optional<std::string> form_data_boundary(std::string_view content_type);

  MultipartReader(BodySource& body, std::string_view boundary, MultipartLimits limits = {});
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // The next part's head, skipping what is left of the current part; none after the last part.
  asio::awaitable<Result<std::optional<PartHead>, MultipartError>> next_part();

  // Data of the current part: up to `out.size()` bytes, 0 at the end of the part.
  asio::awaitable<Result<std::size_t, MultipartError>> read(std::span<char> out);

  // The fixed size of the reader's buffer: all it ever holds of the body.
  std::size_t buffer_capacity() const { return buf_.size(); }

 private:
  enum class State { kPreamble, kAfterDelimiter, kHeaders, kBody, kEnd, kFailed };

  std::string_view buffered() const { return {buf_.data() + begin_, end_ - begin_}; }
  asio::awaitable<Result<bool, MultipartError>> fill();
  // Moves past part data (into `out` when given) up to the next delimiter. Gives the bytes
  // copied, or 0 once the delimiter has been passed.
  asio::awaitable<Result<std::size_t, MultipartError>> advance(char* out, std::size_t room);
  asio::awaitable<Result<bool, MultipartError>> after_delimiter();
  asio::awaitable<Result<PartHead, MultipartError>> read_headers();
  MultipartError fail(MultipartError::Kind kind, std::string message);

  BodySource& body_;
  std::string delimiter_;  // CRLF "--" boundary
  MultipartLimits limits_;
  std::vector<char> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  State state_ = State::kPreamble;
  std::size_t parts_ = 0;
  std::optional<MultipartError> failure_;
};

// Parses one part's header block (the lines before the blank line, CRLF-separated).
Result<PartHead, std::string> parse_part_headers(std::string_view block);

}  // namespace pavlet
