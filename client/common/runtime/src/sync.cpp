#include "runtime/sync.h"

#include <algorithm>

namespace runtime {

void Notify::notify_one() {
  std::lock_guard lock(mu_);
  if (!waiters_.notify_one()) permit_ = true;
}

void Notify::notify_waiters() {
  std::lock_guard lock(mu_);
  waiters_.notify_all();
}

Task<void> Notify::notified() {
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lock(mu_);
    if (permit_) {
      permit_ = false;
      co_return;
    }
    w = waiters_.push();
  }
  co_await detail::park(mu_, waiters_, std::move(w));
}

struct CancellationToken::State {
  std::mutex mu;
  bool cancelled = false;
  detail::WaitList waiters;
  std::vector<std::weak_ptr<State>> children;

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      waiters.notify_all();
      kids.swap(children);
    }
    for (auto& k : kids)
      if (auto c = k.lock()) c->cancel();
  }
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const {
  std::lock_guard lock(state_->mu);
  return state_->cancelled;
}

Task<void> CancellationToken::cancelled() const {
  auto s = state_;
  std::shared_ptr<detail::Waiter> w;
  {
    std::lock_guard lock(s->mu);
    if (s->cancelled) co_return;
    w = s->waiters.push();
  }
  co_await detail::park(s->mu, s->waiters, std::move(w));
}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<State>();
  std::lock_guard lock(state_->mu);
  if (state_->cancelled) {
    child->cancelled = true;
  } else {
    // Drop children already gone so a long-lived parent does not grow without end.
    std::erase_if(state_->children, [](const std::weak_ptr<State>& c) { return c.expired(); });
    state_->children.push_back(child);
  }
  return CancellationToken(std::move(child));
}

}  // namespace runtime
