// Files over HTTP: the web root (the fallback of the router) and the single-file service the
// media routes build on. Both answer GET and HEAD with Last-Modified, single byte ranges
// (206/416) and conditional requests (304/412); a file's bytes are read on the blocking pool up
// to one chunk, and streamed by the server above that.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "src/base/fsx.h"
#include "src/base/result.h"
#include "src/http/http_message.h"

namespace pavlet {

// One byte range of a file, both ends inclusive.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

enum class RangeAsk { kNone, kSingle, kMultiple, kUnsatisfiable };

// A Range field against a file of `size` bytes: one satisfiable range (in `out`, within the
// file), several ranges, none satisfiable, or nothing to honour: a field that is not a valid
// "bytes" range set is ignored, as HTTP asks.
RangeAsk parse_range(std::string_view field, std::uint64_t size, ByteRange& out);

// The content type of a web-root file by its extension (case-insensitive);
// "application/octet-stream" when the extension is unknown or missing.
std::string_view static_content_type(std::string_view file_name);

// Answers `request` (GET or HEAD) with the regular file at `path` as `content_type`: ranges and
// conditions as above. Errors: the file cannot be opened or is not a regular file.
asio::awaitable<Result<Response, IoError>> serve_file(const Request& request,
                                                      std::filesystem::path path,
                                                      std::string_view content_type);

// A web-root file as found at `read_at`: a small one held whole, a larger one as its open
// descriptor (streamed from it).
struct CachedFile {
  std::string body;                      // the whole file, when small
  std::shared_ptr<const OpenFile> file;  // else the open file
  std::uint64_t size = 0;
  std::string content_type;
  std::time_t mtime = 0;
  std::chrono::steady_clock::time_point read_at;
};

// Web-root files by request path, so that the client's files are answered without a trip to
// the blocking pool each. An entry older than `fresh_for` is looked up on disk again (a changed
// file shows within that time); the cache holds at most `max_bytes` of small files,
// `max_open_files` descriptors and `max_entries` entries, and starts again empty past them.
// Safe from any thread.
class StaticCache {
 public:
  explicit StaticCache(std::size_t max_bytes = 16 * 1024 * 1024, std::size_t max_entries = 4096,
                       std::size_t max_open_files = 64,
                       std::chrono::milliseconds fresh_for = std::chrono::milliseconds(1000));

  // The entry for `key` while it is fresh.
  std::shared_ptr<const CachedFile> find(const std::string& key) const;
  void put(const std::string& key, std::shared_ptr<const CachedFile> file);

 private:
  const std::size_t max_bytes_;
  const std::size_t max_entries_;
  const std::size_t max_open_files_;
  const std::chrono::milliseconds fresh_for_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const CachedFile>> map_;
  std::size_t bytes_ = 0;
  std::size_t open_files_ = 0;
};

// The web client's files. A path that names a directory and ends in "/" is answered with the
// directory's "index.html"; without the "/" it is redirected (307) to the path with "/" added.
// A path that names no file, tries to leave the root (".." segments, also percent-encoded), or
// leads out of it through a symbolic link is answered with the root's "index.html" as
// "text/html" and status 404, so the client's own routes load. Other methods get 405 with
// "allow: GET,HEAD".
class StaticService {
 public:
  explicit StaticService(std::filesystem::path root,
                         std::shared_ptr<StaticCache> cache = std::make_shared<StaticCache>());

  asio::awaitable<Response> serve(const Request& request) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::shared_ptr<StaticCache> cache_;
};

}  // namespace pavlet
