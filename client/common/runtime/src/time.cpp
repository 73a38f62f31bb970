#include "runtime/time.h"

#include <boost/asio/error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/system/system_error.hpp>

#include <condition_variable>
#include <map>
#include <thread>
#include <vector>

namespace asio = boost::asio;

namespace runtime {
namespace detail {
namespace {

using Key = std::pair<TimePoint, std::uint64_t>;

// Pending timers of one context. Fired by its own thread when the clock runs, and at once by
// the clock's advance listener when a test moves the paused clock.
struct TimerQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::map<Key, std::shared_ptr<Waiter>> timers;
  std::uint64_t next_seq = 1;
  bool stopping = false;
  // When the thread looks at the timers next: the deadline its wait ends at, max while it waits
  // for a first timer, min while it runs. A timer due later needs no wake: a loop that arms one
  // per tick and cancels it when its work comes would otherwise wake this thread every tick.
  TimePoint looks_at = TimePoint::min();

  void fire_due() {
    std::vector<std::shared_ptr<Waiter>> due;
    {
      std::lock_guard lock(mu);
      auto now = Clock::now();
      while (!timers.empty() && timers.begin()->first.first <= now) {
        due.push_back(std::move(timers.begin()->second));
        timers.erase(timers.begin());
      }
    }
    for (auto& w : due) w->notify();
  }

  void loop() {
    std::unique_lock lock(mu);
    while (!stopping) {
      if (timers.empty()) {
        looks_at = TimePoint::max();
        cv.wait(lock);
        looks_at = TimePoint::min();
        continue;
      }
      auto now = Clock::now();
      auto first = timers.begin()->first.first;
      if (first <= now) {
        lock.unlock();
        fire_due();
        lock.lock();
        continue;
      }
      auto d = first - now;
      // While paused the advance listener fires timers; wake now and then to notice a resume.
      const bool paused = base::Clock::paused();
      if (paused) d = std::min<Duration>(d, std::chrono::milliseconds(10));
      // A paused wait's deadline is not the clock's once it resumes: every new timer wakes it.
      looks_at = paused ? TimePoint::min() : now + d;
      cv.wait_for(lock, d);
      looks_at = TimePoint::min();
    }
  }
};

class TimerService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit TimerService(asio::execution_context& ctx)
      : asio::execution_context::service(ctx), queue_(std::make_shared<TimerQueue>()) {
    std::weak_ptr<TimerQueue> weak = queue_;
    listener_ = base::Clock::add_advance_listener([weak] {
      if (auto q = weak.lock()) q->fire_due();
    });
    thread_ = std::thread([q = queue_] { q->loop(); });
  }
  ~TimerService() override { stop(); }

  void shutdown() override { stop(); }

  std::optional<Key> add(TimePoint deadline, std::shared_ptr<Waiter> w) {
    {
      std::lock_guard lock(queue_->mu);
      if (!queue_->stopping && deadline > Clock::now()) {
        Key key{deadline, queue_->next_seq++};
        queue_->timers.emplace(key, std::move(w));
        if (deadline < queue_->looks_at) queue_->cv.notify_one();
        return key;
      }
    }
    w->notify();
    return std::nullopt;
  }

  void remove(const Key& key) {
    std::shared_ptr<Waiter> w;
    std::lock_guard lock(queue_->mu);
    auto it = queue_->timers.find(key);
    if (it == queue_->timers.end()) return;
    w = std::move(it->second);
    queue_->timers.erase(it);
  }

  std::optional<TimePoint> next() {
    std::lock_guard lock(queue_->mu);
    if (queue_->timers.empty()) return std::nullopt;
    return queue_->timers.begin()->first.first;
  }

 private:
  void stop() {
    if (listener_) base::Clock::remove_advance_listener(listener_);
    listener_ = 0;
    std::map<Key, std::shared_ptr<Waiter>> dropped;
    {
      std::lock_guard lock(queue_->mu);
      queue_->stopping = true;
      dropped.swap(queue_->timers);
      queue_->cv.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    // Destroying the waiters destroys the parked coroutines, outside the lock.
    dropped.clear();
  }

  std::shared_ptr<TimerQueue> queue_;
  std::uint64_t listener_ = 0;
  std::thread thread_;
};

asio::execution_context::id TimerService::id;

TimerService& timers_of(const Executor& ex) {
  return asio::use_service<TimerService>(asio::query(ex, asio::execution::context));
}

}  // namespace

std::optional<TimePoint> next_deadline(const Executor& ex) { return timers_of(ex).next(); }

std::optional<TimerKey> add_timer(const Executor& ex, TimePoint deadline, std::shared_ptr<Waiter> w) {
  return timers_of(ex).add(deadline, std::move(w));
}
void remove_timer(const Executor& ex, const TimerKey& key) { timers_of(ex).remove(key); }

}  // namespace detail

Task<void> sleep_until(TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<detail::Waiter>();
  auto key = detail::add_timer(ex, deadline, w);
  std::exception_ptr ep;
  try {
    co_await w->wait();
    co_return;
  } catch (...) {
    ep = std::current_exception();
  }
  if (key) detail::remove_timer(ex, *key);
  std::rethrow_exception(ep);
}

Task<void> sleep(Duration d) { return sleep_until(Clock::now() + d); }

Task<void> detail::sleep_in_race(TimePoint deadline, const std::atomic<bool>* decided) {
  auto ex = co_await asio::this_coro::executor;
  auto w = std::make_shared<detail::Waiter>();
  auto key = detail::add_timer(ex, deadline, w);
  const bool notified = co_await w->wait_or_cancelled();
  if (notified) co_return;
  if (key) detail::remove_timer(ex, *key);
  if (!decided->load()) throw boost::system::system_error(asio::error::operation_aborted);
}

bool Interval::poll(TimePoint now) {
  if (next_ > now) return false;
  next_ += period_;
  if (next_ <= now) next_ = now + period_;
  return true;
}

Task<void> Interval::tick() {
  if (next_ > Clock::now()) co_await sleep_until(next_);
  (void)poll(Clock::now());
}

}  // namespace runtime
