#include "src/async/detail/waiter.h"

#include <optional>
#include <vector>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>

namespace pavlet::rt::detail {

void Waiter::wake(ErrorCode ec) {
  if (!handler_) return;  // never armed, or destroyed by its context's shutdown
  if (registry_) std::exchange(registry_, nullptr)->remove(*this);
  auto ex = std::move(executor_);
  // Runs on the waiter's own executor; the posted function keeps that executor busy until then.
  boost::asio::post(ex, [h = std::move(handler_), ec]() mutable { std::move(h)(ec); });
}

void WaitList::push_back(std::shared_ptr<Waiter> w) {
  Waiter& ref = *w;
  ref.list_ = this;
  ref.pos_ = items_.insert(items_.end(), std::move(w));
}

std::shared_ptr<Waiter> WaitList::pop_front() {
  std::shared_ptr<Waiter> w = std::move(items_.front());
  items_.pop_front();
  w->list_ = nullptr;
  return w;
}

void WaitList::remove(Waiter& w) {
  auto pos = w.pos_;
  w.list_ = nullptr;
  items_.erase(pos);
}

bool WaitList::wake_front(ErrorCode ec) {
  if (items_.empty()) return false;
  pop_front()->wake(ec);
  return true;
}

void WaitList::wake_all(ErrorCode ec) {
  while (!items_.empty())
    pop_front()->wake(ec);
}

void ParkedRegistry::add(const std::shared_ptr<Waiter>& w,
                         const std::shared_ptr<WaitOwner>& owner) {
  auto& ctx = boost::asio::query(w->executor_, boost::asio::execution::context);
  auto& registry = boost::asio::use_service<ParkedRegistry>(ctx);
  std::lock_guard lock(registry.mu_);
  registry.parked_.emplace(w.get(), Entry{w, owner});
  w->registry_ = &registry;
}

void ParkedRegistry::remove(Waiter& w) {
  std::lock_guard lock(mu_);
  parked_.erase(&w);
}

std::size_t ParkedRegistry::size() {
  std::lock_guard lock(mu_);
  return parked_.size();
}

void ParkedRegistry::shutdown() {
  std::unordered_map<Waiter*, Entry> parked;
  {
    std::lock_guard lock(mu_);
    parked.swap(parked_);
  }
  for (auto& [raw, entry] : parked) {
    auto owner = entry.owner.lock();
    auto w = entry.waiter.lock();
    if (!owner || !w) continue;
    std::optional<WaitHandler> handler;  // no assignment of a handler: see Waiter::arm
    boost::asio::any_io_executor executor;
    {
      std::lock_guard lock(owner->mu);
      if (!w->list_ || w->registry_ != this) continue;  // woken meanwhile
      w->list_->remove(*w);
      w->registry_ = nullptr;
      owner->on_waiter_left(*w);
      handler.emplace(std::move(w->handler_));
      executor = std::move(w->executor_);
    }
    // Destroying the handler destroys the parked coroutine, whose destructors may use the
    // primitive again: no lock is held here.
    handler.reset();
  }
}

void CancelHook::operator()(boost::asio::cancellation_type_t) {
  auto owner = owner_.lock();
  if (!owner) return;
  std::lock_guard lock(owner->mu);
  if (!waiter_->list_) return;  // already woken: the grant stands
  waiter_->list_->remove(*waiter_);
  owner->on_waiter_left(*waiter_);
  waiter_->wake(boost::asio::error::operation_aborted);
}

}  // namespace pavlet::rt::detail
