/*
 * Turns a request into a response backed by one regular file, either a path the caller names or
 * one resolved under a web root. The web-root route decodes and splits the request path first,
 * then does its file system work in a single job on the blocking pool: look up, redirect or open,
 * answer. Both routes end in the same function, which checks the conditional headers before the
 * range and then either reads the bytes into the body or hands over the descriptor. The stat data
 * passed along with a descriptor comes from that open descriptor, so size and time describe the
 * file being sent.
 */
#include "src/http_static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "src/http_date.h"
#include "src/http_limits.h"
#include "src/http_readers.h"
#include "src/runtime/blocking.h"
#include "src/utf8.h"

namespace pavlet {
namespace fs = std::filesystem;
namespace {

struct MimeEntry {
  // Lower case and without the dot: the lookup lowers only the file's side, so an entry with a
  // capital would never match.
  std::string_view ext;
  std::string_view type;
};

// What the web client ships, and the common web formats besides.
constexpr MimeEntry kMimeTypes[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"wasm", "application/wasm"},
    {"xml", "text/xml"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"bmp", "image/bmp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"ogv", "video/ogg"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"wav", "audio/wav"},
    {"m4a", "audio/mp4"},
};

// Sole owner of a descriptor, with -1 meaning none. A move leaves -1 behind, so the descriptor is
// closed once however often it is passed on.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it; whoever receives it must see to that.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string_view header_of(const Request& req, http::field f) {
  return req.header(f);
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// kNone leads to the whole file with 200, kSingle to 206, and the other two to 416.
enum class RangeAsk { kNone, kSingle, kMultiple, kUnsatisfiable };

// The whole text must be digits: "12x", "+5" and an empty string fail, and so does a number above
// 64 bits, since from_chars reports it as out of range.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Returns a view into the same characters, valid only as long as the header value it came from.
std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A Range field against a file of `size` bytes. A field that is not a valid "bytes" range set
// is ignored (kNone), as HTTP asks.
RangeAsk parse_range(std::string_view field, std::uint64_t size, ByteRange& out) {
  field = trim_ows(field);
  std::size_t eq = field.find('=');
  if (eq == std::string_view::npos) return RangeAsk::kNone;
  std::string_view unit = trim_ows(field.substr(0, eq));
  // Setting bit 0x20 lowers an ASCII letter, so "Bytes" and "BYTES" match as well.
  if (unit.size() != 5 || (unit[0] | 0x20) != 'b' || (unit[1] | 0x20) != 'y' ||
      (unit[2] | 0x20) != 't' || (unit[3] | 0x20) != 'e' || (unit[4] | 0x20) != 's') {
    return RangeAsk::kNone;
  }
  std::string_view set = field.substr(eq + 1);
  std::vector<ByteRange> satisfiable;
  // Counts every well-formed range, satisfiable or not, which tells "nothing usable" from "several
  // asked for".
  std::size_t specs = 0;
  while (!set.empty()) {
    std::size_t comma = set.find(',');
    std::string_view spec = trim_ows(set.substr(0, comma));
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    // Empty list elements are passed over, so "bytes=,0-1" still counts as one range, while
    // "bytes=" ends with none and is ignored.
    if (spec.empty()) continue;
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeAsk::kNone;
    std::string_view a = spec.substr(0, dash);
    std::string_view b = spec.substr(dash + 1);
    ++specs;
    // A suffix range asks for the last bytes. With a size of 1000, "-200" gives 800-999 and
    // "-5000" gives 0-999. "-0" is valid but selects nothing, so on its own it is unsatisfiable.
    // An empty file is kept out because size - 1 would wrap.
    if (a.empty()) {
      std::uint64_t suffix;
      if (!parse_u64(b, suffix)) return RangeAsk::kNone;
      if (suffix > 0 && size > 0) {
        satisfiable.push_back({suffix >= size ? 0 : size - suffix, size - 1});
      }
      continue;
    }
    std::uint64_t first;
    if (!parse_u64(a, first)) return RangeAsk::kNone;
    // An open end starts at the maximum and is cut to the file below: "500-" of 1000 bytes becomes
    // 500-999.
    std::uint64_t last = UINT64_MAX;
    if (!b.empty()) {
      // One reversed range such as "5-2" makes the whole field invalid, even if the others in it
      // are fine.
      if (!parse_u64(b, last) || last < first) return RangeAsk::kNone;
    }
    // first < size implies size is at least 1, so size - 1 cannot wrap here.
    if (first < size) satisfiable.push_back({first, std::min(last, size - 1)});
  }
  if (specs == 0) return RangeAsk::kNone;
  // Tested before satisfiability, so "0-1,5000-" on a small file counts as several ranges although
  // only one could be served.
  if (specs > 1) return RangeAsk::kMultiple;
  if (satisfiable.empty()) return RangeAsk::kUnsatisfiable;
  out = satisfiable.front();
  return RangeAsk::kSingle;
}

// Reads `len` bytes at `off` of `fd` whole.
IoStatus read_at(int fd, std::uint64_t off, std::uint64_t len, std::string& out) {
  // Sized up front so pread can write straight into the string. After an error it still has the
  // full length with partial content, so callers must drop it.
  out.resize(len);
  std::uint64_t done = 0;
  while (done < len) {
    // pread may return fewer bytes than asked, hence the loop; it also leaves the descriptor's own
    // position alone.
    ssize_t n = ::pread(fd, out.data() + done, len - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::os(errno)};
    }
    // Reached when the file shrank after its size was taken; without this check the loop would
    // never end.
    if (n == 0) return Err{IoError::custom("the file ended early")};
    done += static_cast<std::uint64_t>(n);
  }
  return Unit{};
}

// The answer for an open regular file. Blocking: runs on the blocking pool.
Result<Response, IoError> answer_file(const Request& req, Fd fd, const struct stat& st,
                                      std::string_view content_type) {
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // Whole seconds only, because HTTP dates carry no fraction; otherwise a date sent back unchanged
  // could compare as older than the file.
  const std::time_t mtime = st.st_mtim.tv_sec;
  const std::string last_modified = format_http_date(mtime);

  // A missing header and a date that does not parse both give nullopt, so the condition is skipped
  // and not failed.
  auto condition = [&](http::field f) -> std::optional<std::time_t> {
    std::string_view v = header_of(req, f);
    if (v.empty()) return std::nullopt;
    return parse_http_date(trim_ows(v));
  };
  // If-Unmodified-Since first, then If-None-Match (no entity tags are made here, so only "*"
  // can match), else If-Modified-Since.
  if (auto since = condition(http::field::if_unmodified_since); since && mtime > *since) {
    Response r(http::status::precondition_failed);
    r.set(http::field::last_modified, last_modified);
    return r;
  }
  bool not_modified = false;
  std::string_view inm = trim_ows(header_of(req, http::field::if_none_match));
  // When If-None-Match is present the date is not consulted at all: any value other than "*" leads
  // to a full answer, even if If-Modified-Since would have matched.
  if (!inm.empty()) {
    not_modified = inm == "*";
  } else if (auto since = condition(http::field::if_modified_since); since && mtime <= *since) {
    not_modified = true;
  }
  if (not_modified) {
    Response r(http::status::not_modified);
    r.set(http::field::last_modified, last_modified);
    return r;
  }

  Response r(http::status::ok);
  r.set(http::field::content_type, content_type);
  r.set(http::field::accept_ranges, "bytes");
  r.set(http::field::last_modified, last_modified);

  // The defaults describe the whole file; only a single satisfiable range narrows them.
  std::uint64_t offset = 0;
  std::uint64_t length = size;
  std::string_view range_field = header_of(req, http::field::range);
  // An If-Range value that is not a date, such as an entity tag, never equals the modification
  // time, so the range is dropped and the whole file is sent.
  std::string_view if_range = trim_ows(header_of(req, http::field::if_range));
  // If-Range: the range counts only while the file is the one the client has part of.
  bool range_applies = !range_field.empty() &&
                       (if_range.empty() || parse_http_date(if_range) == std::optional(mtime));
  if (range_applies) {
    ByteRange br;
    switch (parse_range(range_field, size, br)) {
      case RangeAsk::kNone:
        break;
      case RangeAsk::kMultiple: {
        Response m = Response::text(http::status::range_not_satisfiable,
                                    "Cannot serve multipart range requests");
        return m;
      }
      case RangeAsk::kUnsatisfiable: {
        Response u(http::status::range_not_satisfiable);
        // The "*" form tells the client the real size, so it can ask again within it.
        u.set(http::field::content_range, "bytes */" + std::to_string(size));
        return u;
      }
      case RangeAsk::kSingle:
        offset = br.first;
        // Both ends are inclusive, hence the + 1: 0-99 of 1000 bytes is 100 bytes, sent as "bytes
        // 0-99/1000".
        length = br.last - br.first + 1;
        r.set_status(http::status::partial_content);
        r.set(http::field::content_range, "bytes " + std::to_string(br.first) + "-" +
                                              std::to_string(br.last) + "/" +
                                              std::to_string(size));
        break;
    }
  }

  // The limit applies to the part being sent, so a short range of a huge file is still read here.
  // In the other branch release() keeps Fd's destructor from closing a descriptor the response
  // still needs.
  if (req.method() != http::verb::head && length <= kStaticChunkBytes) {
    auto read = read_at(fd.get(), offset, length, r.body());
    if (!read.ok()) return Err{std::move(read).error()};
  } else {
    // HEAD sends only the length; large bodies are streamed from the descriptor.
    r.set_file(FileBody(fd.release(), offset, length));
  }
  return r;
}

Result<Fd, IoError> open_regular(const fs::path& path, struct stat& st) {
  // O_NONBLOCK: opening a FIFO that found its way into a directory must not hang the job.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Err{IoError::os(errno)};
  // Checked on the open descriptor and not on the path, so a file swapped in between cannot make
  // `st` describe something else.
  if (::fstat(fd.get(), &st) != 0) return Err{IoError::os(errno)};
  if (!S_ISREG(st.st_mode)) return Err{IoError::os(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)};
  return fd;
}

// Resolves symbolic links and dots to an absolute path; nullopt when any part of it does not exist
// or cannot be reached.
std::optional<std::string> real_path(const fs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Both arguments must be real paths. The separator test stops a sibling sharing the prefix: for
// root "/srv/web", "/srv/website/a" is refused because an "s" follows the prefix. The root itself
// is not inside either.
bool inside(const std::string& root, const std::string& path) {
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

// `full` opened when it is a regular file whose real path lies inside `root`.
std::optional<Fd> open_inside(const fs::path& root, const fs::path& full, struct stat& st) {
  // The root is resolved too, since a root reached through a link would otherwise never be a
  // prefix of its own files.
  auto root_real = real_path(root);
  auto file_real = real_path(full);
  if (!root_real || !file_real || !inside(*root_real, *file_real)) return std::nullopt;
  auto fd = open_regular(*file_real, st);
  if (!fd.ok()) return std::nullopt;
  return std::optional<Fd>(std::move(*fd));
}

// Does not go through answer_file, so ranges and conditions are ignored and the status stays 404.
// Without a usable index.html the answer is a 404 with no body.
Response not_found_page(const Request& req, const fs::path& root) {
  struct stat st;
  auto fd = open_inside(root, root / "index.html", st);
  Response r(http::status::not_found);
  if (!fd) return r;
  r.set(http::field::content_type, "text/html");
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (req.method() != http::verb::head && size <= kStaticChunkBytes) {
    // A fresh response replaces the one whose body may be partly filled.
    if (!read_at(fd->get(), 0, size, r.body()).ok()) return Response(http::status::not_found);
  } else {
    r.set_file(FileBody(fd->release(), 0, size));
  }
  return r;
}

}  // namespace

std::string_view static_content_type(std::string_view file_name) {
  std::size_t slash = file_name.rfind('/');
  // The directory goes first, so the dot in "v1.2/README" is not taken for an extension.
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  std::size_t dot = file_name.rfind('.');
  // A dot that begins the name marks a hidden file, so ".html" has no extension here.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string_view ext = file_name.substr(dot + 1);
  for (const auto& m : kMimeTypes) {
    if (m.ext.size() != ext.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < ext.size() && same; ++i) {
      char c = ext[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == m.ext[i];
    }
    if (same) return m.type;
  }
  return "application/octet-stream";
}

asio::awaitable<Result<Response, IoError>> serve_file(const Request& request, fs::path path,
                                                      std::string_view content_type) {
  // The lambda captures by reference, which works because this frame stays suspended until the job
  // is done. `path` is held by value in it, but the caller must keep `request` and the characters
  // of `content_type` alive until then.
  co_return co_await rt::run_blocking([&]() -> Result<Response, IoError> {
    struct stat st;
    auto fd = open_regular(path, st);
    if (!fd.ok()) return Err{std::move(fd).error()};
    return answer_file(request, std::move(*fd), st, content_type);
  });
}

asio::awaitable<Response> StaticService::serve(const Request& request) const {
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    Response r(http::status::method_not_allowed);
    r.set(http::field::allow, "GET,HEAD");
    co_return r;
  }
  // Percent-decoding comes first, so an encoded "..", "/" or NUL is seen for what it is.
  std::string decoded = percent_decode(request.path());
  bool leaves_root = !utf8::valid(decoded) || decoded.find('\0') != std::string::npos;
  fs::path full = root_;
  std::string_view rest = decoded;
  while (!rest.empty() && !leaves_root) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Skipping empty segments makes "//a///b" the same as "/a/b". No segment holds a slash, so
    // none can be absolute and replace `full` when appended.
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") leaves_root = true;
    full /= seg;
  }
  // Taken from the decoded text, because the loop above drops the trailing slash from `full`.
  const bool dir_form = !decoded.empty() && decoded.back() == '/';

  co_return co_await rt::run_blocking([&]() -> Response {
    if (leaves_root) return not_found_page(request, root_);
    struct stat st;
    // Follows links and only tells directory from file; whether the target lies inside the root is
    // settled by open_inside below.
    if (::stat(full.c_str(), &st) != 0) return not_found_page(request, root_);
    if (S_ISDIR(st.st_mode)) {
      if (!dir_form) {
        Response r(http::status::temporary_redirect);
        // One leading slash only: "//host/" would send the browser to another host.
        std::string_view path = request.path();
        while (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
        // Built from the path as received, still encoded, so escapes survive the redirect:
        // "//my%20docs" with query "x=1" becomes "/my%20docs/?x=1".
        std::string location = "/";
        location += path;
        location += '/';
        if (auto q = request.query()) {
          location += '?';
          location += *q;
        }
        r.set(http::field::location, location);
        return r;
      }
      full /= "index.html";
    } else if (dir_form) {
      // A trailing slash on a regular file, as in "/app.js/", names nothing.
      return not_found_page(request, root_);
    }
    // Refills `st` from the opened file, replacing the values of the earlier lookup.
    auto fd = open_inside(root_, full, st);
    if (!fd) return not_found_page(request, root_);
    // The type follows the requested name, not the name of a link's target.
    auto answer = answer_file(request, std::move(*fd), st, static_content_type(full.filename().native()));
    if (!answer.ok()) return not_found_page(request, root_);
    return std::move(*answer);
  });
}

}  // namespace pavlet
