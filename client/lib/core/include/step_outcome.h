// Results at the seam with steps that still fail by throwing (the timers and workers of
// async_task.h, a caller's step that fails by exception): `auto got = outcome(step); auto r = co_await got;`
// gives the step's value or its failure as a base::Result, so the code around it branches on a
// result instead of catching. A deliberate drop of a failure goes through dropFailure, by name.
#pragma once

#include <coroutine>
#include <exception>
#include <type_traits>
#include <utility>

#include "async_task.h"
#include "base/result.h"

namespace app {

// The failure as an error: a TimeoutError keeps its kind, every other its text.
inline base::Err errOf(const std::exception_ptr& failure) {
  if (!failure) return base::Err("unknown error");
  try {
    std::rethrow_exception(failure);
  } catch (const TimeoutError& e) {
    return base::Err(base::ErrorKind::timed_out, e.what());
  } catch (...) {
    return base::Err(errorText(failure));
  }
}
inline QString errText(const base::Err& error) { return QString::fromStdString(error.text); }

// The other way, for a future whose awaiters still catch: a TimeoutError for a timeout, else a
// StateError, with the error's text.
inline std::exception_ptr failureOf(const base::Err& error) {
  if (error.kind == base::ErrorKind::timed_out) return std::make_exception_ptr(TimeoutError(error.text));
  return std::make_exception_ptr(StateError(error.text));
}

namespace detail {
template <class T>
struct IsResult : std::false_type {};
template <class U>
struct IsResult<base::Result<U>> : std::true_type {};
}  // namespace detail

// What awaiting a Future<T> gives: a base::Result<T>, or for a step that gives a result already,
// that result (a throw then becomes its error).
template <class T>
using OutcomeOf = std::conditional_t<detail::IsResult<T>::value, T, base::Result<T>>;

template <class T>
struct Outcome {
  Future<T> step;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) const {
    step.then([h] { h.resume(); });
  }
  OutcomeOf<T> await_resume() const {
    if (step.failed()) return errOf(step.error());
    if constexpr (std::is_void_v<T>) {
      return base::Status{};
    } else {
      return OutcomeOf<T>(std::move(step.get()));
    }
  }
};
template <class T>
Outcome<T> outcome(Future<T> step) {
  return Outcome<T>{std::move(step)};
}

namespace detail {
template <class>
struct FutureValue;
template <class T>
struct FutureValue<Future<T>> {
  using type = T;
};
}  // namespace detail

// The same for a call that makes the future and may throw before it does (a seam's default).
template <class F>
Outcome<typename detail::FutureValue<std::invoke_result_t<F&>>::type> outcomeOf(F&& make) {
  using T = typename detail::FutureValue<std::invoke_result_t<F&>>::type;
  return outcome(startGuarded<T>(std::forward<F>(make)));
}

// Runs fn, a call that fails by throwing (a listener of another part), and gives its failure as
// an error.
template <class F>
base::Status attempt(F&& fn) {
  try {
    std::forward<F>(fn)();
  } catch (...) {
    return errOf(std::current_exception());
  }
  return base::ok();
}

// Drops a failure on purpose; `why` says at the call site why nobody acts on it.
template <class Failure>
void dropFailure(const Failure& /*failure*/, const char* /*why*/) noexcept {}

}  // namespace app
