// Asynchronous steps of the services on the Qt main loop: a Future that a coroutine can await,
// timers and time limits on the client clock. A continuation never runs inside the call that
// completed its future: it is queued as a microtask, so a step always sees the state its
// caller left behind, as the services' single-loop ordering expects.
//
// A step that can fail ends in a base::Result (its error a text and a kind); a Future carries no
// exception. One that escapes a coroutine is a bug: it is logged and the process ends.
//
// Await named futures (`auto step = f(x); co_await step;`): GCC 12 mishandles temporaries with
// destructors inside a co_await operand (heap corruption seen with QString arguments).
#pragma once

#include <QObject>
#include <QPointer>

#include "base/result.h"

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <utility>
#include <vector>

namespace app {

// Failures of a caller's bug (a call made in a state or with an argument nobody may make). They
// are not a step's outcome: a step fails with a base::Err in its result.
struct StateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct ArgumentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a thrown std::exception says; none for anything else thrown.
std::optional<std::string> exceptionMessage(const std::exception_ptr& error);

// An error's text, as a line or a screen shows it.
inline QString errText(const base::Err& error) { return QString::fromStdString(error.text); }

// Runs fn on the main loop after the current step, in posting order.
void postMicrotask(std::function<void()> fn);
// Tests: runs queued microtasks (and the Qt events they post) until none is left.
void drainMicrotasks();
int pendingMicrotasks();

namespace detail {
struct Unit {};
template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;

// A waiter is handed the value, so that none has to hold the future it waits on: a closure that
// did would keep its own state alive through the waiter list for as long as the step never ends.
template <class T>
struct FutureState {
  using Waiter = std::function<void(const Stored<T>&)>;
  std::optional<Stored<T>> value;
  bool done = false;
  std::vector<Waiter> waiters;

  // The queued waiters keep the state until they ran, whoever else let go of it.
  static void finish(const std::shared_ptr<FutureState>& state) {
    state->done = true;
    auto run = std::move(state->waiters);
    state->waiters.clear();
    for (auto& w : run) postMicrotask([state, w = std::move(w)] { w(*state->value); });
  }
  static void wait(const std::shared_ptr<FutureState>& state, Waiter w) {
    if (state->done)
      postMicrotask([state, w = std::move(w)] { w(*state->value); });
    else
      state->waiters.push_back(std::move(w));
  }
};

template <class T>
struct IsResult : std::false_type {};
template <class U>
struct IsResult<base::Result<U>> : std::true_type {};

// An exception that escapes a coroutine, or a listener, is a bug: it is logged, then the process ends.
[[noreturn]] void escapedCoroutine(std::exception_ptr error) noexcept;
[[noreturn]] void escapedListener(std::exception_ptr error) noexcept;
}  // namespace detail

template <class T>
class Promise;

template <class T = void>
class Future {
 public:
  using State = detail::FutureState<T>;

  Future() : state_(std::make_shared<State>()) {}
  explicit Future(std::shared_ptr<State> state) : state_(std::move(state)) {}

  bool done() const { return state_->done; }
  bool sameAs(const Future& other) const { return state_ == other.state_; }
  // Names this step without holding it: a closure that waits on the step compares by it, so that
  // it holds no future of its own (the step's state holds the closure).
  const void* identity() const { return state_.get(); }

  // fn runs as a microtask once the future is done (at once queued when it already is), with the
  // value (`const T&`, nothing for a Future<void>) when it takes one.
  template <class F>
  void then(F&& fn) const {
    using Value = detail::Stored<T>;
    if constexpr (std::is_invocable_v<F&, const Value&>)
      State::wait(state_, typename State::Waiter(std::forward<F>(fn)));
    else
      State::wait(state_, [fn = std::forward<F>(fn)](const Value&) mutable { fn(); });
  }

  // The value. Only once done.
  decltype(auto) get() const {
    if constexpr (!std::is_void_v<T>) return *state_->value;
  }

