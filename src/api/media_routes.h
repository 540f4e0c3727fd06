// The media routes of the office API: POST "/api/index/media" and
// "/api/folders/{folder_id}/media" store an uploaded file (`ImportedMedia` or an `ApiError`);
// GET "/media/index/{kind}/{id}" and "/media/folders/{folder_id}/{kind}/{id}" serve stored
// media (the board copy unless "original" is asked for) with their own content type,
// disposition, protective headers and a one-year cache lifetime. Ranges and conditional
// requests are the file service's.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/api/api_error.h"
#include "src/api/api_routes.h"
#include "src/api/api_state.h"
#include "src/base/fsx.h"
#include "src/http/http_message.h"
#include "src/http/http_multipart.h"
#include "src/media/media.h"

namespace pavlet {

// The office-API error a failed store answers with.
ApiError media_api_error(MediaImportError error);

// Stores the first part named "file" of `parts` in `scope`'s media: a declared Content-Length
// over 100 MiB and too little free space are refused before any of the body is read.
boost::asio::awaitable<Result<ImportedMedia, ApiError>> store_upload(const ApiState& state,
                                                                     MediaScope scope,
                                                                     const Request& request,
                                                                     MultipartReader& parts,
                                                                     Env& env = Env::real());

boost::asio::awaitable<Response> upload_index_media(ApiState state, RouteInput& in, Env& env);
// An ill-formed folder id is refused before the body is read.
boost::asio::awaitable<Response> upload_folder_media(ApiState state, RouteInput& in, Env& env);

// The query of the media download routes.
struct MediaQuery {
  bool original = false;            // "original" present, with any value
  std::optional<std::string> name;  // "name": the download name
};

boost::asio::awaitable<Response> serve_media_file(ApiState state, MediaScope scope, MediaKind kind,
                                                  SegmentId id, MediaQuery query,
                                                  const Request& request);
// A path segment that is no id or kind: 400 with an empty body.
boost::asio::awaitable<Response> serve_index_media(ApiState state, RouteInput& in);
boost::asio::awaitable<Response> serve_folder_media(ApiState state, RouteInput& in);

// Plugs the four handlers into `handlers`; uploads do their file steps through `env`.
void add_media_routes(ApiHandlers& handlers, Env& env = Env::real());

}  // namespace pavlet
