// Waiting behind a step whatever became of it, and listeners whose failures stay their own.
#include "async_task.h"

#include <gtest/gtest.h>

#include <functional>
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
