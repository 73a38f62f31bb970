// Waiting behind a step whatever became of it, a chain of result steps that stops at the first
// error, time limits that end a step with an error of their kind, an exception that escapes a
// step or a listener ending the process, and then handing a step's value to its callback.
#include "async_task.h"

#include "clock.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace app {
namespace {

Future<void> behind(Future<base::Status> previous, std::vector<std::string>* seen, std::string name) {
  auto ended = settled(previous);
  co_await ended;
  seen->push_back(name);
}

Future<void> awaiting(Future<base::Status> step, std::vector<std::string>* seen, std::string name) {
  const base::Status ended = co_await step;
  seen->push_back(name + (ended.ok() ? " ok" : " " + ended.error()));
}

TEST(SettledTest, AChainGoesOnBehindAFailedStepInTheTurnADirectAwaitWouldHave) {
  for (bool fails : {true, false}) {
    std::vector<std::string> seen;
    Promise<base::Status> first;
    Future<void> chained = behind(first.future(), &seen, "behind");
    Future<void> direct = awaiting(first.future(), &seen, "direct");
    if (fails)
      first.fail(base::Err("boom"));
    else
      first.resolve(base::ok());
    drainMicrotasks();
    // Neither hop more nor less than a plain await: the order of waiting is kept.
    EXPECT_EQ(seen, (std::vector<std::string>{"behind", fails ? "direct boom" : "direct ok"}));
    EXPECT_TRUE(chained.done());
  }
}

// Two result steps in a row, as a session's set-up chains them: the second runs only on the
// first's value, and the first error reaches the caller whole (text and kind).
Future<base::Result<int>> twoSteps(Future<base::Result<int>> first, std::vector<int>* reached) {
  VR_CO_TRY(int a, first);
  reached->push_back(a);
  auto second =
      a < 0 ? failedStep<void>(base::Err(base::ErrorKind::invalid_data, "negative")) : completedFuture(base::ok());
  VR_CO_TRY_STATUS(second);
  reached->push_back(a * 2);
  co_return a * 2;
}

TEST(CoTryTest, AChainStopsAtTheFirstErrorAndPassesItOnWhole) {
  struct Case {
    base::Result<int> first;
    std::vector<int> reached;
    bool ok;
    std::string text;
    base::ErrorKind kind;
  };
  std::vector<Case> cases;
  cases.push_back({3, {3, 6}, true, "", base::ErrorKind::other});
  cases.push_back({base::Err(base::ErrorKind::timed_out, "late"), {}, false, "late", base::ErrorKind::timed_out});
  cases.push_back({-1, {-1}, false, "negative", base::ErrorKind::invalid_data});
  for (auto& c : cases) {
    std::vector<int> reached;
    Promise<base::Result<int>> first;
    auto chain = twoSteps(first.future(), &reached);
    first.resolve(c.first);
    drainMicrotasks();
    ASSERT_TRUE(chain.done());
    auto out = chain.get();
    EXPECT_EQ(reached, c.reached);
    ASSERT_EQ(out.ok(), c.ok);
    if (c.ok)
      EXPECT_EQ(*out, 6);
    else {
      EXPECT_EQ(out.error(), c.text);
      EXPECT_EQ(out.kind(), c.kind);
    }
  }
}

// A step bounded by a time limit: its own outcome while in time (its error's kind kept), an error
// of kind timed_out with the limit's text once the limit passed first; no timer outlives the wait.
TEST(WithTimeoutTest, TheStepsOutcomeInTimeElseATimedOutError) {
  struct Case {
    const char* name;
    std::optional<base::Result<int>> end;  // none: the step never ends
    bool ok;
    std::string text;
    base::ErrorKind kind;
  };
  const Case cases[] = {
      {"value", base::Result<int>(5), true, "", base::ErrorKind::other},
      {"error", base::Result<int>(base::Err(base::ErrorKind::invalid_data, "bad reply")), false, "bad reply",
       base::ErrorKind::invalid_data},
      {"late", std::nullopt, false, "no reply", base::ErrorKind::timed_out},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Clock clock;
    clock.pause();
    Promise<base::Result<int>> step;
    Future<base::Result<int>> bounded = withTimeout(clock, step.future(), 100, "no reply");
    clock.advance(99);
    if (c.end) step.resolve(*c.end);
    drainMicrotasks();
    clock.advance(1);
    drainMicrotasks();
    ASSERT_TRUE(bounded.done());
    const base::Result<int>& out = bounded.get();
    ASSERT_EQ(out.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*out, 5);
    } else {
      EXPECT_EQ(out.error(), c.text);
      EXPECT_EQ(out.kind(), c.kind);
    }
    EXPECT_EQ(clock.pendingCount(), 0);
  }

  // A step without a value gives a status.
  Clock clock;
  clock.pause();
  Promise<void> never;
  Future<base::Status> waited = withTimeout(clock, never.future(), 10, "closed late");
  clock.advance(10);
  drainMicrotasks();
  ASSERT_TRUE(waited.done());
  EXPECT_EQ(waited.get().kind(), base::ErrorKind::timed_out);
  EXPECT_EQ(waited.get().error(), "closed late");
}

Future<void> throwingStep() {
  throw std::runtime_error("a bug in a step");
  co_return;
}

// A step fails through its result; an exception out of one is a bug, written down before the
// process ends.
// then hands the step's value to a callback that takes one, in the turn a nullary one runs, done or
// not yet; so nothing needs to hold the future it waits on, and a step dropped unended frees what
// its waiters hold.
TEST(ThenTest, HandsTheValueSoNoWaiterHoldsItsOwnFuture) {
  for (bool doneFirst : {false, true}) {
    std::vector<std::string> seen;
    Promise<base::Result<std::string>> step;
    if (doneFirst) step.resolve(std::string("value"));
    step.future().then([&](const base::Result<std::string>& got) { seen.push_back("took " + got.value_or("-")); });
    step.future().then([&] { seen.push_back("nullary"); });
    Promise<void> none;
    none.future().then([&] { seen.push_back("void"); });
    if (!doneFirst) step.resolve(std::string("value"));
    none.resolve();
    EXPECT_TRUE(seen.empty());  // never inside the call that ended it
    drainMicrotasks();
    EXPECT_EQ(seen, (std::vector<std::string>{"took value", "nullary", "void"})) << doneFirst;
  }

  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> watch = held;
  {
    Promise<int> dropped;
    dropped.future().then([held = std::move(held)](int) {});
  }
  EXPECT_TRUE(watch.expired());
}

TEST(EscapedExceptionDeathTest, AnExceptionOutOfAStepEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH({ Future<void> run = throwingStep(); }, "An exception escaped a step of the app: a bug in a step");
}

// A listener's throw is a bug, as a step's: logged, then the process ends; an absent one is skipped.
TEST(CallListenerDeathTest, AThrowingListenerEndsTheProcessAndAnAbsentOneIsSkipped) {
  int calls = 0;
  std::function<void(int)> counting = [&](int n) { calls += n; };
  callListener(counting, 2);
  callListener(std::function<void(int)>{}, 5);
  EXPECT_EQ(calls, 2);
  std::function<void(int)> throwing = [](int) { throw std::runtime_error("listener bug"); };
  EXPECT_DEATH(callListener(throwing, 1), "An exception escaped a listener of the app: listener bug");
  EXPECT_EQ(exceptionMessage(std::make_exception_ptr(std::runtime_error("said"))), std::optional<std::string>("said"));
  EXPECT_EQ(exceptionMessage(std::make_exception_ptr(7)), std::nullopt);
}

}  // namespace
}  // namespace app
