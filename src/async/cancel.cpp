#include "src/async/cancel.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "src/async/detail/waiter.h"

namespace pavlet::rt {

struct CancellationToken::State : detail::WaitOwner {
  // Written under `mu`; read without it by is_cancelled().
  std::atomic<bool> cancelled{false};
  // Guarded by `mu`. Weak: a child nobody holds any more needs no cancelling.
  std::vector<std::weak_ptr<State>> children;
  // Strong, so a token stays linked to the tree while any descendant lives, even when nobody
  // holds the tokens in between (`stop.child().child()`).
  std::shared_ptr<State> parent;
  std::size_t prune_at = 16;
  detail::WaitList waiters;

  void add_child_locked(std::weak_ptr<State> child) {
    if (children.size() >= prune_at) {
      // Long-lived parents (a server's stop token) see many short-lived children come and go.
      children.erase(std::remove_if(children.begin(), children.end(),
                                    [](const std::weak_ptr<State>& c) { return c.expired(); }),
                     children.end());
      prune_at = std::max<std::size_t>(16, children.size() * 2);
    }
    children.push_back(std::move(child));
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  std::lock_guard lock(state_->mu);
  if (state_->cancelled.load(std::memory_order_relaxed)) {
    child->cancelled.store(true, std::memory_order_relaxed);
  } else {
    state_->add_child_locked(child);
  }
  return CancellationToken(std::move(child));
}

void CancellationToken::attach(const CancellationToken& other) const {
  if (other.state_ == state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      state_->add_child_locked(other.state_);
      return;
    }
  }
  other.cancel();
}

void CancellationToken::cancel() const {
  // Iterative, and one token's mutex at a time: a child is never locked inside its parent.
  std::vector<std::shared_ptr<State>> pending{state_};
  while (!pending.empty()) {
    std::shared_ptr<State> s = std::move(pending.back());
    pending.pop_back();
    std::vector<std::weak_ptr<State>> children;
    {
      std::lock_guard lock(s->mu);
      if (s->cancelled.load(std::memory_order_relaxed)) continue;
      s->cancelled.store(true, std::memory_order_release);
      children.swap(s->children);
      s->waiters.wake_all();
    }
    for (auto& c : children) {
      if (auto child = c.lock()) pending.push_back(std::move(child));
    }
  }
}

bool CancellationToken::is_cancelled() const {
  return state_->cancelled.load(std::memory_order_acquire);
}

asio::awaitable<void> CancellationToken::cancelled() const {
  auto state = state_;
  State* s = state.get();
  co_await detail::park(state, &s->waiters, std::make_shared<detail::Waiter>(),
                        [s] { return s->cancelled.load(std::memory_order_relaxed); });
}

DropGuard CancellationToken::drop_guard() const {
  return DropGuard(*this);
}

std::size_t CancellationToken::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

DropGuard& DropGuard::operator=(DropGuard&& other) noexcept {
  if (this != &other) {
    if (token_) token_->cancel();
    token_ = std::move(other.token_);
    other.token_.reset();
  }
  return *this;
}

DropGuard::~DropGuard() {
  if (token_) token_->cancel();
}

CancellationToken DropGuard::disarm() {
  if (!token_) return CancellationToken();
  CancellationToken t = *token_;
  token_.reset();
  return t;
}

}  // namespace pavlet::rt
