/*
 * Reads the parts of a request that handlers need as values: query parameters, media types and
 * JSON bodies. The small scanners at the top consume text from the front of a view, and the media
 * type parser is built from them. Raw text is split before it is decoded, so encoded separators
 * stay part of their value. Helpers that work on a whole request turn a failure into a finished
 * response, which the handler can return as it is.
 */
#include "src/http/http_readers.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "src/base/utf8.h"

namespace pavlet {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

void skip_ows(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
}

// The token may be empty, and `s` then stays as it was; callers check for that where a token is
// required.
std::string_view take_token(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && is_tchar(s[n]))
    ++n;
  auto token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A quoted-string at the front of `s` (which starts with '"'), unquoted; none when unclosed.
std::optional<std::string> take_quoted(std::string_view& s) {
  std::string out;
  std::size_t i = 1;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') break;
    // A backslash stands for the character after it, so an escaped quote does not end the string.
    // As the very last character it is kept, and the string then counts as unclosed.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    out.push_back(c);
  }
  if (i >= s.size()) return std::nullopt;
  s.remove_prefix(i + 1);
  return out;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = lower(c);
  return out;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must be present: "%41" becomes "A", while "%4" at the end, "%zz" and a bare "%"
    // stay as they stand.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // Only a literal plus turns into a space; "%2B" was decoded above and remains a plus.
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Pairs are cut at "&" and "=" before decoding, so "a=1%262" gives `a` the value "1&2". Empty
// pairs are skipped, and a key without "=" gets an empty value.
Result<QueryParams, std::string> QueryParams::parse(std::string_view raw,
                                                    std::initializer_list<std::string_view> keys) {
  QueryParams q;
  while (!raw.empty()) {
    std::size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    std::string key = utf8::lossy(percent_decode(pair.substr(0, eq), true));
    std::string value = eq == std::string_view::npos
                            ? std::string()
                            : utf8::lossy(percent_decode(pair.substr(eq + 1), true));
    // Unknown keys are dropped before the duplicate check, so repeating one is no error. Known
    // keys are compared decoded: "%61=1&a=2" is a duplicate of `a`.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    if (q.get(key) != nullptr) return Err{fmt::format("duplicate field `{}`", key)};
    q.values_.emplace_back(std::move(key), std::move(value));
  }
  return q;
}

// The pointer refers to the stored value and is good only while this object lives unchanged.
const std::string* QueryParams::get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

Result<QueryParams, Response> read_query(const Request& request,
                                         std::initializer_list<std::string_view> keys) {
  auto parsed = QueryParams::parse(request.query().value_or(std::string_view()), keys);
  if (!parsed.ok()) {
    return Err{Response::text(http::status::bad_request,
                              "Failed to deserialize query string: " + parsed.error())};
  }
  return std::move(*parsed);
}

const std::string* MediaType::param(std::string_view name) const {
  // Parsing lower-cases the names, so `name` must be given in lower case. If a parameter is
  // repeated, the first one is returned.
  for (const auto& [k, v] : params) {
    if (k == name) return &v;
  }
  return nullptr;
}

std::string MediaType::text() const {
  std::string out = essence;
  for (const auto& [name, value] : params) {
    out += "; ";
    out += name;
    out += '=';
    // Parsing removes quotes, so they are put back wherever the value is not a token: `a b` is
    // written as "a b", and an empty value as a pair of quotes.
    bool plain = !value.empty() && std::all_of(value.begin(), value.end(), is_tchar);
    if (plain) {
      out += value;
    } else {
      out += '"';
      for (char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
      }
      out += '"';
    }
  }
  return out;
}

std::optional<MediaType> parse_media_type(std::string_view s) {
  skip_ows(s);
  std::string_view type = take_token(s);
  if (type.empty() || s.empty() || s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  std::string_view subtype = take_token(s);
  if (subtype.empty()) return std::nullopt;
  MediaType mt;
  mt.essence = lowered(type) + "/" + lowered(subtype);
  for (;;) {
    skip_ows(s);
    if (s.empty()) break;
    // Stray semicolons are tolerated, as in "text/plain;; charset=utf-8;", but any other text
    // after a value makes the whole type unreadable. So do spaces around the equals sign.
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skip_ows(s);
    if (s.empty()) break;
    if (s.front() == ';') continue;
    std::string_view name = take_token(s);
    if (name.empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    std::string value;
    if (!s.empty() && s.front() == '"') {
      auto quoted = take_quoted(s);
      if (!quoted) return std::nullopt;
      value = std::move(*quoted);
    } else {
      std::string_view token = take_token(s);
      if (token.empty()) return std::nullopt;
      value = std::string(token);
    }
    mt.params.emplace_back(lowered(name), std::move(value));
  }
  return mt;
}

asio::awaitable<Result<std::string, BodyError>> read_whole_body(BodySource& body,
                                                                std::uint64_t limit) {
  // The limit has to be in force before the first read, since it is the body source that enforces
  // it while the text grows here.
  body.set_limit(limit);
  std::string out;
  std::array<char, 16 * 1024> buf;
  for (;;) {
    auto n = co_await body.read_some(buf);
    if (!n.ok()) co_return Err{std::move(n).error()};
    if (*n == 0) break;
    out.append(buf.data(), *n);
  }
  co_return out;
}

asio::awaitable<Result<json::Value, Response>> read_json_body(const Request& request,
                                                              std::uint64_t limit) {
  auto mt = parse_media_type(request.header(http::field::content_type));
  // The essence is lower-case and holds no parameters, so exact comparison is enough. Besides
  // application/json, structured types such as "application/problem+json" are accepted.
  bool is_json = mt && (mt->essence == "application/json" ||
                        (mt->essence.rfind("application/", 0) == 0 && mt->essence.size() > 5 &&
                         mt->essence.compare(mt->essence.size() - 5, 5, "+json") == 0));
  if (!is_json) {
    co_return Err{Response::text(http::status::unsupported_media_type,
                                 "Expected request with `Content-Type: application/json`")};
  }
  auto declared = request.content_length();
  // A declared length over the limit is refused before any of the body is read. Without a declared
  // length, the limit passed to read_whole_body() catches the excess during reading and leads to
  // the same 413 answer.
  if (declared && *declared > limit) {
    co_return Err{Response::text(http::status::payload_too_large,
                                 "Failed to buffer the request body: length limit exceeded")};
  }
  auto text = co_await read_whole_body(request.body(), limit);
  if (!text.ok()) {
    if (text.error().kind == BodyError::Kind::kTooLarge) {
      co_return Err{Response::text(http::status::payload_too_large,
                                   "Failed to buffer the request body: length limit exceeded")};
    }
    co_return Err{Response::text(http::status::bad_request,
                                 "Failed to buffer the request body: " + text.error().message)};
  }
  auto value = json::parse_strict(*text);
  if (!value.ok()) {
    co_return Err{
        Response::text(http::status::bad_request,
                       "Failed to parse the request body as JSON: " + value.error().message)};
  }
  co_return std::move(*value);
}

// For text that parsed as JSON but does not have the fields or types a handler expects: 422, where
// a syntax error gives 400.
Response json_shape_rejection(std::string_view why) {
  return Response::text(
      http::status::unprocessable_entity,
      "Failed to deserialize the JSON body into the target type: " + std::string(why));
}

}  // namespace pavlet
