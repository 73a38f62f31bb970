#pragma once
// Shared members of the run-time toolkit: the coroutine type, the executor and the parking
// primitive every channel and lock is built on.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <variant>
#include <string_view>

namespace runtime {

template <class T = void>
using Task = boost::asio::awaitable<T>;
using Executor = boost::asio::any_io_executor;

// Error texts of the toolkit, so callers can tell the cases apart.
inline constexpr std::string_view kChannelClosed = "channel closed";
inline constexpr std::string_view kChannelFull = "channel full";
inline constexpr std::string_view kChannelEmpty = "channel empty";
inline constexpr std::string_view kElapsed = "deadline has elapsed";
inline constexpr std::string_view kTaskAborted = "task aborted";

// True on a worker thread of a Runtime (where blocking calls must not run).
bool on_runtime_thread() noexcept;

namespace detail {

// One parked coroutine. notify() may come from any thread; the coroutine resumes on its own
// executor. Cancelling the awaiting task (abort, select, timeout) resumes it with
// operation_aborted, after which notify() reports the waiter as dead so no wake-up is lost.
class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  struct Pending;
  struct Registry;
  Waiter();
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Returns false when the waiter was already notified or cancelled.
  bool notify();
  // Single use: completes once notified; throws system_error(operation_aborted) when cancelled.
  Task<void> wait();
  // The same, giving false when cancelled: an exception costs a wait that loses a race more than
  // the wait itself.
  Task<bool> wait_or_cancelled();

 private:
  friend struct WaiterAccess;
  std::mutex mu_;
  bool notified_ = false;
  bool cancelled_ = false;
  std::unique_ptr<Pending> pending_;
  Registry* registry_ = nullptr;  // the context's list of parked waiters, while pending
};

// A queue of waiters, guarded by its owner's mutex.
class WaitList {
 public:
  std::shared_ptr<Waiter> push();
  // Parks a waiter made elsewhere, which may be parked on other lists too.
  void push(std::shared_ptr<Waiter> w) { waiters_.push_back(std::move(w)); }
  // Wakes the first live waiter; returns whether one was woken.
  bool notify_one();
  void notify_all();
  // Moves every waiter into `out` (left empty by the caller) by swapping queues, so nothing is
  // allocated: the caller wakes them after letting go of the owner's mutex.
  void take_all(std::deque<std::shared_ptr<Waiter>>& out) { waiters_.swap(out); }
  void remove(const std::shared_ptr<Waiter>& w);
  bool empty() const { return waiters_.empty(); }

 private:
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Waits on a waiter taken from `list`; on cancellation takes it out of the list (under `mu`)
// before the exception goes on.
Task<void> park(std::mutex& mu, WaitList& list, std::shared_ptr<Waiter> w);

// The wait of a channel end: runs poll(state) under state.mu until it gives a value, parking on
// state.*list between tries; gives `gone` at once for an end without state. poll returns
// std::optional<R>. The frame holds the state, so the end may go away meanwhile; it is the
// only frame of the wait.
template <class R, class S, class Poll>
Task<R> wait_until(std::shared_ptr<S> s, WaitList S::*list, R gone, Poll poll) {
  if (!s) co_return gone;
  for (;;) {
    std::shared_ptr<Waiter> w;
    {
      std::lock_guard lock(s->mu);
      if (std::optional<R> r = poll(*s)) co_return std::move(*r);
      w = ((*s).*list).push();
    }
    co_await park(s->mu, (*s).*list, std::move(w));
  }
}

// Counts wake-ups and spawns, so a test can tell when the run time has gone quiet.
void note_activity() noexcept;
std::uint64_t activity() noexcept;
// Jobs of every blocking pool that were handed over and have not finished; tests that drive the
// paused clock wait for these before moving it on.
void note_blocking(int delta) noexcept;
std::int64_t blocking_in_flight() noexcept;

template <class T>
using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// Runs an awaitable into its slot. In a race, `decided` is set as the first branch ends, before
// the race cancels the others.
template <class T>
Task<void> store_into(Task<T> aw, std::optional<Value<T>>* slot, std::atomic<bool>* decided = nullptr) {
  struct Mark {
    std::atomic<bool>* decided;
    ~Mark() {
      if (decided != nullptr) decided->store(true);
    }
  } mark{decided};
  if constexpr (std::is_void_v<T>) {
    co_await std::move(aw);
    slot->emplace();
  } else {
    slot->emplace(co_await std::move(aw));
  }
}

}  // namespace detail
}  // namespace runtime
