/*
 * Turns files on disk into HTTP answers, with conditional requests, single byte ranges and an
 * in-memory cache. A request path is decoded, looked up in the cache and, on a miss, checked
 * segment by segment and resolved under the root on the blocking pool; the result is cached and
 * answered from the same entry. A second entry point answers for one given path without the cache.
 * Both ways share one planning step that picks status, headers and byte span from size and
 * modification time, so their conditions and ranges behave alike. Small files travel as strings
 * and larger ones as open descriptors.
 */
#include "src/http/http_static.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "src/async/blocking.h"
#include "src/base/utf8.h"
#include "src/http/http_date.h"
#include "src/http/http_limits.h"
#include "src/http/http_readers.h"

namespace pavlet {
namespace fs = std::filesystem;
namespace {

// Extensions are written in lower case and without the dot, because the lookup lowers only the
// requested name before comparing; an entry with capitals would never match.
struct MimeEntry {
  std::string_view ext;
  std::string_view type;
};

// What the web client ships, and the common web formats besides.
constexpr MimeEntry kMimeTypes[] = {
    {"html", "text/html"},        {"htm", "text/html"},
    {"css", "text/css"},          {"js", "text/javascript"},
    {"mjs", "text/javascript"},   {"json", "application/json"},
    {"map", "application/json"},  {"webmanifest", "application/manifest+json"},
    {"wasm", "application/wasm"}, {"xml", "text/xml"},
    {"txt", "text/plain"},        {"md", "text/markdown"},
    {"csv", "text/csv"},          {"pdf", "application/pdf"},
    {"zip", "application/zip"},   {"png", "image/png"},
    {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},         {"webp", "image/webp"},
    {"avif", "image/avif"},       {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},      {"bmp", "image/bmp"},
    {"woff", "font/woff"},        {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},          {"otf", "font/otf"},
    {"mp4", "video/mp4"},         {"webm", "video/webm"},
    {"ogv", "video/ogg"},         {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},         {"oga", "audio/ogg"},
    {"wav", "audio/wav"},         {"m4a", "audio/mp4"},
};

// Sole owner of a descriptor, with -1 for none. Moving leaves -1 behind, so each descriptor is
// closed once, and an early return after a failed check closes it too.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives the descriptor up without closing it; from then on the receiver has to close it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string_view header_of(const Request& req, http::field f) {
  return req.header(f);
}

// Accepts only a whole run of decimal digits: an empty string, a sign, a blank, trailing text such
// as "12x" or a value above 64 bits gives false. `out` may already have been written when it does,
// so callers use it only on true.
bool parse_u64(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Reads `len` bytes at `off` of `fd` whole.
IoStatus read_at(int fd, std::uint64_t off, std::uint64_t len, std::string& out) {
  // The string has its full size before any byte arrives, so after a failure its tail is filler;
  // callers must drop it, as both do here.
  out.resize(len);
  std::uint64_t done = 0;
  while (done < len) {
    // pread may return fewer bytes than asked, hence the loop, and it leaves the descriptor's file
    // position alone. With `len` 0 nothing is read and the call succeeds.
    ssize_t n = ::pread(fd, out.data() + done, len - done, static_cast<off_t>(off + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err{IoError::os(errno)};
    }
    // The size was taken before the reading, so a file cut short meanwhile ends here as an error
    // instead of a body shorter than its announced length.
    if (n == 0) return Err{IoError::custom("the file ended early")};
    done += static_cast<std::uint64_t>(n);
  }
  return Unit{};
}

// Status and headers of the answer to `req` for a file of `size` bytes last changed at
// `mtime`, and the part of the file its body is (when `send_body`).
struct Plan {
  Response response;
  // False means the response is complete as it stands (304, 412, 416) and the callers must attach
  // no file bytes.
  bool send_body = false;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Works from size and time alone and does no I/O, so cached and freshly opened files can share it.
// The order matters: preconditions are settled before the range is looked at, so a 304 or 412
// never carries a range.
Plan plan_answer(const Request& req, std::uint64_t size, std::time_t mtime,
                 std::string_view content_type) {
  const std::string last_modified = format_http_date(mtime);
  auto condition = [&](http::field f) -> std::optional<std::time_t> {
    std::string_view v = header_of(req, f);
    if (v.empty()) return std::nullopt;
    return parse_http_date(trim_ows(v));
  };
  // If-Unmodified-Since first, then If-None-Match (no entity tags are made here, so only "*"
  // can match), else If-Modified-Since.
  if (auto since = condition(http::field::if_unmodified_since); since && mtime > *since) {
    Plan p{Response(http::status::precondition_failed)};
    p.response.set(http::field::last_modified, last_modified);
    return p;
  }
  bool not_modified = false;
  std::string_view inm = trim_ows(header_of(req, http::field::if_none_match));
  // A non-empty If-None-Match decides alone: with a tag other than "*", If-Modified-Since is
  // ignored and the file is sent.
  if (!inm.empty()) {
    not_modified = inm == "*";
  } else if (auto since = condition(http::field::if_modified_since); since && mtime <= *since) {
    not_modified = true;
  }
  if (not_modified) {
    Plan p{Response(http::status::not_modified)};
    p.response.set(http::field::last_modified, last_modified);
    return p;
  }

  // Starts as the whole file with status 200; a range that is absent, malformed or ruled out by
  // If-Range leaves it that way.
  Plan p{Response(http::status::ok), true, 0, size};
  Response& r = p.response;
  r.set(http::field::content_type, content_type);
  r.set(http::field::accept_ranges, "bytes");
  r.set(http::field::last_modified, last_modified);
  std::string_view range_field = header_of(req, http::field::range);
  std::string_view if_range = trim_ows(header_of(req, http::field::if_range));
  // If-Range: the range counts only while the file is the one the client has part of.
  bool range_applies = !range_field.empty() &&
                       (if_range.empty() || parse_http_date(if_range) == std::optional(mtime));
  if (!range_applies) return p;
  ByteRange br;
  switch (parse_range(range_field, size, br)) {
    case RangeAsk::kNone:
      break;
    case RangeAsk::kMultiple:
      return Plan{Response::text(http::status::range_not_satisfiable,
                                 "Cannot serve multipart range requests")};
    case RangeAsk::kUnsatisfiable: {
      Plan u{Response(http::status::range_not_satisfiable)};
      u.response.set(http::field::content_range, "bytes */" + std::to_string(size));
      return u;
    }
    case RangeAsk::kSingle:
      p.offset = br.first;
      // `last` is inclusive, hence the + 1. For "bytes=900-2000" on 1000 bytes the range is 900 to
      // 999, the length 100 and the header "bytes 900-999/1000".
      p.length = br.last - br.first + 1;
      r.set_status(http::status::partial_content);
      r.set(http::field::content_range, "bytes " + std::to_string(br.first) + "-" +
                                            std::to_string(br.last) + "/" + std::to_string(size));
      break;
  }
  return p;
}

// The answer for an open regular file. Blocking: runs on the blocking pool.
Result<Response, IoError> answer_file(const Request& req, Fd fd, const struct stat& st,
                                      std::string_view content_type) {
  Plan plan =
      plan_answer(req, static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, content_type);
  if (!plan.send_body) return std::move(plan.response);
  // Only a GET with a short span is read here, so a small range of a huge file also goes out from
  // memory. When the descriptor isn't released, `fd` closes it on return.
  if (req.method() != http::verb::head && plan.length <= kStaticChunkBytes) {
    auto read = read_at(fd.get(), plan.offset, plan.length, plan.response.body());
    if (!read.ok()) return Err{std::move(read).error()};
  } else {
    // HEAD sends only the length; large bodies are streamed from the descriptor.
    plan.response.set_file(FileBody(fd.release(), plan.offset, plan.length));
  }
  return std::move(plan.response);
}

// The answer for a file found before.
Response answer_cached(const Request& req, const CachedFile& file) {
  Plan plan = plan_answer(req, file.size, file.mtime, file.content_type);
  if (plan.send_body) {
    if (file.file) {
      plan.response.set_file(FileBody(file.file, plan.offset, plan.length));
    } else {
      plan.response.body().assign(file.body, static_cast<std::size_t>(plan.offset),
                                  static_cast<std::size_t>(plan.length));
    }
  }
  return std::move(plan.response);
}

Result<Fd, IoError> open_regular(const fs::path& path, struct stat& st) {
  // O_NONBLOCK: opening a FIFO that found its way into a directory must not hang the job.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Err{IoError::os(errno)};
  // The error value is built before `fd` is destroyed, so the close can't change the errno it
  // reports.
  if (::fstat(fd.get(), &st) != 0) return Err{IoError::os(errno)};
  // The check is made on the open descriptor, so it concerns the very file that will be read.
  // FIFOs, sockets and devices give EINVAL.
  if (!S_ISREG(st.st_mode)) return Err{IoError::os(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)};
  return fd;
}

std::optional<std::string> real_path(const fs::path& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Both paths must already be resolved. The separator check keeps a sibling out: with root
// "/srv/www", "/srv/www2/a" shares the prefix but has '2' where '/' is needed. The root "/" is a
// case of its own because it already ends in the separator.
bool inside(const std::string& root, const std::string& path) {
  if (root == "/") return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         path[root.size()] == '/';
}

// `full` opened when it is a regular file whose real path lies inside `root`.
std::optional<Fd> open_inside(const fs::path& root, const fs::path& full, struct stat& st) {
  // Resolving both sides lets the root itself be reached through a symbolic link, while a link
  // inside it that points elsewhere is refused. Every failure looks the same to the caller: no
  // file.
  auto root_real = real_path(root);
  auto file_real = real_path(full);
  if (!root_real || !file_real || !inside(*root_real, *file_real)) return std::nullopt;
  auto fd = open_regular(*file_real, st);
  if (!fd.ok()) return std::nullopt;
  return std::optional<Fd>(std::move(*fd));
}

// What the web root holds at a request path: a file, a directory without its "/", or nothing
// servable.
struct Lookup {
  // Starting at kNotFound lets each early return report a miss without setting anything.
  enum class Kind { kFile, kRedirect, kNotFound } kind = Kind::kNotFound;
  std::shared_ptr<const CachedFile> file;
};

// Blocking. `full` is the root joined with the request's decoded segments.
Lookup look_up(const fs::path& root, fs::path full, bool dir_form) {
  Lookup out;
  struct stat st;
  if (::stat(full.c_str(), &st) != 0) return out;
  if (S_ISDIR(st.st_mode)) {
    if (!dir_form) {
      out.kind = Lookup::Kind::kRedirect;
      return out;
    }
    full /= "index.html";
  } else if (dir_form) {
    return out;  // a file named as if it were a directory
  }
  // Refills `st` from the opened file; until here it may describe the directory, whose size and
  // time would be wrong for index.html.
  auto fd = open_inside(root, full, st);
  if (!fd) return out;
  auto file = std::make_shared<CachedFile>();
  file->size = static_cast<std::uint64_t>(st.st_size);
  file->content_type = std::string(static_content_type(full.filename().native()));
  file->mtime = st.st_mtim.tv_sec;
  file->read_at = std::chrono::steady_clock::now();
  // The size decides what the entry holds, and the cache's two budgets follow from it: bodies
  // count towards bytes, descriptors towards open files.
  if (file->size <= kStaticChunkBytes) {
    if (!read_at(fd->get(), 0, file->size, file->body).ok()) return out;
  } else {
    file->file = std::make_shared<const OpenFile>(fd->release());
  }
  out.kind = Lookup::Kind::kFile;
  out.file = std::move(file);
  return out;
}

// The root's "index.html" with status 404 (no ranges, no conditions: it stands in for a file
// that does not exist); an empty 404 when there is none.
Response not_found_page(const Lookup& index) {
  Response r(http::status::not_found);
  if (index.kind != Lookup::Kind::kFile) return r;
  r.set(http::field::content_type, "text/html");
  if (index.file->file) {
    r.set_file(FileBody(index.file->file, 0, index.file->size));
  } else {
    r.body() = index.file->body;
  }
  return r;
}

Response redirect_to_directory(const Request& request) {
  Response r(http::status::temporary_redirect);
  // One leading slash only: "//host/" would send the browser to another host.
  std::string_view path = request.path();
  // Backslashes are stripped as well, since browsers treat them like slashes. "//host" therefore
  // becomes "/host/", and a query is kept behind the added slash.
  while (!path.empty() && (path.front() == '/' || path.front() == '\\'))
    path.remove_prefix(1);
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

}  // namespace

// kNone means "ignore the header and send the whole file" and covers other units and bad syntax,
// while kUnsatisfiable is a well-formed range with no byte in the file. `out` is set only for
// kSingle.
RangeAsk parse_range(std::string_view field, std::uint64_t size, ByteRange& out) {
  field = trim_ows(field);
  std::size_t eq = field.find('=');
  if (eq == std::string_view::npos) return RangeAsk::kNone;
  std::string_view unit = trim_ows(field.substr(0, eq));
  // Compares with "bytes" in either case; setting bit 0x20 lowers an ASCII letter.
  if (unit.size() != 5 || (unit[0] | 0x20) != 'b' || (unit[1] | 0x20) != 'y' ||
      (unit[2] | 0x20) != 't' || (unit[3] | 0x20) != 'e' || (unit[4] | 0x20) != 's') {
    return RangeAsk::kNone;
  }
  std::string_view set = field.substr(eq + 1);
  std::vector<ByteRange> satisfiable;
  std::size_t specs = 0;
  while (!set.empty()) {
    std::size_t comma = set.find(',');
    std::string_view spec = trim_ows(set.substr(0, comma));
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    // Empty list items are skipped and not counted, so "bytes=,0-9," is still a single range.
    if (spec.empty()) continue;
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeAsk::kNone;
    std::string_view a = spec.substr(0, dash);
    std::string_view b = spec.substr(dash + 1);
    // Counts specs whether or not they can be met, so two ranges make kMultiple even if only one
    // lies in the file.
    ++specs;
    if (a.empty()) {
      std::uint64_t suffix;
      if (!parse_u64(b, suffix)) return RangeAsk::kNone;
      // A suffix asks for the last bytes: "-200" of 1000 gives 800 to 999, and "-5000" gives the
      // whole file. "-0", or any suffix of an empty file, adds nothing and ends as unsatisfiable.
      if (suffix > 0 && size > 0) {
        satisfiable.push_back({suffix >= size ? 0 : size - suffix, size - 1});
      }
      continue;
    }
    std::uint64_t first;
    if (!parse_u64(a, first)) return RangeAsk::kNone;
    std::uint64_t last = UINT64_MAX;
    if (!b.empty()) {
      if (!parse_u64(b, last) || last < first) return RangeAsk::kNone;
    }
    // The test also guarantees `size` is at least 1, so `size - 1` can't wrap. An open end such as
    // "500-" keeps the maximum as `last` and is cut to the file's end.
    if (first < size) satisfiable.push_back({first, std::min(last, size - 1)});
  }
  if (specs == 0) return RangeAsk::kNone;
  if (specs > 1) return RangeAsk::kMultiple;
  if (satisfiable.empty()) return RangeAsk::kUnsatisfiable;
  out = satisfiable.front();
  return RangeAsk::kSingle;
}

std::string_view static_content_type(std::string_view file_name) {
  std::size_t slash = file_name.rfind('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  std::size_t dot = file_name.rfind('.');
  // A leading dot marks a hidden name, not an extension, so ".html" gets the fallback type. Only
  // the text after the last dot counts: "a.min.JS" is looked up as "js".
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

// The job refers to the arguments, and the awaiting coroutine keeps its own frame alive until it
// ends. The caller must keep `request` and the text behind `content_type` alive as long. `path` is
// opened as given, with no test against a root.
asio::awaitable<Result<Response, IoError>> serve_file(const Request& request, fs::path path,
                                                      std::string_view content_type) {
  co_return co_await rt::run_blocking([&]() -> Result<Response, IoError> {
    struct stat st;
    auto fd = open_regular(path, st);
    if (!fd.ok()) return Err{std::move(fd).error()};
    return answer_file(request, std::move(*fd), st, content_type);
  });
}

StaticCache::StaticCache(std::size_t max_bytes, std::size_t max_entries, std::size_t max_open_files,
                         std::chrono::milliseconds fresh_for)
    : max_bytes_(max_bytes),
      max_entries_(max_entries),
      max_open_files_(max_open_files),
      fresh_for_(fresh_for) {}

std::shared_ptr<const CachedFile> StaticCache::find(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return nullptr;
  // A stale entry counts as a miss but stays in the map, as only a shared lock is held; the `put`
  // after the new lookup replaces it. An entry already handed out lives on through its shared_ptr
  // even if the map drops it.
  if (std::chrono::steady_clock::now() - it->second->read_at > fresh_for_) return nullptr;
  return it->second;
}

void StaticCache::put(const std::string& key, std::shared_ptr<const CachedFile> file) {
  std::unique_lock lock(mu_);
  auto it = map_.find(key);
  // The old entry's share is taken off before the bounds are tested; otherwise refreshing a key in
  // a full cache would empty it.
  if (it != map_.end()) {
    bytes_ -= it->second->body.size();
    open_files_ -= it->second->file ? 1 : 0;
    map_.erase(it);
  }
  // Past its bounds the cache starts again empty: simpler than an eviction order, and the web
  // root's working set (the client's files) fits well within them.
  std::size_t files = file->file ? 1 : 0;
  if (bytes_ + file->body.size() > max_bytes_ || map_.size() >= max_entries_ ||
      open_files_ + files > max_open_files_) {
    map_.clear();
    bytes_ = 0;
    open_files_ = 0;
  }
  // The size must be read before `file` is moved into the map. `bytes_` and `open_files_` always
  // have to match the entries held, as the bounds rely on them.
  bytes_ += file->body.size();
  open_files_ += files;
  map_.emplace(key, std::move(file));
}

StaticService::StaticService(fs::path root, std::shared_ptr<StaticCache> cache)
    : root_(std::move(root)), cache_(std::move(cache)) {}

asio::awaitable<Response> StaticService::serve(const Request& request) const {
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    Response r(http::status::method_not_allowed);
    r.set(http::field::allow, "GET,HEAD");
    co_return r;
  }
  // Percent-decoding comes first, so an encoded "..", "/" or NUL is seen for what it is.
  std::string decoded = percent_decode(request.path());
  // The lookup may precede the path checks because only paths that passed them and led to a file
  // are ever stored. The key is the decoded path, so differently encoded spellings share an entry,
  // while "/docs/" and "/docs/index.html" have one each.
  if (auto hit = cache_->find(decoded)) co_return answer_cached(request, *hit);

  // A NUL would end the C string given to the system calls, so the file opened could differ from
  // the name that was checked.
  bool leaves_root = !utf8::valid(decoded) || decoded.find('\0') != std::string::npos;
  fs::path full = root_;
  std::string_view rest = decoded;
  while (!rest.empty() && !leaves_root) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Dropping empty segments matters beyond tidiness: none of the rest can start with "/", which
    // would make `/=` replace the root instead of extending it.
    if (seg.empty() || seg == ".") continue;
    // Refused even where it would stay below the root, so "/a/../b" gets the 404 page.
    if (seg == "..") leaves_root = true;
    full /= seg;
  }
  // Taken from the decoded path because the splitting above loses a trailing slash.
  const bool dir_form = !decoded.empty() && decoded.back() == '/';

  // Everything captured by reference lives in this coroutine's frame or belongs to the caller, and
  // the frame waits here until the job is done.
  co_return co_await rt::run_blocking([&]() -> Response {
    Lookup found;
    if (!leaves_root) found = look_up(root_, full, dir_form);
    switch (found.kind) {
      case Lookup::Kind::kFile:
        cache_->put(decoded, found.file);
        return answer_cached(request, *found.file);
      case Lookup::Kind::kRedirect:
        return redirect_to_directory(request);
      case Lookup::Kind::kNotFound:
        break;
    }
    // Also reached for refused paths, which thus look the same as missing files. The page is
    // looked up anew each time and not stored under the missing path, so a file created there
    // later is found at once.
    return not_found_page(look_up(root_, root_ / "index.html", false));
  });
}

}  // namespace pavlet
