#include "src/api/media_routes.h"

#include <utility>

#include "src/async/blocking.h"
#include "src/http/http_limits.h"
#include "src/http/http_readers.h"
#include "src/http/http_static.h"
#include "src/media/media_files.h"
#include "src/media/media_store.h"

// GCC 12 inlines Asio's allocation of a coroutine frame and its release on the unwinding path
// of the coroutine's first call into the same function, and then takes the two for a mismatched
// pair (they are aligned_alloc and free, through Asio's own operators).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace pavlet {
namespace asio = boost::asio;

namespace {

constexpr std::string_view kCacheForever = "public, max-age=31536000, immutable";

// The data of the current multipart part as a byte source; any failure of the stream (a broken
// body, the body limit) is a read error.
class PartSource final : public ByteSource {
 public:
  explicit PartSource(MultipartReader& parts) : parts_(parts) {}
  asio::awaitable<Result<std::size_t, IoError>> read(std::span<char> out) override {
    auto got = co_await parts_.read(out);
    if (!got) co_return Err{IoError::custom(std::move(got).error().message)};
    co_return *got;
  }

 private:
  MultipartReader& parts_;
};

Response upload_reply(Result<ImportedMedia, ApiError> stored) {
  if (!stored) return api_error_response(std::move(stored).error());
  return Response::json(http::status::ok, imported_media_json(*stored));
}

bool answers_with_media_headers(http::status status) {
  auto code = static_cast<unsigned>(status);
  return (code >= 200 && code < 300) || status == http::status::not_modified;
}

}  // namespace

ApiError media_api_error(MediaImportError error) {
  switch (error.kind) {
    case MediaImportError::Kind::kTooLarge:
      return ApiError::too_large();
    case MediaImportError::Kind::kDiskFull:
      return ApiError::insufficient_storage();
    case MediaImportError::Kind::kRead:
      return ApiError::invalid_upload();
    case MediaImportError::Kind::kWrite:
      break;
  }
  return ApiError::failed(std::move(error.cause));
}

asio::awaitable<Result<ImportedMedia, ApiError>> store_upload(const ApiState& state,
                                                              MediaScope scope,
                                                              const Request& request,
                                                              MultipartReader& parts, Env& env) {
  // Both refusals come before the first body byte is read, so a client that waits for a
  // "100 Continue" never sends the body at all. The declared length is the whole body's: a
  // browser declares the largest file with its multipart framing around it, which the route's
  // body limit leaves room for; the file itself is held to its own limit as it streams.
  if (auto declared = request.content_length(); declared && *declared > kUploadBodyLimit) {
    co_return Err{ApiError::too_large()};
  }
  const auto office_dir = state.context.office_dir;
  auto space = co_await rt::run_blocking([&] { return ensure_free_space(office_dir, 0, env); });
  if (!space) co_return Err{media_api_error(std::move(space).error())};

  std::optional<PartHead> file;
  for (;;) {
    auto part = co_await parts.next_part();
    if (!part || !*part) co_return Err{ApiError::missing_file()};
    if ((*part)->name == "file") {
      file = std::move(**part);
      break;
    }
  }
  std::string file_name = file->file_name.value_or("upload");
  std::string mime = file->content_type.value_or("application/octet-stream");
  PartSource source(parts);
  auto stored = co_await store_media(office_dir, std::move(scope), std::move(file_name),
                                     std::move(mime), source, kMaxMediaBytes, env);
  if (!stored) co_return Err{media_api_error(std::move(stored).error())};
  co_return std::move(*stored);
}

// Arguments of a coroutine are named before the co_await: GCC 12 destroys a temporary made
// inside a co_await expression twice.

asio::awaitable<Response> upload_index_media(ApiState state, RouteInput& in, Env& env) {
  MediaScope scope = MediaScope::index();
  auto stored = co_await store_upload(state, std::move(scope), in.request, *in.multipart, env);
  co_return upload_reply(std::move(stored));
}

asio::awaitable<Response> upload_folder_media(ApiState state, RouteInput& in, Env& env) {
  auto folder = SegmentId::parse(in.params.at(0));
  if (!folder) co_return api_error_response(ApiError::invalid_folder_id());
  MediaScope scope = MediaScope::folder(std::move(*folder));
  auto stored = co_await store_upload(state, std::move(scope), in.request, *in.multipart, env);
  co_return upload_reply(std::move(stored));
}

asio::awaitable<Response> serve_media_file(ApiState state, MediaScope scope, MediaKind kind,
                                           SegmentId id, MediaQuery query, const Request& request) {
  auto dir = media_dir(scope, state.context.office_dir, kind);
  std::string name = id.text();
  auto path = co_await resolve_media_file(std::move(dir), std::move(name), query.original);
  if (!path) co_return Response::empty(http::status::not_found);
  std::string content_type = media_content_type(*path, kind);
  auto served = co_await serve_file(request, *path, content_type);
  if (!served) co_return Response::empty(http::status::not_found);
  Response response = std::move(*served);
  if (!answers_with_media_headers(response.status())) co_return response;
  response.set(http::field::content_type, content_type);
  auto disposition =
      media_content_disposition(kind, content_type, query.name ? &*query.name : nullptr);
  if (disposition) response.set(http::field::content_disposition, *disposition);
  if (kind == MediaKind::kFiles) response.set("x-content-type-options", "nosniff");
  if (content_type == "image/svg+xml") {
    response.set("content-security-policy", "sandbox");
  }
  response.set(http::field::cache_control, kCacheForever);
  co_return response;
}

namespace {

// The route's segments from `first` on as kind and id, then the query; the reply for
// anything that does not read.
asio::awaitable<Response> serve_from_segments(ApiState state, RouteInput& in, MediaScope scope,
                                              std::size_t first) {
  auto kind = parse_media_kind(in.params.at(first));
  auto id = SegmentId::parse(in.params.at(first + 1));
  if (!kind || !id) co_return Response::empty(http::status::bad_request);
  auto query = read_query(in.request, {"original", "name"});
  if (!query) co_return std::move(query).error();
  MediaQuery q;
  q.original = query->has("original");
  if (const std::string* name = query->get("name")) q.name = *name;
  co_return co_await serve_media_file(std::move(state), std::move(scope), *kind, std::move(*id),
                                      std::move(q), in.request);
}

}  // namespace

asio::awaitable<Response> serve_index_media(ApiState state, RouteInput& in) {
  MediaScope scope = MediaScope::index();
  co_return co_await serve_from_segments(std::move(state), in, std::move(scope), 0);
}

asio::awaitable<Response> serve_folder_media(ApiState state, RouteInput& in) {
  auto folder = SegmentId::parse(in.params.at(0));
  if (!folder) co_return Response::empty(http::status::bad_request);
  MediaScope scope = MediaScope::folder(std::move(*folder));
  co_return co_await serve_from_segments(std::move(state), in, std::move(scope), 1);
}

void add_media_routes(ApiHandlers& handlers, Env& env) {
  Env* files = &env;
  handlers.upload_index_media = [files](ApiState state, RouteInput& in) {
    return upload_index_media(std::move(state), in, *files);
  };
  handlers.upload_folder_media = [files](ApiState state, RouteInput& in) {
    return upload_folder_media(std::move(state), in, *files);
  };
  handlers.serve_index_media = serve_index_media;
  handlers.serve_folder_media = serve_folder_media;
}

}  // namespace pavlet