  struct Awaiter {
    std::shared_ptr<State> state;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) const {
      State::wait(state, [h](const detail::Stored<T>&) { h.resume(); });
    }
    decltype(auto) await_resume() const {
      if constexpr (!std::is_void_v<T>) return std::move(*state->value);
    }
  };
  Awaiter operator co_await() const { return Awaiter{state_}; }

  struct promise_base {
    std::shared_ptr<State> state = std::make_shared<State>();
    Future get_return_object() { return Future(state); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void unhandled_exception() noexcept { detail::escapedCoroutine(std::current_exception()); }
  };
  struct promise_value : promise_base {
    template <class U>
    void return_value(U&& v) {
      this->state->value.emplace(std::forward<U>(v));
      State::finish(this->state);
    }
  };
  struct promise_void : promise_base {
    void return_void() {
      this->state->value.emplace();
      State::finish(this->state);
    }
  };
  using promise_type = std::conditional_t<std::is_void_v<T>, promise_void, promise_value>;

 private:
  friend class Promise<T>;
  std::shared_ptr<State> state_;
};

// The completing side of a Future (for callbacks of the WebRTC stack, timers and fakes).
template <class T = void>
class Promise {
  using State = detail::FutureState<T>;

 public:
  Future<T> future() const { return future_; }
  bool done() const { return future_.state_->done; }

  template <class U = T>
  void resolve(U&& v) requires(!std::is_void_v<T>) {
    if (done()) return;
    future_.state_->value.emplace(std::forward<U>(v));
    State::finish(future_.state_);
  }
  void resolve() requires(std::is_void_v<T>) {
    if (done()) return;
    future_.state_->value.emplace();
    State::finish(future_.state_);
  }
  // Ends a step whose value is a result with its error.
  void fail(base::Err error) requires detail::IsResult<T>::value {
    if (done()) return;
    future_.state_->value.emplace(std::move(error));
    State::finish(future_.state_);
  }

 private:
  Future<T> future_;
};

inline Future<void> completedFuture() {
  Promise<void> p;
  p.resolve();
  return p.future();
}
template <class T>
Future<T> completedFuture(T value) {
  Promise<T> p;
  p.resolve(std::move(value));
  return p.future();
}

class Clock;

// Ends after ms on `clock`.
Future<void> delay(Clock& clock, std::int64_t ms);

// What a step that may be cut short (by a time limit, by a worker that stopped) gives: its own
// result, or for a step without one, its value as a result (a step without a value: a base::Status).
namespace detail {
template <class T>
struct AsResult {
  using type = base::Result<T>;
};
template <class U>
struct AsResult<base::Result<U>> {
  using type = base::Result<U>;
};
}  // namespace detail
template <class T>
using ResultOf = typename detail::AsResult<T>::type;
template <class T>
using TimedResult = ResultOf<T>;

// The future's outcome, or an error of kind timed_out with `message` once ms have passed first on
// `clock`. The timer is cancelled when the future ends in time, so no timer outlives the wait.
template <class T>
Future<TimedResult<T>> withTimeout(Clock& clock, Future<T> f, std::int64_t ms, std::string message);

// Ends when every future ended; gives nothing.
Future<void> whenAllSettled(std::vector<Future<void>> futures);

// Waits for a step's end, whatever became of it: `auto ended = settled(step); co_await ended;`.
// For a step the caller only waits behind (the one before it in a chain, a teardown, a bounded
// acknowledgement): the step's error is reported by the step itself or by whoever awaits it for
// its result, so this wait drops it.
namespace detail {
// The suspending half of an await that reads a step only once it ended; it resumes in the turn
// a plain await would.
template <class T>
struct AfterStep {
  Future<T> step;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    step.then([h] { h.resume(); });
  }
};
}  // namespace detail

template <class T>
struct Settled : detail::AfterStep<T> {
  void await_resume() const noexcept {}
};
template <class T>
Settled<T> settled(Future<T> step) {
  return Settled<T>{{std::move(step)}};
}

