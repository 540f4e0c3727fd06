#include "crdt/observer.h"

#include <memory>

namespace crdt {

namespace {

// Replaced as a whole, so a report copies the handler under the lock and calls it outside: a
// handler that installs another one does not wait on itself.
struct FailureHandler {
  std::mutex mu;
  std::shared_ptr<const std::function<void(std::string_view)>> handler;
};

FailureHandler& failure_handler() {
  static FailureHandler* instance = new FailureHandler();  // lives as long as the process
  return *instance;
}

}  // namespace

void set_observer_failure_handler(std::function<void(std::string_view)> handler) {
  std::shared_ptr<const std::function<void(std::string_view)>> next;
  if (handler)
    next = std::make_shared<const std::function<void(std::string_view)>>(std::move(handler));
  FailureHandler& h = failure_handler();
  std::lock_guard lock(h.mu);
  h.handler = std::move(next);
}

void report_observer_failure(std::string_view what) {
  std::shared_ptr<const std::function<void(std::string_view)>> handler;
  {
    FailureHandler& h = failure_handler();
    std::lock_guard lock(h.mu);
    handler = h.handler;
  }
  if (!handler) return;
#if defined(__cpp_exceptions)
  // The handler runs where nothing may escape either.
  try {
    (*handler)(what);
  } catch (...) {
  }
#else
  (*handler)(what);
#endif
}

}  // namespace crdt
