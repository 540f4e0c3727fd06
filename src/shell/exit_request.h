// Turning the ends of the program into one orderly shutdown: every exit request of the event
// loop (closing the last window, the shell's own requests) and SIGINT or SIGTERM (Ctrl-C, or a
// stop from outside, the only stop of a program run without a desktop). Each starts the exit
// task, which stops the host servers, releases the office and ends the process with status 0;
// the exit task lets only the first of them act.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "src/host/app_handle.h"

namespace pavlet {

// The exit code the shell's restart request carries: that exit is not prevented.
inline constexpr int kRestartExitCode = 2147483647;

// One event of the shell's event loop, as the exit handler sees it.
struct RunEvent {
  enum class Kind { kExitRequested, kOther };
  Kind kind = Kind::kOther;
  // The requested code; none when closing the last window asked for the exit.
  std::optional<int> code;
  // Set by the handler: the event loop keeps running.
  bool exit_prevented = false;

  static RunEvent exit_requested(std::optional<int> code = std::nullopt) {
    return RunEvent{Kind::kExitRequested, code, false};
  }
};

// On an exit request: prevents it unless it carries the restart code, and in every case calls
// `start_exit_task` (once per request; no flag remembers an exit under way). Other events are
// left alone.
void handle_exit_request(RunEvent& event, const std::function<void()>& start_exit_task);

// Starts `shutdown_on_exit` for `app` detached on `executor`.
void start_exit_task(const std::shared_ptr<AppHandle>& app,
                     const boost::asio::any_io_executor& executor);

// Until the process ends, each SIGINT or SIGTERM counts as an exit request without a code,
// handed to `on_request` on `executor` (the signals are taken from their default action).
void watch_stop_signals(const boost::asio::any_io_executor& executor,
                        std::function<void()> on_request);

}  // namespace pavlet
