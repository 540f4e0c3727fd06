/*
 * Translates HTTP requests into calls on the case-file list and their results into replies. A
 * changing route first parses the body, answering a shape rejection before any file work, then
 * awaits the record operation and maps its error or formats its result. Handlers take the state by
 * value, so the shared store stays alive in the coroutine frame across each await. The request
 * input is only referenced, so the caller must keep it until the reply is ready.
 */
#include "src/api/folder_routes.h"

#include <utility>

#include "src/api/api_error.h"
#include "src/api/folder_api.h"
#include "src/base/log.h"
#include "src/http/http_readers.h"

namespace pavlet {
namespace asio = boost::asio;

namespace {

const std::shared_ptr<spdlog::logger>& logger() {
  // Looked up on the first call and kept for the life of the program, which is why a reference can
  // be returned.
  static const auto l = log::module("http_server");
  return l;
}

ApiError api_error(FolderApiError error) {
  switch (error.kind) {
    case FolderApiError::Kind::kInvalidId:
      return ApiError::invalid_id();
    case FolderApiError::Kind::kNotFound:
      return ApiError::not_found();
    case FolderApiError::Kind::kFailed:
      // Leaves the switch for the final return, the one case that passes the I/O cause along.
      break;
  }
  return ApiError::failed(std::move(error.cause));
}

Response folder_reply(const Folder& folder) {
  return Response::json(http::status::ok, folder_json(folder));
}

// The router has read the body as JSON; a value of the wrong shape is the server's own 4xx.
template <typename Parse>
auto body_of(const RouteInput& in, Parse parse) -> decltype(parse(*in.json)) {
  // Tested before the dereference, so a request without a JSON body becomes a shape rejection like
  // a body with wrong fields.
  if (!in.json) return Err{std::string("the request has no JSON body")};
  return parse(*in.json);
}

}  // namespace

asio::awaitable<Response> get_folders(ApiState state, RouteInput&) {
  auto folders = co_await list_folders(*state.folders);
  if (!folders) {
    // The cause goes to the log only; the client still gets a valid JSON array and has to tell the
    // failure from an empty office by the status.
    logger()->error("Cannot read folders.json: {}", folders.error().message());
    co_return Response::json(http::status::internal_server_error, "[]");
  }
  co_return Response::json(http::status::ok, serialize_folders(*folders, FolderForm::kCompact));
}

asio::awaitable<Response> create_folder(ApiState state, RouteInput& in) {
  auto request = body_of(in, parse_create_folder_request);
  if (!request) co_return json_shape_rejection(request.error());
  auto created = co_await create_folder_record(*state.folders, std::move(request).value());
  if (!created) co_return api_error_response(api_error(std::move(created).error()));
  co_return folder_reply(*created);
}

asio::awaitable<Response> patch_folder(ApiState state, RouteInput& in) {
  auto request = body_of(in, parse_patch_folder_request);
  if (!request) co_return json_shape_rejection(request.error());
  auto patched = co_await patch_folder_record(*state.folders, std::move(request).value());
  if (!patched) co_return api_error_response(api_error(std::move(patched).error()));
  co_return folder_reply(*patched);
}

asio::awaitable<Response> delete_folder(ApiState state, RouteInput& in, BoardAccess board) {
  auto request = body_of(in, parse_delete_folder_request);
  if (!request) co_return json_shape_rejection(request.error());
  // Fetched before the list is changed. Without a board server the request fails here with the
  // case file still listed, rather than after its record has gone and its room cannot be closed.
  BoardRooms* rooms = board.rooms(state);
  if (!rooms) {
    co_return api_error_response(
        ApiError::failed(IoError::custom("the host runs without a board server")));
  }
  auto deleted = co_await delete_folder_record(*state.folders, *rooms, state.context.office_dir,
                                               std::move(request).value());
  if (!deleted) co_return api_error_response(api_error(std::move(deleted).error()));
  co_return Response::json(http::status::ok, "{\"ok\":true}");
}

void add_folder_routes(ApiHandlers& handlers, BoardAccess board) {
  handlers.get_folders = get_folders;
  handlers.create_folder = create_folder;
  handlers.patch_folder = patch_folder;
  // The lambda is not a coroutine itself: it passes a copy of the board access into
  // delete_folder's frame, so the running request does not depend on the lambda's captures.
  handlers.delete_folder = [board = std::move(board)](ApiState state, RouteInput& in) {
    return delete_folder(std::move(state), in, board);
  };
}

}  // namespace pavlet
