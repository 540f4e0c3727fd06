/*
 * Suspends the calling coroutine on a steady timer, alone or raced against a token's cancellation.
 */
#include "src/async/select.h"

#include <boost/asio/steady_timer.hpp>

namespace pavlet::rt {

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d, CancellationToken token) {
  if (token.is_cancelled()) co_return false;
  auto r = co_await first_of(sleep_for(d), token.cancelled());
  // Index 0 is the timer; index 1 means the token won.
  co_return r.index() == 0;
}

}  // namespace pavlet::rt
