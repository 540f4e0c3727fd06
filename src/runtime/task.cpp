/*
 * Creates strands for tasks and carries abort requests to them. The task's flags are guarded by
 * `mu`, while its cancellation signal is emitted on its strand.
 */
#include "src/runtime/task.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "src/log.h"

namespace pavlet::rt {

namespace {

using IoExecutor = asio::io_context::executor_type;

}  // namespace

// An existing strand is unwrapped first, so strands do not nest. The result is a separate strand:
// work on it may overlap with work on `ex`.
asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<IoExecutor>>()) {
    return asio::make_strand(s->get_inner_executor());
  }
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return new_strand(s->get_inner_executor());
  }
  if (auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
  return asio::make_strand(ex);
}

asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<IoExecutor>>() || ex.target<asio::strand<asio::any_io_executor>>()) {
    return ex;
  }
  return new_strand(ex);
}

namespace detail {

void TaskStateBase::request_abort() {
  {
    std::lock_guard lock(mu);
    // Repeated requests, or one after the end, post nothing.
    if (finished_ || abort_requested_) return;
    abort_requested_ = true;
  }
  // The captured pointer keeps the state alive until the handler runs. The task may finish in the
  // meantime, hence the second check.
  asio::post(strand, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mu);
      if (self->finished_) return;
    }
    // On the task's strand, where its coroutine runs: no await of it can be in flight here.
    self->signal.emit(asio::cancellation_type::terminal);
  });
}

bool TaskStateBase::is_finished() {
  std::lock_guard lock(mu);
  return finished_;
}

bool TaskStateBase::abort_requested() {
  std::lock_guard lock(mu);
  return abort_requested_;
}

void TaskStateBase::log_failure(const std::string& what) {
  pavlet::log::module("runtime")->error("Task failed: {}", what);
}

}  // namespace detail

}  // namespace pavlet::rt
