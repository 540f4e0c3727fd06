// Waiting for whichever of two things comes first, and timers.
//
// `first_of(a, b)` runs both awaitables at once on the caller's strand and gives the result of
// the first to complete, as index 0 or 1 of a variant (void results as std::monostate). There
// is no priority: when both are ready together either may win. The loser is cancelled and
// awaited before first_of returns, so nothing of it outlives the call; whatever it produced
// after all is dropped (a lock guard it won is released). When the winner ended with an
// exception, first_of throws it. When the caller itself is cancelled, both are cancelled.
// Because the loser is awaited, it must end when cancelled: every wait of this kit does, and so
// do Asio's socket and timer operations and Beast's WebSocket reads (terminal cancellation,
// which also closes the stream); run_blocking does not (it waits for its job to return).
//
//   auto r = co_await rt::first_of(token.cancelled(), rx.recv());
//   if (r.index() == 0) co_return;             // cancelled
//   auto msg = std::get<1>(std::move(r));
//
//   auto ctx = co_await rt::timeout(2s, host_state.wait_value());   // nullopt after 2 s
//   if (!co_await rt::sleep_for(30s, session)) co_return;           // token cancelled first
#pragma once

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "src/async/cancel.h"
#include "src/async/executor.h"

namespace pavlet::rt {

namespace asio = boost::asio;

template <typename T>
using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// co_spawn needs a default-constructible result.
template <typename T>
asio::awaitable<std::optional<ValueOf<T>>> as_optional(asio::awaitable<T> a) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(a);
    co_return std::monostate{};
  } else {
    co_return co_await std::move(a);
  }
}

}  // namespace detail

template <typename A, typename B>
asio::awaitable<std::variant<ValueOf<A>, ValueOf<B>>> first_of(asio::awaitable<A> a,
                                                               asio::awaitable<B> b) {
  using Result = std::variant<ValueOf<A>, ValueOf<B>>;
  // Both branches on one strand: the group's cancellation of the loser must not race with it.
  auto ex = serial_executor(co_await asio::this_coro::executor);
  auto [order, e0, r0, e1, r1] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::as_optional(std::move(a)), asio::deferred),
          asio::co_spawn(ex, detail::as_optional(std::move(b)), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 0) {
    if (e0) std::rethrow_exception(e0);
    co_return Result(std::in_place_index<0>, std::move(*r0));
  }
  if (e1) std::rethrow_exception(e1);
  co_return Result(std::in_place_index<1>, std::move(*r1));
}

// Sleeps; cancellable (throws operation_aborted when the task is cancelled meanwhile).
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

// Sleeps unless `token` is cancelled first: true when the whole time passed, false when the
// token was (or already is) cancelled.
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration d, CancellationToken token);

// The result of `op`, or nullopt when `limit` passes first (`op` is then cancelled).
template <typename T>
asio::awaitable<std::optional<ValueOf<T>>> timeout(std::chrono::steady_clock::duration limit,
                                                   asio::awaitable<T> op) {
  auto r = co_await first_of(std::move(op), sleep_for(limit));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

// The result of `op`, or nullopt when `token` is cancelled first (`op` is then cancelled).
template <typename T>
asio::awaitable<std::optional<ValueOf<T>>> until_cancelled(CancellationToken token,
                                                           asio::awaitable<T> op) {
  if (token.is_cancelled()) co_return std::nullopt;
  auto r = co_await first_of(std::move(op), token.cancelled());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::nullopt;
}

}  // namespace pavlet::rt
