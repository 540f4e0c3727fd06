// Kept apart from app_context.cpp: only a program that links a bundle object (the program's
// web client or a test's fixture) calls it, so only such a program needs the bundle's symbols.
#include "src/shell/app_context.h"
#include "src/shell/embedded_bundle.h"

namespace pavlet {

Result<AppContext, std::string> build_app_context() {
  return app_context_from(embedded_bundle(), embedded_window_icon());
}

}  // namespace pavlet
