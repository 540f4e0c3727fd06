/*
 * Gives handlers a view of a request header that was already read, and builds their responses. The
 * target is split into path and query once, at construction, and the views handed out point into
 * the caller's header, which must therefore outlive the request. A response keeps its text inside
 * the message and a file range beside it; once a file is set, it decides the body size.
 */
#include "src/http/http_message.h"

#include <charconv>

#include <boost/beast/http/rfc7230.hpp>

namespace pavlet {
namespace {

// Only `text` is folded to lower case, so `prefix` must already be lower-case.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Request::Request(const http::request_header<>& header, BodySource& body)
    : header_(&header), body_(&body) {
  std::string_view t(header.target().data(), header.target().size());
  // An absolute-form target names the host too; only its path and query count here.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (starts_with_nocase(t, scheme)) {
      t.remove_prefix(scheme.size());
      std::size_t end = t.find_first_of("/?");
      t = end == std::string_view::npos ? std::string_view() : t.substr(end);
      break;
    }
  }
  std::size_t q = t.find('?');
  if (q != std::string_view::npos) {
    // A target ending in "?" gets an empty query, which differs from having none.
    query_ = t.substr(q + 1);
    t = t.substr(0, q);
  }
  path_ = t.empty() ? std::string_view("/") : t;
}

std::string_view Request::method_text() const {
  auto m = header_->method_string();
  return {m.data(), m.size()};
}

std::string_view Request::target() const {
  auto t = header_->target();
  return {t.data(), t.size()};
}

std::string_view Request::header(http::field name) const {
  auto it = header_->find(name);
  if (it == header_->end()) return {};
  return {it->value().data(), it->value().size()};
}

bool Request::keep_alive() const {
  http::token_list connection((*header_)[http::field::connection]);
  // Version 11 stands for HTTP/1.1, where connections persist unless "close" is listed; older
  // versions must ask for "keep-alive".
  if (header_->version() >= 11) return !connection.exists("close");
  return connection.exists("keep-alive");
}

std::optional<std::uint64_t> Request::content_length() const {
  auto it = header_->find(http::field::content_length);
  if (it == header_->end()) return std::nullopt;
  std::string_view v(it->value().data(), it->value().size());
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first non-digit, so the end check is what refuses "12, 12". A number
  // beyond 64 bits sets `ec` and also counts as none.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
  return n;
}

Response Response::with_body(http::status status, std::string_view content_type, std::string body) {
  Response r(status);
  r.set(http::field::content_type, content_type);
  r.msg_.body() = std::move(body);
  return r;
}

Response Response::text(http::status status, std::string body) {
  return with_body(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::json(http::status status, std::string body) {
  return with_body(status, "application/json", std::move(body));
}

std::string_view Response::header(http::field name) const {
  auto it = msg_.find(name);
  if (it == msg_.end()) return {};
  return {it->value().data(), it->value().size()};
}

std::string_view Response::header(std::string_view name) const {
  auto it = msg_.find(name);
  if (it == msg_.end()) return {};
  return {it->value().data(), it->value().size()};
}

void Response::set_file(FileBody file) {
  msg_.body().clear();
  file_.emplace(std::move(file));
}

std::uint64_t Response::body_size() const {
  return file_ ? file_->length() : msg_.body().size();
}

}  // namespace pavlet
