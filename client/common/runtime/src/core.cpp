#include "runtime/core.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <vector>

namespace asio = boost::asio;

namespace runtime::detail {

struct Waiter::Pending {
  virtual ~Pending() = default;
  virtual void complete(boost::system::error_code ec) = 0;
};

// Every waiter of one context with a parked coroutine. A parked coroutine owns its waiter
// (through its frame) and the waiter owns the coroutine (through the handler), so when the
// context shuts down the handlers are destroyed from here, which frees both.
struct Waiter::Registry : asio::execution_context::service {
  static asio::execution_context::id id;
  explicit Registry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(Waiter* w) {
    std::lock_guard lock(mu);
    if (!down) parked.emplace(w, w->weak_from_this());
  }
  void forget(Waiter* w) {
    std::lock_guard lock(mu);
    parked.erase(w);
  }
  void shutdown() override;

  std::mutex mu;
  bool down = false;
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> parked;
};

asio::execution_context::id Waiter::Registry::id;

namespace {

std::atomic<std::uint64_t> g_activity{0};
std::atomic<std::int64_t> g_blocking{0};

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
  // Takes the parked handler out for a cancellation; later notifies report the waiter dead.
  static std::unique_ptr<Waiter::Pending> cancel(Waiter& w) {
    std::unique_ptr<Waiter::Pending> p;
    Waiter::Registry* reg = nullptr;
    {
      std::lock_guard lock(w.mu_);
      if (w.notified_ || w.cancelled_) return nullptr;
      w.cancelled_ = true;
      p = std::move(w.pending_);
      reg = std::exchange(w.registry_, nullptr);
    }
    if (reg) reg->forget(&w);
    return p;
  }
};

void Waiter::Registry::shutdown() {
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> all;
  {
    std::lock_guard lock(mu);
    down = true;
    all.swap(parked);
  }
  std::vector<std::unique_ptr<Waiter::Pending>> handlers;
  for (auto& [raw, weak] : all) {
    auto w = weak.lock();
    if (!w) continue;
    std::lock_guard lock(w->mu_);
    w->cancelled_ = true;
    w->registry_ = nullptr;
    if (w->pending_) handlers.push_back(std::move(w->pending_));
  }
  handlers.clear();  // destroys the parked coroutines, outside every lock
}

namespace {

struct CancelHandler {
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto w = waiter.lock();
    if (!w) return;
    if (auto p = WaiterAccess::cancel(*w)) p->complete(asio::error::operation_aborted);
  }
};

}  // namespace

Waiter::Waiter() = default;
Waiter::~Waiter() {
  if (registry_) registry_->forget(this);
}

bool Waiter::notify() {
  std::unique_ptr<Pending> p;
  Registry* reg = nullptr;
  {
    std::lock_guard lock(mu_);
    if (notified_ || cancelled_) return false;
    notified_ = true;
    p = std::move(pending_);
    reg = std::exchange(registry_, nullptr);
  }
  if (reg) reg->forget(this);
  note_activity();
  if (p) p->complete({});
  return true;
}

// The initiation holds only a raw pointer: GCC 12 may destroy temporaries of a co_await
// expression twice when the awaited operation throws, so nothing owning may live there. The
// caller keeps the waiter alive for the wait.
Task<bool> Waiter::wait_or_cancelled() {
  boost::system::error_code ec;
  auto token = asio::redirect_error(asio::use_awaitable, ec);
  co_await asio::async_initiate<asio::redirect_error_t<asio::use_awaitable_t<>>, void(boost::system::error_code)>(
      [self = this](auto handler) {
        using H = std::decay_t<decltype(handler)>;
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{self->weak_from_this()});
        auto& reg =
            asio::use_service<Registry>(asio::query(asio::get_associated_executor(handler), asio::execution::context));
        std::unique_lock lock(self->mu_);
        if (self->notified_) {
          lock.unlock();
          PendingImpl<H>(std::move(handler)).complete({});
          return;
        }
        self->pending_ = std::make_unique<PendingImpl<H>>(std::move(handler));
        self->registry_ = &reg;
        reg.add(self);  // lock order: waiter, then registry
      },
      token);
  co_return !ec;
}

Task<void> Waiter::wait() {
  const bool notified = co_await wait_or_cancelled();
  if (!notified) throw boost::system::system_error(asio::error::operation_aborted);
}

std::shared_ptr<Waiter> WaitList::push() {
  auto w = std::make_shared<Waiter>();
  waiters_.push_back(w);
  return w;
}

bool WaitList::notify_one() {
  while (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    if (w->notify()) return true;
  }
  return false;
}

// Taken one by one: a moved-from deque would allocate its new empty map on every call.
void WaitList::notify_all() {
  while (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.pop_front();
    w->notify();
  }
}

void WaitList::remove(const std::shared_ptr<Waiter>& w) {
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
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
void note_blocking(int delta) noexcept { g_blocking.fetch_add(delta, std::memory_order_acq_rel); }
std::int64_t blocking_in_flight() noexcept { return g_blocking.load(std::memory_order_acquire); }
std::uint64_t activity() noexcept { return g_activity.load(std::memory_order_relaxed); }

}  // namespace runtime::detail
