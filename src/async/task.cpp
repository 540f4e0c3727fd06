/*
 * Implements the part of a task's state that does not depend on its result type: an abort sets a
 * flag and wakes the coroutine parked in aborted().
 */
#include "src/async/task.h"

#include "src/base/log.h"

namespace pavlet::rt::detail {

void TaskStateBase::request_abort() {
  std::lock_guard lock(mu);
  if (finished_ || abort_requested_) return;
  abort_requested_ = true;
  aborters_.wake_all();
}

bool TaskStateBase::is_finished() {
  std::lock_guard lock(mu);
  return finished_;
}

bool TaskStateBase::abort_requested() {
  std::lock_guard lock(mu);
  return abort_requested_;
}

asio::awaitable<void> TaskStateBase::aborted(std::shared_ptr<TaskStateBase> self) {
  // Taken before the call below, which moves self while also using s.
  TaskStateBase* s = self.get();
  co_await park(std::move(self), &s->aborters_, std::make_shared<Waiter>(),
                [s] { return s->abort_requested_; });
}

void TaskStateBase::log_failure(const std::string& what) {
  pavlet::log::module("runtime")->error("Task failed: {}", what);
}

}  // namespace pavlet::rt::detail
