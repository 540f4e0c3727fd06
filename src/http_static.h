// Files over HTTP: the web root (the fallback of the router) and the single-file service the
// media routes build on. Both answer GET and HEAD with Last-Modified, single byte ranges
// (206/416) and conditional requests (304/412); a file's bytes are read on the blocking pool up
// to one chunk, and streamed by the server above that.
#pragma once

#include <filesystem>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "src/fsx.h"
#include "src/http_message.h"
#include "src/result.h"

namespace pavlet {

// The content type of a web-root file by its extension (case-insensitive);
// "application/octet-stream" when the extension is unknown or missing.
std::string_view static_content_type(std::string_view file_name);

// Answers `request` (GET or HEAD) with the regular file at `path` as `content_type`: ranges and
// conditions as above. Errors: the file cannot be opened or is not a regular file.
asio::awaitable<Result<Response, IoError>> serve_file(const Request& request,
                                                      std::filesystem::path path,
                                                      std::string_view content_type);

// The web client's files. A path that names a directory and ends in "/" is answered with the
// directory's "index.html"; without the "/" it is redirected (307) to the path with "/" added.
// A path that names no file, tries to leave the root (".." segments, also percent-encoded), or
// leads out of it through a symbolic link is answered with the root's "index.html" as
// "text/html" and status 404, so the client's own routes load. Other methods get 405 with
// "allow: GET,HEAD".
class StaticService {
 public:
  explicit StaticService(std::filesystem::path root) : root_(std::move(root)) {}

  asio::awaitable<Response> serve(const Request& request) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace pavlet
