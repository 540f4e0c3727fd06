// Strands: every task runs on a strand of its own (task.h), and first_of runs both of its
// branches on the caller's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace pavlet::rt {

namespace asio = boost::asio;

// A new strand on the execution context behind `ex`. When `ex` is itself a strand, the new one
// is made on the executor beneath it, so tasks spawned from a task run in parallel with it.
asio::any_io_executor new_strand(const asio::any_io_executor& ex);

// The executor beneath `ex` when it is a strand, else `ex`. For what outlives the task that
// made it (a room keeps where its timers run): a strand's state belongs to its io_context and
// must not be destroyed after it, the io_context's own executor may.
asio::any_io_executor base_executor(const asio::any_io_executor& ex);

// `ex` when it already runs one handler at a time (a strand), else a new strand on it.
asio::any_io_executor serial_executor(const asio::any_io_executor& ex);

}  // namespace pavlet::rt
