/*
 * Feeds exit requests from the event loop and stop signals into a shutdown task that runs detached
 * on an executor.
 */
#include "src/shell/exit_request.h"

#include <csignal>
#include <functional>
#include <utility>

#include <boost/asio/signal_set.hpp>

#include "src/async/task.h"
#include "src/host/host.h"

namespace pavlet {

void handle_exit_request(RunEvent& event, const std::function<void()>& start_exit_task) {
  if (event.kind != RunEvent::Kind::kExitRequested) return;
  // A request without a code compares unequal to the restart code, so closing the last window is
  // prevented as well and the loop keeps running during the shutdown.
  if (event.code != kRestartExitCode) event.exit_prevented = true;
  start_exit_task();
}

void start_exit_task(const std::shared_ptr<AppHandle>& app,
                     const boost::asio::any_io_executor& executor) {
  rt::spawn_detached(executor, [app]() { return shutdown_on_exit(app); });
}

namespace {

struct SignalWatch {
  explicit SignalWatch(const boost::asio::any_io_executor& ex, std::function<void()> f)
      : signals(ex, SIGINT, SIGTERM), on_request(std::move(f)) {}
  boost::asio::signal_set signals;
  std::function<void()> on_request;
};

void arm(std::shared_ptr<SignalWatch> watch) {
  auto* raw = watch.get();
  // The handler owns the watch, which keeps the signal set alive while it waits; raw is taken
  // first because watch is moved from here.
  raw->signals.async_wait([watch = std::move(watch)](const boost::system::error_code& ec, int) {
    if (ec) return;
    watch->on_request();
    // One async_wait delivers one signal, so it is armed again for the next.
    arm(watch);
  });
}

}  // namespace

void watch_stop_signals(const boost::asio::any_io_executor& executor,
                        std::function<void()> on_request) {
  arm(std::make_shared<SignalWatch>(executor, std::move(on_request)));
}

}  // namespace pavlet
