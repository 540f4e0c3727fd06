// The office API's handlers as the program serves them. Each handler unit adds its lines here;
// a route whose handler is not among them answers as that route answers a failure.
#include "src/http_router.h"

namespace pavlet {

ApiHandlers registered_api_handlers() {
  ApiHandlers h;
  return h;
}

}  // namespace pavlet
