#include "src/async/blocking.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "src/base/log.h"

namespace pavlet::rt {

namespace detail {

std::exception_ptr blocking_pool_stopped() {
  return std::make_exception_ptr(
      boost::system::system_error(asio::error::operation_aborted, "blocking pool stopped"));
}

}  // namespace detail

BlockingPool::BlockingPool(asio::execution_context& ctx, std::size_t max_threads,
                           std::chrono::milliseconds idle_timeout)
    : asio::execution_context::service(ctx),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      idle_timeout_(idle_timeout) {}

BlockingPool::~BlockingPool() {
  stop();
}

void BlockingPool::submit(Job job) {
  std::unique_lock lock(mu_);
  if (stopped_) {
    lock.unlock();
    job(false);
    return;
  }
  queue_.push_back(std::move(job));
  cv_.notify_one();
  // A new thread only when the idle ones cannot take every queued job: jobs beyond them would
  // otherwise wait behind running ones.
  if (queue_.size() > idle_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back();
      auto self = std::prev(threads_.end());
      *self = std::thread([this, self] { worker(self); });
    } catch (const std::system_error& e) {
      threads_.pop_back();
      // The job stays queued for the threads there are; the next submit tries again.
      pavlet::log::module("runtime")->error("Cannot start a blocking pool thread: {}", e.what());
    }
  }
  std::vector<std::thread> exited = std::move(exited_);
  exited_.clear();
  lock.unlock();
  for (auto& t : exited)
    t.join();
}

void BlockingPool::worker(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job(true);
      job = Job();  // whatever the job held goes before the lock is taken again
      lock.lock();
      continue;
    }
    if (stopped_) return;  // stop() joins us
    ++idle_;
    bool woken = cv_.wait_for(lock, idle_timeout_, [this] { return stopped_ || !queue_.empty(); });
    --idle_;
    if (!woken) {
      // Idle too long: leave, and let a later submit or stop() join this thread.
      exited_.push_back(std::move(*self));
      threads_.erase(self);
      return;
    }
  }
}

void BlockingPool::stop() {
  std::deque<Job> dropped;
  std::list<std::thread> threads;
  std::vector<std::thread> exited;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
    threads.swap(threads_);
    exited.swap(exited_);
  }
  for (auto& job : dropped)
    job(false);
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  for (auto& t : exited) {
    if (t.joinable()) t.join();
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace pavlet::rt