// Drops a failure on purpose: a base::Result, or a listener's exception. `why` says at the call
// site why nobody acts on it; every deliberate drop goes through here, so a search for the name
// finds them all.
template <class Failure>
void ignoreFailure(const Failure& /*failure*/, const char* /*why*/) noexcept {}

// Calls a listener when there is one (or runs the code that calls listeners). What it throws is a
// bug, as out of a step: it is logged and the process ends (a listener that failed halfway left
// its owner's state half changed, and nobody can tell which half).
template <class F, class... A>
void callListener(const F& listener, A&&... args) noexcept {
  if constexpr (std::is_constructible_v<bool, const F&>) {
    if (!listener) return;
  }
  try {
    listener(std::forward<A>(args)...);
  } catch (...) {
    detail::escapedListener(std::current_exception());
  }
}

namespace detail {
std::uint64_t startTimer(Clock& clock, std::int64_t ms, std::function<void()> fn);
// A wait may end after its clock is gone (a test's, at the test's end): it stops its timer
// through this handle, which is then null.
QPointer<QObject> clockHandle(Clock& clock);
void stopTimer(const QPointer<QObject>& clock, std::uint64_t id);
}  // namespace detail

template <class T>
Future<TimedResult<T>> withTimeout(Clock& clock, Future<T> f, std::int64_t ms, std::string message) {
  Promise<TimedResult<T>> out;
  auto id = std::make_shared<std::uint64_t>(0);
  *id = detail::startTimer(clock, ms, [out, message = std::move(message)]() mutable {
    out.fail(base::Err(base::ErrorKind::timed_out, message));
  });
  f.then([out, id, timers = detail::clockHandle(clock)](const detail::Stored<T>& value) mutable {
    detail::stopTimer(timers, *id);
    if constexpr (std::is_void_v<T>)
      out.resolve(base::ok());
    else
      out.resolve(value);
  });
  return out.future();
}

// Awaits a Future<base::Result<T>> inside a coroutine that returns a Future<base::Result<U>>:
// the error ends the caller at once with the same error, else the value goes to `decl`.
//   auto step = fetch(url); VR_CO_TRY(auto reply, step);   VR_CO_TRY_STATUS(sent);
// Await a named future, as above (GCC 12, see the top of this file).
#define VR_CO_TRY_IMPL(tmp, decl, future) \
  auto tmp = co_await (future);           \
  if (!tmp.ok()) co_return tmp.err();     \
  decl = std::move(tmp).value()
#define VR_CO_TRY(decl, future) VR_CO_TRY_IMPL(VR_CONCAT(vr_co_try_, __LINE__), decl, future)
#define VR_CO_TRY_STATUS(future)                                    \
  do {                                                              \
    auto vr_co_try_status_ = co_await (future);                     \
    if (!vr_co_try_status_.ok()) co_return vr_co_try_status_.err(); \
  } while (0)

// The future of a step that fails before it begins (a plain function refusing its arguments).
template <class T>
Future<base::Result<T>> failedStep(base::Err error) {
  return completedFuture(base::Result<T>(std::move(error)));
}

// A single-flight operation of owner: while the one in the slot runs, every caller gets it; once
// it ended the next caller starts a new one (the slot forgets it a microtask later).
template <class T, class Owner, class Start>
Future<T> singleFlight(Owner& owner, std::optional<Future<T>> Owner::*slot, Start&& start) {
  if (owner.*slot && !(owner.*slot)->done()) return *(owner.*slot);
  Future<T> run = start();
  if (run.done()) return run;
  owner.*slot = run;
  std::weak_ptr<Owner> weak = owner.weak_from_this();
  // Whatever ended is forgotten: a newer run is only remembered while it has not ended.
  run.then([weak, slot] {
    auto o = weak.lock();
    if (o && (*o).*slot && ((*o).*slot)->done()) ((*o).*slot).reset();
  });
  return run;
}

}  // namespace app
