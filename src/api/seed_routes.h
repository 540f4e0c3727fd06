// POST "/api/folders/seeded": a new case file whose board starts with the records of one
// document update. The request is checked whole before anything is written; then the media the
// board refers to are linked from the case files that hold them, the update is applied in the
// new board's room and stored as the room's snapshot, and only then is the case file listed.
// A failure while the board is being filled takes away what the request created; so does a
// request that is cut off meanwhile, through a task of its own.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "src/api/api_error.h"
#include "src/api/api_routes.h"
#include "src/api/api_state.h"
#include "src/api/folder.h"
#include "src/api/seed_request.h"
#include "src/base/fsx.h"
#include "src/http/http_message.h"

namespace pavlet {

// Everything after the body has been read: checks (id, list, media URLs, update), filling the
// board (media, room, snapshot, the room's release scheduled) with its rollback, and the
// listing. `update` is none when the request had no "update" part.
boost::asio::awaitable<Result<Folder, ApiError>> seed_case_file(ApiState state, SeedMeta meta,
                                                                std::optional<std::string> update,
                                                                Env& env);

// Reads the "meta" and "update" parts whole (a later one replaces an earlier one, other parts
// are skipped, a body whose next part cannot be read ends the reading) and seeds.
boost::asio::awaitable<Response> seed_folder(ApiState state, RouteInput& in, Env& env);

// Plugs the handler into `handlers`; its file steps go through `env`.
void add_seed_routes(ApiHandlers& handlers, Env& env = Env::real());

}  // namespace pavlet
