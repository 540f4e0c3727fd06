// One HTTP request as a handler sees it and the response it gives back.
//
// The request's header is read whole before any handler runs; its body stays on the wire and
// is read on demand through `BodySource`, with the limit the route sets, so that an upload
// never has to fit in memory and a route can answer before reading any of it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "src/base/result.h"

namespace pavlet {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// Why a request body could not be read to its end.
struct BodyError {
  enum class Kind {
    kTooLarge,  // longer than the route's limit
    kBroken,    // the connection failed, timed out or the body's framing is broken
  };
  Kind kind = Kind::kBroken;
  std::string message;
};

// The body of one request as a byte stream.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to `out.size()` bytes (at least one unless the body has ended); 0 at the end.
  virtual asio::awaitable<Result<std::size_t, BodyError>> read_some(std::span<char> out) = 0;
  // Bytes beyond this many make the read that sees them fail with kTooLarge.
  virtual void set_limit(std::uint64_t limit) = 0;
};

class Request {
 public:
  Request(const http::request_header<>& header, BodySource& body);

  http::verb method() const { return header_->method(); }
  // As sent for methods Beast does not know; upper-case names for the standard ones.
  std::string_view method_text() const;
  std::string_view target() const;
  // The path of the target as received (percent-encoding kept), "/" when it is empty.
  std::string_view path() const { return path_; }
  // The text after "?", without it; none when the target has no "?".
  std::optional<std::string_view> query() const { return query_; }
  const http::fields& headers() const { return *header_; }
  std::string_view header(http::field name) const;
  // The declared Content-Length; none when absent or not a plain number.
  std::optional<std::uint64_t> content_length() const;
  // Whether the client lets the connection serve another request after this one.
  bool keep_alive() const;
  unsigned version() const { return header_->version(); }

  BodySource& body() const { return *body_; }

 private:
  const http::request_header<>* header_;
  BodySource* body_;
  std::string_view path_;
  std::optional<std::string_view> query_;
};

// An open file descriptor, closed with the last owner.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// A part of an open file sent as a response body. The file may be shared: it is only read at
// explicit offsets, never through its file position.
class FileBody {
 public:
  FileBody(std::shared_ptr<const OpenFile> file, std::uint64_t offset, std::uint64_t length)
      : file_(std::move(file)), offset_(offset), length_(length) {}
  // Takes over `fd`.
  FileBody(int fd, std::uint64_t offset, std::uint64_t length)
      : FileBody(std::make_shared<const OpenFile>(fd), offset, length) {}

  int fd() const { return file_->fd(); }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t length() const { return length_; }

 private:
  std::shared_ptr<const OpenFile> file_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

// A response: status, header fields and a body that is either a text held in memory or a
// range of an open file. The server adds the framing fields (Content-Length, Connection, Date)
// when it writes it; a HEAD request gets the same fields without the body.
class Response {
 public:
  explicit Response(http::status status = http::status::ok) { msg_.result(status); }

  // A body of `content_type`, e.g. "application/json".
  static Response with_body(http::status status, std::string_view content_type, std::string body);
  // Plain text, as the server's own rejections are answered.
  static Response text(http::status status, std::string body);
  // Compact JSON text.
  static Response json(http::status status, std::string body);
  static Response empty(http::status status) { return Response(status); }

  http::status status() const { return msg_.result(); }
  void set_status(http::status status) { msg_.result(status); }
  // Replaces every field of that name.
  void set(http::field name, std::string_view value) { msg_.set(name, value); }
  void set(std::string_view name, std::string_view value) { msg_.set(name, value); }
  void erase(http::field name) { msg_.erase(name); }
  std::string_view header(http::field name) const;
  std::string_view header(std::string_view name) const;
  const http::fields& headers() const { return msg_.base(); }

  const std::string& body() const { return msg_.body(); }
  std::string& body() { return msg_.body(); }
  const std::optional<FileBody>& file() const { return file_; }
  // The body becomes this file range (the text body is dropped).
  void set_file(FileBody file);
  // Bytes the body holds, text or file.
  std::uint64_t body_size() const;

  // The message as the server writes it; its body is the text body.
  http::response<http::string_body>& message() { return msg_; }

 private:
  http::response<http::string_body> msg_;
  std::optional<FileBody> file_;
};

}  // namespace pavlet
