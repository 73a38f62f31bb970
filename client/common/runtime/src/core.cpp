#include "runtime/core.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>

namespace asio = boost::asio;

namespace runtime::detail {

struct Waiter::Pending {
  virtual ~Pending() = default;
  virtual void complete(boost::system::error_code ec) = 0;
};

namespace {

std::atomic<std::uint64_t> g_activity{0};

template <class H>
struct PendingImpl final : Waiter::Pending {
  explicit PendingImpl(H&& h) : handler(std::move(h)) {}
  // Always posted: the coroutine never resumes inside the notifier's call.
  void complete(boost::system::error_code ec) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), ec]() mutable { std::move(h)(ec); });
  }
  H handler;
};

}  // namespace

struct WaiterAccess {
  static void cancel(Waiter& w) {
    std::unique_ptr<Waiter::Pending> p;
    {
      std::lock_guard lock(w.mu_);
      if (w.notified_ || w.cancelled_) return;
      w.cancelled_ = true;
      p = std::move(w.pending_);
    }
    if (p) p->complete(asio::error::operation_aborted);
  }
};

namespace {

struct CancelHandler {
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    if (auto w = waiter.lock()) WaiterAccess::cancel(*w);
  }
};

}  // namespace

Waiter::Waiter() = default;
Waiter::~Waiter() = default;

bool Waiter::notify() {
  std::unique_ptr<Pending> p;
  {
    std::lock_guard lock(mu_);
    if (notified_ || cancelled_) return false;
    notified_ = true;
    p = std::move(pending_);
  }
  note_activity();
  if (p) p->complete({});
  return true;
}

Task<void> Waiter::wait() {
  auto self = shared_from_this();
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [self](auto handler) {
        using H = std::decay_t<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{self});
        std::unique_lock lock(self->mu_);
        if (self->notified_) {
          lock.unlock();
          PendingImpl<H>(std::move(handler)).complete({});
          return;
        }
        self->pending_ = std::make_unique<PendingImpl<H>>(std::move(handler));
      },
      asio::use_awaitable);
}

std::shared_ptr<Waiter> WaitList::push() {
  auto w = std::make_shared<Waiter>();
  q_.push_back(w);
  return w;
}

bool WaitList::notify_one() {
  while (!q_.empty()) {
    auto w = std::move(q_.front());
    q_.pop_front();
    if (w->notify()) return true;
  }
  return false;
}

void WaitList::notify_all() {
  auto q = std::move(q_);
  q_.clear();
  for (auto& w : q) w->notify();
}

void WaitList::remove(const std::shared_ptr<Waiter>& w) {
  auto it = std::find(q_.begin(), q_.end(), w);
  if (it != q_.end()) q_.erase(it);
}

Task<void> park(std::mutex& mu, WaitList& list, std::shared_ptr<Waiter> w) {
  std::exception_ptr ep;
  try {
    co_await w->wait();
    co_return;
  } catch (...) {
    ep = std::current_exception();
  }
  {
    std::lock_guard lock(mu);
    list.remove(w);
  }
  std::rethrow_exception(ep);
}

void note_activity() noexcept { g_activity.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t activity() noexcept { return g_activity.load(std::memory_order_relaxed); }

}  // namespace runtime::detail
