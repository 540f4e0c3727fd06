// The case-file routes of the office API on "/api/folders": list (GET), create (POST), change
// (PATCH) and delete (DELETE). Replies carry the records in their compact form; failures are
// `ApiError` replies, except GET's, which answers 500 with an empty list.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/api/api_routes.h"
#include "src/api/api_state.h"
#include "src/api/board_access.h"
#include "src/http/http_message.h"

namespace pavlet {

boost::asio::awaitable<Response> get_folders(ApiState state, RouteInput& in);
boost::asio::awaitable<Response> create_folder(ApiState state, RouteInput& in);
boost::asio::awaitable<Response> patch_folder(ApiState state, RouteInput& in);
// Closes the board's room through `board` before the board's files are removed.
boost::asio::awaitable<Response> delete_folder(ApiState state, RouteInput& in, BoardAccess board);

// Plugs the four handlers into `handlers`.
void add_folder_routes(ApiHandlers& handlers, BoardAccess board);

}  // namespace pavlet
