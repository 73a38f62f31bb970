#include "step_outcome.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace app {
namespace {

// Awaits the outcome and keeps what it gave.
template <class T>
Future<void> awaitInto(Outcome<T> got, std::optional<OutcomeOf<T>>& out) {
  out = co_await got;
}

template <class T>
Future<T> failing(std::exception_ptr error) {
  Promise<T> p;
  p.reject(std::move(error));
  return p.future();
}

TEST(StepOutcome, ValuesFailuresAndResultsComeBackAsOneResult) {
  struct Case {
    const char* name;
    Future<int> step;
    std::optional<int> value;
    std::string error;
    base::ErrorKind kind = base::ErrorKind::other;
  } cases[] = {
      {"value", completedFuture(7), 7, "", base::ErrorKind::other},
      {"throw", failing<int>(std::make_exception_ptr(StateError("gone"))), std::nullopt, "gone"},
      // The kind a caller branches on (the capture client resets its connection on it).
      {"timeout", failing<int>(std::make_exception_ptr(TimeoutError("late"))), std::nullopt, "late",
       base::ErrorKind::timed_out},
      {"not an exception", failing<int>(std::make_exception_ptr(42)), std::nullopt, "unknown error"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<base::Result<int>> got;
    Future<void> done = awaitInto(outcome(c.step), got);
    drainMicrotasks();
    ASSERT_TRUE(done.done() && !done.failed());
    ASSERT_TRUE(got.has_value());
    if (c.value) {
      ASSERT_TRUE(got->ok()) << got->error();
      EXPECT_EQ(**got, *c.value);
    } else {
      ASSERT_FALSE(got->ok());
      EXPECT_EQ(got->error(), c.error);
      EXPECT_EQ(got->kind(), c.kind);
    }
  }

  // A step that gives a result already is not wrapped again; its own error and a throw alike.
  std::optional<base::Status> status;
  Future<void> a =
      awaitInto(outcome(completedFuture(base::Status(base::Err(base::ErrorKind::not_found, "no file")))), status);
  drainMicrotasks();
  ASSERT_TRUE(a.done() && status && !status->ok());
  EXPECT_EQ(status->kind(), base::ErrorKind::not_found);
  Future<void> b =
      awaitInto(outcome(failing<base::Status>(std::make_exception_ptr(std::runtime_error("bug")))), status);
  drainMicrotasks();
  ASSERT_TRUE(b.done() && status && !status->ok());
  EXPECT_EQ(status->error(), "bug");
}

TEST(StepOutcome, ThrowsAtTheSeamBecomeErrorsAndBackWithTheirKind) {
  // A call that throws before its future exists.
  std::optional<base::Result<int>> got;
  Future<void> made = awaitInto(outcomeOf([]() -> Future<int> { throw std::runtime_error("no offer"); }), got);
  drainMicrotasks();
  ASSERT_TRUE(made.done() && got && !got->ok());
  EXPECT_EQ(got->error(), "no offer");

  EXPECT_TRUE(attempt([] {}).ok());
  base::Status sent = attempt([] { throw std::runtime_error("Not connected to signaling server"); });
  EXPECT_EQ(sent.error(), "Not connected to signaling server");

  // Futures that other code still catches on get the exception type its catch names.
  EXPECT_THROW(std::rethrow_exception(failureOf(base::Err(base::ErrorKind::timed_out, "late"))), TimeoutError);
  try {
    std::rethrow_exception(failureOf(base::Err("refused")));
  } catch (const StateError& e) {
    EXPECT_STREQ(e.what(), "refused");
  }
}

}  // namespace
}  // namespace app
