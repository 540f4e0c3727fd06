// An async counting semaphore: a fixed number of permits, handed out in arrival order (release
// gives the permit straight to the longest waiter, and nobody barges past a waiter), waits
// cancellable, each permit returned by an RAII guard. Safe to use from any thread.
//
//   rt::Semaphore image_work(std::thread::hardware_concurrency());
//   auto permit = co_await image_work.acquire();   // before the blocking job
//   co_await rt::run_blocking([&] { ... });
//
// A waiter whose task is aborted, or that loses a first_of, leaves the queue and the waiter
// behind it moves up.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "src/async/detail/waiter.h"

namespace pavlet::rt {

namespace asio = boost::asio;

namespace detail {
struct SemaphoreState;
void release_permit(SemaphoreState& state);
}  // namespace detail

// Holds one permit until destroyed (or `unlock()`ed). It shares the semaphore's state, so it
// stays safe even if the semaphore itself goes first.
using SemaphorePermit = detail::HeldLock<detail::SemaphoreState, &detail::release_permit>;

class Semaphore {
 public:
  // `permits` of 0 is taken as 1: a semaphore nobody can ever pass is no use.
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;
  // Waiters still parked fail with operation_aborted.
  ~Semaphore();

  // Waits for a permit. Cancellable while it waits (throws operation_aborted into the caller).
  asio::awaitable<SemaphorePermit> acquire();
  // A permit when one is free and nobody waits for one.
  std::optional<SemaphorePermit> try_acquire();

  // Permits free now.
  std::size_t available() const;
  // Coroutines parked in acquire() now.
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace pavlet::rt
