/*
 * Splits a multipart/form-data body into part heads and part data while it streams in. Bytes enter
 * one fixed buffer, and a state machine decides how they are read: data up to a delimiter, then
 * the rest of the boundary line, then a header block, then data again. Asking for the next part
 * drives the machine through whatever remains of the current one, so a caller may leave a part
 * half read. The first failure is stored, and later calls return it again.
 */
#include "src/http/http_multipart.h"

#include <algorithm>
#include <cstring>

#include <boost/beast/core/string.hpp>

#include "src/base/utf8.h"
#include "src/http/http_readers.h"

namespace pavlet {
namespace {

using boost::beast::iequals;

// The two file name forms are kept apart so that the choice between them does not depend on their
// order in the header.
struct Disposition {
  std::optional<std::string> name;
  std::optional<std::string> file_name;
  std::optional<std::string> file_name_ext;  // from filename*
};

// `form-data; name="x"; filename="y"`. Browsers send quoted values literally (a quotation mark
// in a file name arrives as %22, a backslash as itself), so quoted values are taken as they
// stand, with no backslash escapes: "C:\photos\a.JPG" must keep its backslashes.
Result<Disposition, std::string> parse_disposition(std::string_view s) {
  Disposition d;
  // The text before the first semicolon is skipped without a check; a value with no semicolon
  // yields no parameters.
  std::size_t semi = s.find(';');
  s = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
  while (!s.empty()) {
    s = trim_ows(s);
    if (s.empty()) break;
    if (s.front() == ';') {
      s.remove_prefix(1);
      continue;
    }
    std::size_t eq = s.find('=');
    if (eq == std::string_view::npos)
      return Err{std::string("a disposition parameter has no value")};
    std::string_view key = trim_ows(s.substr(0, eq));
    s = trim_ows(s.substr(eq + 1));
    std::string value;
    if (!s.empty() && s.front() == '"') {
      std::size_t close = s.find('"', 1);
      if (close == std::string_view::npos) return Err{std::string("an unclosed quoted value")};
      value = std::string(s.substr(1, close - 1));
      s.remove_prefix(close + 1);
    } else {
      std::size_t end = s.find(';');
      value = std::string(trim_ows(s.substr(0, end)));
      s = end == std::string_view::npos ? std::string_view() : s.substr(end);
    }
    if (iequals(key, "name")) {
      d.name = std::move(value);
    } else if (iequals(key, "filename")) {
      d.file_name = std::move(value);
    } else if (iequals(key, "filename*")) {
      // charset'language'percent-encoded (RFC 8187); only UTF-8 is taken.
      std::size_t q1 = value.find('\'');
      // Without a first quote the second search is skipped: npos + 1 would wrap to 0 and search
      // from the start.
      std::size_t q2 = q1 == std::string::npos ? q1 : value.find('\'', q1 + 1);
      if (q2 != std::string::npos && iequals(std::string_view(value).substr(0, q1), "utf-8")) {
        std::string decoded = percent_decode(std::string_view(value).substr(q2 + 1));
        // A name that is not valid UTF-8 after decoding is dropped, so the plain `filename` is
        // used if there is one.
        if (utf8::valid(decoded)) d.file_name_ext = std::move(decoded);
      }
    }
  }
  return d;
}

}  // namespace

Result<PartHead, std::string> parse_part_headers(std::string_view block) {
  PartHead head;
  while (!block.empty()) {
    std::size_t eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
    if (line.empty()) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Err{std::string("a part header line has no colon")};
    std::string_view name = trim_ows(line.substr(0, colon));
    std::string_view value = trim_ows(line.substr(colon + 1));
    if (iequals(name, "content-disposition")) {
      auto d = parse_disposition(value);
      if (!d.ok()) return Err{"bad Content-Disposition: " + d.error()};
      head.name = std::move(d->name);
      head.file_name = d->file_name_ext ? std::move(d->file_name_ext) : std::move(d->file_name);
    } else if (iequals(name, "content-type")) {
      auto mt = parse_media_type(value);
      head.content_type = mt ? std::optional<std::string>(mt->text()) : std::nullopt;
    }
  }
  return head;
}

std::optional<std::string> MultipartReader::form_data_boundary(std::string_view content_type) {
  auto mt = parse_media_type(content_type);
  if (!mt || mt->essence != "multipart/form-data") return std::nullopt;
  const std::string* b = mt->param("boundary");
  // The boundary syntax of RFC 2046 allows at most 70 characters and no space at the end.
  if (b == nullptr || b->empty() || b->size() > 70 || b->back() == ' ') return std::nullopt;
  for (char c : *b) {
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  }
  return *b;
}

MultipartReader::MultipartReader(BodySource& body, std::string_view boundary,
                                 MultipartLimits limits)
    : body_(body), delimiter_("\r\n--" + std::string(boundary)), limits_(limits) {
  // Room for a whole part header block plus its delimiter, and at least two delimiters.
  std::size_t capacity =
      std::max({limits_.buffer_bytes, limits_.max_part_header_bytes + delimiter_.size() + 8,
                delimiter_.size() * 4});
  // The size also keeps the read loops moving. fill() reads nothing into a full buffer, so each
  // loop must be able to consume or fail before that point: a header block fails at limit + 4
  // bytes, padding at limit + 1, and data always frees some bytes once a delimiter's length is
  // buffered.
  buf_.resize(capacity);
  // The body starts with "--boundary" without the CRLF of later delimiters; a CRLF in front
  // lets one search find the first delimiter like every other.
  buf_[0] = '\r';
  buf_[1] = '\n';
  end_ = 2;
}

// Recording the state and the error together lets next_part() and read() repeat the failure
// without touching the body again.
MultipartError MultipartReader::fail(MultipartError::Kind kind, std::string message) {
  state_ = State::kFailed;
  failure_ = MultipartError{kind, std::move(message)};
  return *failure_;
}

// False means the body has ended; true means the caller should look at the buffer again. Unread
// bytes are moved to the front, which invalidates earlier views, so callers take buffered() anew
// on each round.
asio::awaitable<Result<bool, MultipartError>> MultipartReader::fill() {
  if (eof_) co_return false;
  if (begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buf_.size()) co_return true;  // full: the caller consumes first
  auto n = co_await body_.read_some(std::span<char>(buf_.data() + end_, buf_.size() - end_));
  if (!n.ok()) {
    auto kind = n.error().kind == BodyError::Kind::kTooLarge ? MultipartError::Kind::kTooLarge
                                                             : MultipartError::Kind::kBroken;
    co_return Err{fail(kind, n.error().message)};
  }
  if (*n == 0) {
    eof_ = true;
    co_return false;
  }
  end_ += *n;
  co_return true;
}

asio::awaitable<Result<std::size_t, MultipartError>> MultipartReader::advance(char* out,
                                                                              std::size_t room) {
  for (;;) {
    std::string_view view = buffered();
    std::size_t at = view.find(delimiter_);
    std::size_t safe;
    if (at != std::string_view::npos) {
      if (at == 0) {
        // Leaving the data state here makes further read() calls return 0 until next_part() has
        // opened another part.
        begin_ += delimiter_.size();
        state_ = State::kAfterDelimiter;
        co_return std::size_t{0};
      }
      safe = at;
    } else {
      // The tail may be the start of a delimiter cut by the read.
      safe = view.size() >= delimiter_.size() ? view.size() - (delimiter_.size() - 1) : 0;
    }
    if (safe > 0) {
      // Without an output buffer the data is dropped and the loop goes on, so a skipping call
      // returns only at a delimiter or on an error.
      if (out == nullptr) {
        begin_ += safe;
        continue;
      }
      std::size_t n = std::min(safe, room);
      std::memcpy(out, view.data(), n);
      begin_ += n;
      co_return n;
    }
    auto more = co_await fill();
    if (!more.ok()) co_return Err{std::move(more).error()};
    // A body that ends here has no closing delimiter, so the held-back tail is not delivered as
    // data.
    if (!*more) {
      co_return Err{fail(MultipartError::Kind::kMalformed,
                         state_ == State::kPreamble ? "the body holds no multipart boundary"
                                                    : "the multipart body ends inside a part")};
    }
  }
}

asio::awaitable<Result<bool, MultipartError>> MultipartReader::after_delimiter() {
  // "--" closes the body; otherwise optional padding and CRLF end the boundary line.
  for (;;) {
    std::string_view view = buffered();
    std::size_t pad = 0;
    while (pad < view.size() && (view[pad] == ' ' || view[pad] == '\t'))
      ++pad;
    // The closing dashes count only directly after the boundary, not after padding. A lone "-" is
    // too short to judge and waits for the next read.
    if (view.size() >= 2 && view.substr(0, 2) == "--") {
      begin_ += 2;
      state_ = State::kEnd;
      co_return false;
    }
    // Judged on the padding itself, before its end is seen: whether the line is refused must not
    // depend on how much of it one read brought.
    if (pad > limits_.max_part_header_bytes) {
      co_return Err{fail(MultipartError::Kind::kLimit, "a boundary line is too long")};
    }
    if (view.size() >= pad + 2) {
      if (view.substr(pad, 2) != "\r\n") {
        co_return Err{fail(MultipartError::Kind::kMalformed, "a boundary line does not end")};
      }
      begin_ += pad + 2;
      state_ = State::kHeaders;
      co_return true;
    }
    auto more = co_await fill();
    if (!more.ok()) co_return Err{std::move(more).error()};
    if (!*more) {
      co_return Err{
          fail(MultipartError::Kind::kMalformed, "the multipart body ends at a boundary")};
    }
  }
}

asio::awaitable<Result<PartHead, MultipartError>> MultipartReader::read_headers() {
  for (;;) {
    std::string_view view = buffered();
    std::size_t block_end;
    std::size_t skip;
    // A part without headers has its blank line right here, because the CRLF ending the boundary
    // line is already consumed. Searching for the double CRLF alone would miss it and could take
    // part data for headers.
    if (view.substr(0, 2) == "\r\n") {
      block_end = 0;
      skip = 2;
    } else {
      block_end = view.find("\r\n\r\n");
      skip = 4;
    }
    if (block_end != std::string_view::npos) {
      if (block_end > limits_.max_part_header_bytes) {
        co_return Err{fail(MultipartError::Kind::kLimit, "a part's headers are too large")};
      }
      // The parsed head owns copies of its strings, so it stays valid when the buffer is moved or
      // refilled.
      auto head = parse_part_headers(view.substr(0, block_end));
      if (!head.ok()) co_return Err{fail(MultipartError::Kind::kMalformed, head.error())};
      begin_ += block_end + skip;
      // Counted once the headers have parsed: with a limit of 32, the 33rd part fails.
      if (++parts_ > limits_.max_parts) {
        co_return Err{fail(MultipartError::Kind::kLimit, "the body has too many parts")};
      }
      state_ = State::kBody;
      co_return std::move(*head);
    }
    // Without its end in view, a block of the largest size allowed may still have three bytes of
    // its blank line buffered ("\r\n\r"): only more than that is surely too large.
    if (view.size() > limits_.max_part_header_bytes + 3) {
      co_return Err{fail(MultipartError::Kind::kLimit, "a part's headers are too large")};
    }
    auto more = co_await fill();
    if (!more.ok()) co_return Err{std::move(more).error()};
    if (!*more) {
      co_return Err{fail(MultipartError::Kind::kMalformed, "the multipart body ends in headers")};
    }
  }
}

// Runs the states until a head, the end or an error comes out. From the preamble or from part
// data, it passes the delimiter, finishes the boundary line and reads the headers, one state per
// round; after the closing boundary it keeps returning none.
asio::awaitable<Result<std::optional<PartHead>, MultipartError>> MultipartReader::next_part() {
  for (;;) {
    switch (state_) {
      case State::kFailed:
        co_return Err{*failure_};
      case State::kEnd:
        co_return std::optional<PartHead>();
      case State::kPreamble:
      case State::kBody: {
        auto r = co_await advance(nullptr, 0);
        if (!r.ok()) co_return Err{std::move(r).error()};
        break;
      }
      case State::kAfterDelimiter: {
        auto r = co_await after_delimiter();
        if (!r.ok()) co_return Err{std::move(r).error()};
        break;
      }
      case State::kHeaders: {
        auto head = co_await read_headers();
        if (!head.ok()) co_return Err{std::move(head).error()};
        co_return std::optional<PartHead>(std::move(*head));
      }
    }
  }
}

asio::awaitable<Result<std::size_t, MultipartError>> MultipartReader::read(std::span<char> out) {
  if (state_ == State::kFailed) co_return Err{*failure_};
  // An empty `out` also gives 0 without moving on, so 0 marks the end of a part only when the
  // caller offered room.
  if (state_ != State::kBody || out.empty()) co_return std::size_t{0};
  co_return co_await advance(out.data(), out.size());
}

}  // namespace pavlet
