// Cancellation tokens in a tree. Cancelling a token cancels every token made from it with
// child(), also those made later (a child of a cancelled token starts cancelled); cancelling a
// child leaves its parent alone. Tokens are cheap shared handles: copies are the same token.
// Every member may be called from any thread; waiters are resumed on their own executors.
//
//   rt::CancellationToken stop;                   // the board server's stop token
//   auto conn = stop.child();                     // one per connection
//   auto r = co_await rt::first_of(conn.cancelled(), handshake());
//   if (r.index() == 0) co_return;                // stopped while in the handshake
//
//   rt::DropGuard guard = task_token.drop_guard(); // cancels when the session value goes
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace pavlet::rt {

namespace asio = boost::asio;

class DropGuard;

class CancellationToken {
 public:
  // A new root token, not cancelled.
  CancellationToken();
  // Copies share the token. There is deliberately no move: a token never becomes empty.
  CancellationToken(const CancellationToken&) = default;
  CancellationToken& operator=(const CancellationToken&) = default;

  // A new token cancelled together with this one; already cancelled if this one is.
  CancellationToken child() const;

  // Makes an existing token a further descendant of this one: cancelling this token (or one of
  // its ancestors) cancels `other` and its descendants too, and `other` is cancelled at once
  // when this one already is. `other` keeps its own parent, so it answers to both. For a token
  // made before the second reason to cancel it was known: a connection's token comes from the
  // server's stop token, and the room it joins later must be able to end it as well. This token
  // does not keep `other` alive.
  void attach(const CancellationToken& other) const;

  // Cancels this token and every descendant, wakes whoever waits on them, and returns once
  // all of them read as cancelled. Idempotent.
  void cancel() const;
  bool is_cancelled() const;

  // Completes once the token is cancelled (at once if it is). The wait itself is cancellable,
  // e.g. when it loses a first_of, and then leaves no trace in the token.
  asio::awaitable<void> cancelled() const;

  // A guard that cancels this token when it is destroyed.
  DropGuard drop_guard() const;

  // Coroutines parked in cancelled() now; for tests and diagnostics.
  std::size_t waiting() const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
    return a.state_ == b.state_;
  }

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Cancels its token when destroyed, unless disarmed. Move-only.
class DropGuard {
 public:
  explicit DropGuard(CancellationToken token) : token_(std::move(token)) {}
  DropGuard(DropGuard&& other) noexcept : token_(std::move(other.token_)) { other.token_.reset(); }
  DropGuard& operator=(DropGuard&& other) noexcept;
  DropGuard(const DropGuard&) = delete;
  DropGuard& operator=(const DropGuard&) = delete;
  ~DropGuard();

  // Gives the token back without cancelling it; the guard then does nothing. On a disarmed
  // guard it gives a new token.
  CancellationToken disarm();
  // The guarded token; only while armed.
  const CancellationToken& token() const { return *token_; }
  bool armed() const { return token_.has_value(); }

 private:
  std::optional<CancellationToken> token_;
};

}  // namespace pavlet::rt
