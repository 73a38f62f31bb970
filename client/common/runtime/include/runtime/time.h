#pragma once
// Timers on the process clock (base::Clock): while a test holds the clock paused they fire only
// when it is advanced past their deadline. Plus timeout and select over awaitables.

#include "base/clock.h"
#include "base/result.h"
#include "runtime/core.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace runtime {

using Clock = base::SteadyClock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

Task<void> sleep_until(TimePoint deadline);
Task<void> sleep(Duration d);

// Ticks every period; the first tick completes at once. A tick that comes late moves the
// following ones on (no burst of missed ticks).
class Interval {
 public:
  explicit Interval(Duration period) : period_(period), next_(Clock::now()) {}
  Task<void> tick();
  // For a loop that waits on other things too: the next tick's time, and whether it is due at
  // `now` (then taken, as tick() takes it).
  TimePoint deadline() const { return next_; }
  bool poll(TimePoint now);
  void reset() { next_ = Clock::now() + period_; }
  Duration period() const { return period_; }

 private:
  Duration period_;
  TimePoint next_;
};

namespace detail {

// The earliest timer deadline of the context behind `ex`, if any is pending.
std::optional<TimePoint> next_deadline(const Executor& ex);

// A timer that notifies `w` at `deadline` (at once when it has passed: then no key).
using TimerKey = std::pair<TimePoint, std::uint64_t>;
std::optional<TimerKey> add_timer(const Executor& ex, TimePoint deadline, std::shared_ptr<Waiter> w);
void remove_timer(const Executor& ex, const TimerKey& key);

// A sleep for a race: when the race is decided (another branch won) its cancellation ends it
// quietly; any other cancellation throws, as sleep_until's does.
Task<void> sleep_in_race(TimePoint deadline, const std::atomic<bool>* decided);

// select with the race's flag in the caller's frame, for branches that read it (none: null).
template <class... T>
Task<std::variant<Value<T>...>> select_decided(std::atomic<bool>* decided, Task<T>... aws) {
  static_assert(sizeof...(T) >= 2, "select needs two or more branches");
  namespace ax = boost::asio::experimental;
  auto ex = co_await boost::asio::this_coro::executor;
  std::tuple<std::optional<Value<T>>...> stored;  // not "slots": a macro of Qt's where Qt is included first
  auto result = co_await [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ax::make_parallel_group(boost::asio::co_spawn(ex, store_into(std::move(aws), &std::get<I>(stored), decided),
                                                         boost::asio::deferred)...)
        .async_wait(ax::wait_for_one(), boost::asio::use_awaitable);
  }
  (std::index_sequence_for<T...>{});
  const std::size_t winner = std::get<0>(result)[0];
  std::optional<std::variant<Value<T>...>> out;
  std::exception_ptr error;
  auto take = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    if (I != winner) return;
    error = std::get<I + 1>(result);
    if (!error && std::get<I>(stored)) out.emplace(std::in_place_index<I>, std::move(*std::get<I>(stored)));
  };
  [&]<std::size_t... I>(std::index_sequence<I...>) { (take(std::integral_constant<std::size_t, I>{}), ...); }
  (std::index_sequence_for<T...>{});
  if (error) std::rethrow_exception(error);
  co_return std::move(*out);
}

}  // namespace detail

// Runs the awaitables together; the first to finish wins and the others are cancelled (and
// waited for). The result's index() is the winning branch; void branches give std::monostate.
// An exception of the winner is rethrown.
template <class... T>
Task<std::variant<detail::Value<T>...>> select(Task<T>... aws) {
  return detail::select_decided(nullptr, std::move(aws)...);
}

namespace detail {

template <class T>
using Timed = std::conditional_t<std::is_void_v<T>, base::Status, base::Result<T>>;

// `aw` against a deadline, `when` or that long from the start of the wait.
template <class T>
Task<Timed<T>> race_deadline(Task<T> aw, std::variant<Duration, TimePoint> when) {
  const TimePoint deadline = when.index() == 0 ? Clock::now() + std::get<0>(when) : std::get<1>(when);
  std::atomic<bool> decided{false};
  auto r = co_await select_decided(&decided, std::move(aw), sleep_in_race(deadline, &decided));
  if (r.index() == 1) co_return base::Err(base::ErrorKind::timed_out, kElapsed);
  if constexpr (std::is_void_v<T>) {
    co_return base::ok();
  } else {
    co_return std::move(std::get<0>(r));
  }
}

}  // namespace detail

// Runs `aw` with a deadline; the error is kElapsed, of kind timed_out, when the time ran out
// first (and `aw` was cancelled). A duration counts from when the wait starts.
template <class T>
Task<detail::Timed<T>> timeout_at(TimePoint deadline, Task<T> aw) {
  return detail::race_deadline(std::move(aw), deadline);
}

template <class T>
Task<detail::Timed<T>> timeout(Duration d, Task<T> aw) {
  return detail::race_deadline(std::move(aw), d);
}

}  // namespace runtime
