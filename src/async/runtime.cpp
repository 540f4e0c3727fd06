/*
 * Runs one io_context on a fixed set of threads. The constructor builds the context, then the
 * blocking pool and the work guard on top of it, and starts the threads last, so they find
 * everything in place. shutdown() stops and joins the threads before it destroys the context they
 * run.
 */
#include "src/async/runtime.h"

#include <sched.h>

#include <algorithm>
#include <exception>

#include "src/base/log.h"

namespace pavlet::rt {

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1, CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(RuntimeOptions options) {
  worker_count_ = options.worker_threads;
  if (worker_count_ == 0) worker_count_ = std::max(1u, std::thread::hardware_concurrency());
  io_ = std::make_unique<asio::io_context>(static_cast<int>(worker_count_));
  blocking_ = &asio::make_service<BlockingPool>(*io_, options.max_blocking_threads,
                                                options.blocking_idle_timeout);
  work_.emplace(io_->get_executor());
  workers_.reserve(worker_count_);
  for (std::size_t i = 0; i < worker_count_; ++i)
    workers_.emplace_back([this] { run_worker(); });
}

Runtime::~Runtime() {
  shutdown();
}

asio::any_io_executor Runtime::executor() const {
  return io_->get_executor();
}

bool Runtime::on_worker_thread() const {
  return io_ && io_->get_executor().running_in_this_thread();
}

void Runtime::run_worker() {
  for (;;) {
    try {
      // While work_ is held, an idle context does not make run() return. After a handler throws,
      // run() may be called again without restart().
      io_->run();
      return;
    } catch (const std::exception& e) {
      // Tasks catch what escapes them; this is a handler outside any task. Keep the worker.
      pavlet::log::module("runtime")->error("Unhandled exception on a worker: {}", e.what());
    } catch (...) {
      pavlet::log::module("runtime")->error("Unhandled exception on a worker");
    }
  }
}

void Runtime::shutdown() {
  if (on_worker_thread()) {
    pavlet::log::module("runtime")->error("Runtime shutdown called on a worker thread; ignored");
    return;
  }
  {
    std::lock_guard lock(shutdown_mu_);
    if (shut_down_) return;
    shut_down_ = true;
  }
  work_.reset();
  // Dropping the guard alone would let run() work through the remaining handlers first; stop()
  // makes it return without them.
  io_->stop();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
  // The context owns the pool as a service, so blocking_ is valid only until io_.reset().
  blocking_->stop();
  // Destroys every handler still queued and, with them, the coroutines of unfinished tasks.
  io_.reset();
  blocking_ = nullptr;
}

}  // namespace pavlet::rt
