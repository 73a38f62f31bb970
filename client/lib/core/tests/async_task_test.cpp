// Waiting behind a step whatever became of it, a chain of result steps that stops at the first
// error, a thrown failure met as a result, and listeners whose failures stay their own.
#include "async_task.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace app {
namespace {

Future<void> behind(Future<void> previous, std::vector<std::string>* seen, std::string name) {
  auto ended = settled(previous);
  co_await ended;
  seen->push_back(name);
}

Future<void> awaiting(Future<void> step, std::vector<std::string>* seen, std::string name) {
  try {
    co_await step;
    seen->push_back(name + " ok");
  } catch (const std::exception& e) {
    seen->push_back(name + " " + e.what());
  }
}

TEST(SettledTest, AChainGoesOnBehindAFailedStepInTheTurnADirectAwaitWouldHave) {
  for (bool fails : {true, false}) {
    std::vector<std::string> seen;
    Promise<void> first;
    Future<void> chained = behind(first.future(), &seen, "behind");
    Future<void> direct = awaiting(first.future(), &seen, "direct");
    if (fails)
      first.fail(std::runtime_error("boom"));
    else
      first.resolve();
    drainMicrotasks();
    // Neither hop more nor less than a plain await: the order of waiting is kept.
    EXPECT_EQ(seen, (std::vector<std::string>{"behind", fails ? "direct boom" : "direct ok"}));
    EXPECT_TRUE(chained.done());
    EXPECT_FALSE(chained.failed());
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

// A step of code that still throws, met by result code: its failure becomes the error.
TEST(AsResultTest, AThrownFailureBecomesTheErrorWithItsKind) {
  struct Case {
    std::exception_ptr failure;  // none: the step gives 5
    std::string text;
    base::ErrorKind kind;
  } cases[] = {
      {nullptr, "", base::ErrorKind::other},
      {std::make_exception_ptr(std::runtime_error("boom")), "boom", base::ErrorKind::other},
      {std::make_exception_ptr(TimeoutError("late")), "late", base::ErrorKind::timed_out},
  };
  for (const auto& c : cases) {
    Promise<int> step;
    std::optional<base::Result<int>> seen;
    auto waiting = [](Future<int> f, std::optional<base::Result<int>>* out) -> Future<void> {
      auto r = asResult(f);
      out->emplace(co_await r);
    }(step.future(), &seen);
    if (c.failure)
      step.reject(c.failure);
    else
      step.resolve(5);
    drainMicrotasks();
    ASSERT_TRUE(seen) << c.text;
    EXPECT_EQ(seen->ok(), !c.failure);
    if (c.failure) {
      EXPECT_EQ(seen->error(), c.text);
      EXPECT_EQ(seen->kind(), c.kind);
    } else {
      EXPECT_EQ(**seen, 5);
    }
  }
}

TEST(CallListenerTest, AThrowingListenerEndsThereAndAnAbsentOneIsSkipped) {
  int calls = 0;
  std::function<void(int)> throwing = [&](int n) {
    calls += n;
    throw std::runtime_error("listener bug");
  };
  callListener(throwing, 2);
  callListener(std::function<void(int)>{}, 5);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(exceptionMessage(std::make_exception_ptr(std::runtime_error("said"))), std::optional<std::string>("said"));
  EXPECT_EQ(exceptionMessage(std::make_exception_ptr(7)), std::nullopt);
  EXPECT_EQ(errorText(std::make_exception_ptr(7)), "unknown error");
}

}  // namespace
}  // namespace app
