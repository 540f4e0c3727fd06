/*
 * Unwraps type-erased executors by testing for the two strand types new_strand itself produces, so
 * new strands sit beside existing ones instead of nesting.
 */
#include "src/async/executor.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace pavlet::rt {

namespace {

using IoExecutor = asio::io_context::executor_type;

}  // namespace

asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<IoExecutor>>()) {
    return asio::make_strand(s->get_inner_executor());
  }
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    // The inner executor is type-erased and may itself be a strand, so this recurses until none is
    // left.
    return new_strand(s->get_inner_executor());
  }
  if (auto* io = ex.target<IoExecutor>()) return asio::make_strand(*io);
  // Other executor types stay erased inside the strand, the form the second test above matches.
  return asio::make_strand(ex);
}

asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<IoExecutor>>()) return s->get_inner_executor();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    return base_executor(s->get_inner_executor());
  }
  return ex;
}

asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
  // target() matches only the exact stored type, so both strand forms need a test.
  if (ex.target<asio::strand<IoExecutor>>() || ex.target<asio::strand<asio::any_io_executor>>()) {
    return ex;
  }
  return new_strand(ex);
}

}  // namespace pavlet::rt
