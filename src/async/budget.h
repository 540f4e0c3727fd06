// An async budget of bytes: work that needs memory takes its share before it starts and gives it
// back when it ends, so the memory such work holds at once stays within the budget. Shares are
// handed out in arrival order (a share that does not fit waits, and nobody behind it passes it);
// a share larger than the whole budget is cut to the budget, so that work runs alone. Waits are
// cancellable; each share is returned by an RAII guard. Safe to use from any thread.
//
//   rt::ByteBudget decodes(512 * 1024 * 1024);
//   auto share = co_await decodes.acquire(decoded_bytes);   // before the blocking job
//   co_await rt::run_blocking([&] { ... });
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "src/async/detail/waiter.h"

namespace pavlet::rt {

namespace asio = boost::asio;

namespace detail {
struct BudgetState;
}  // namespace detail

// Holds a share of a budget until destroyed (or `release()`d). It shares the budget's state, so
// it stays safe even if the budget itself goes first. Move-only.
class BudgetShare {
 public:
  BudgetShare() = default;
  BudgetShare(std::shared_ptr<detail::BudgetState> state, std::uint64_t bytes)
      : state_(std::move(state)), bytes_(bytes) {}
  BudgetShare(BudgetShare&& other) noexcept;
  BudgetShare& operator=(BudgetShare&& other) noexcept;
  BudgetShare(const BudgetShare&) = delete;
  BudgetShare& operator=(const BudgetShare&) = delete;
  ~BudgetShare() { release(); }

  // The bytes held: what was asked, or the whole budget for more.
  std::uint64_t bytes() const { return state_ ? bytes_ : 0; }
  void release();

 private:
  std::shared_ptr<detail::BudgetState> state_;
  std::uint64_t bytes_ = 0;
};

class ByteBudget {
 public:
  // A budget of 0 bytes is taken as 1: a budget nobody can ever pass is no use.
  explicit ByteBudget(std::uint64_t bytes);
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;
  // Waiters still parked fail with operation_aborted.
  ~ByteBudget();

  // Waits until `bytes` (at most the whole budget) are free and everyone who asked before has
  // had their share. Cancellable while it waits (throws operation_aborted into the caller).
  asio::awaitable<BudgetShare> acquire(std::uint64_t bytes);

  std::uint64_t capacity() const { return capacity_; }
  // Bytes free now.
  std::uint64_t available() const;
  // Coroutines parked in acquire() now.
  std::size_t waiting() const;

 private:
  const std::uint64_t capacity_;
  std::shared_ptr<detail::BudgetState> state_;
};

}  // namespace pavlet::rt
