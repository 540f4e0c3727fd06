// GET "/api/folders/stats": the summary of every case file's board that is not archived, read
// from a snapshot of each board through the board server. It never answers an `ApiError`: a
// case-file list that cannot be read is 500 with "{}", a board that cannot be snapshotted is
// left out (with a warning), a board whose content cannot be read counts as empty.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "src/api/api_routes.h"
#include "src/api/api_state.h"
#include "src/http/http_message.h"

namespace pavlet {

// The case files in list order, one snapshot at a time; each board is counted as a blocking
// job while the next snapshot is taken, at most one job per core at once. The summaries are
// taken in list order, so a later record of an id given twice wins.
boost::asio::awaitable<Response> folder_stats(ApiState state, RouteInput& in);

// Plugs the handler into `handlers`.
void add_stats_routes(ApiHandlers& handlers);

}  // namespace pavlet
