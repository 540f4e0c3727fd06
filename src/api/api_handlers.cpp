// The office API's handlers as the program serves them. Each handler unit adds its lines here;
// a route whose handler is not among them answers as that route answers a failure.
#include "src/api/api_routes.h"
#include "src/api/board_access.h"
#include "src/api/folder_routes.h"
#include "src/api/media_routes.h"
#include "src/api/seed_routes.h"
#include "src/api/session_routes.h"
#include "src/api/stats_routes.h"

namespace pavlet {

ApiHandlers registered_api_handlers() {
  ApiHandlers h;
  add_session_routes(h, program_board_access());
  add_folder_routes(h, program_board_access());
  add_stats_routes(h);
  add_media_routes(h);
  add_seed_routes(h);
  return h;
}

}  // namespace pavlet
