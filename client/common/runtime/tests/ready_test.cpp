// wait_ready: a wait over several broadcast receivers and a deadline that takes nothing, so the
// sources that did not end the wait still hold their items, however the wait ended.
#include "runtime/broadcast.h"
#include "runtime/ready.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace runtime {
namespace {

struct WaitReady : ::testing::Test {
  base::PausedClock clock;
  Runtime rt{RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

using Rx = broadcast::Receiver<int>;

Task<void> wait_on(std::optional<TimePoint> deadline, Rx* a, Rx* b) { co_await wait_ready(deadline, a, b); }

// Each row readies the sources its own way before or during the wait; afterwards every item
// sent is still there to take, in order, whichever source ended the wait.
TEST_F(WaitReady, EndsAtTheFirstReadySourceAndTakesNothing) {
  struct Case {
    const char* name;
    bool a_before, b_before;  // an item sent before the wait starts
    bool a_during, b_during;  // sent while it waits
  } cases[] = {
      {"both ready at once", true, true, false, false},
      {"only the second ready at once", false, true, false, false},
      {"the first woken", false, false, true, false},
      {"the second woken, then the first gets one", false, false, false, true},
      {"both woken", false, false, true, true},
  };
  for (const auto& c : cases) {
    auto [ta, a] = broadcast::channel<int>(4);
    auto [tb, b] = broadcast::channel<int>(4);
    if (c.a_before) (void)ta.send(1);
    if (c.b_before) (void)tb.send(2);
    auto w = rt.spawn(wait_on(std::nullopt, &a, &b));
    testing::settle(rt);
    EXPECT_EQ(w.is_finished(), c.a_before || c.b_before) << c.name;
    if (c.a_during) (void)ta.send(1);
    if (c.b_during) (void)tb.send(2);
    EXPECT_TRUE(rt.block_on(w.join()).ok()) << c.name;
    // A value sent after the wait ended reaches the receiver as well.
    (void)ta.send(3);
    const bool a_had = c.a_before || c.a_during;
    const bool b_had = c.b_before || c.b_during;
    if (a_had) {
      EXPECT_EQ(a.try_recv().value, 1) << c.name;
    }
    EXPECT_EQ(a.try_recv().value, 3) << c.name;
    if (b_had) {
      EXPECT_EQ(b.try_recv().value, 2) << c.name;
    }
    EXPECT_TRUE(a.try_recv().empty()) << c.name;
    EXPECT_TRUE(b.try_recv().empty()) << c.name;
  }
}

TEST_F(WaitReady, ALagReportAndTheCloseCountAsReadyAndANullSourceIsNotWatched) {
  auto [ta, a] = broadcast::channel<int>(1);
  (void)ta.send(1);
  (void)ta.send(2);
  rt.block_on(wait_on(std::nullopt, nullptr, &a));
  EXPECT_EQ(a.try_recv().lagged, 1u);

  auto [tb, b] = broadcast::channel<int>(1);
  auto w = rt.spawn(wait_on(std::nullopt, &b, nullptr));
  testing::settle(rt);
  EXPECT_FALSE(w.is_finished());
  tb.reset();
  EXPECT_TRUE(rt.block_on(w.join()).ok());
  EXPECT_TRUE(b.try_recv().closed);
}

TEST_F(WaitReady, TheDeadlineEndsAnIdleWaitAndAnAbortLeavesTheSourcesWorking) {
  auto [ta, a] = broadcast::channel<int>(4);
  auto [tb, b] = broadcast::channel<int>(4);
  const auto deadline = Clock::now() + 100ms;
  auto timed = rt.spawn(wait_on(deadline, &a, &b));
  testing::advance(rt, 99ms);
  EXPECT_FALSE(timed.is_finished());
  testing::advance(rt, 1ms);
  EXPECT_TRUE(timed.is_finished());
  // A deadline that has passed: at once.
  rt.block_on(wait_on(deadline, &a, &b));
  EXPECT_EQ(detail::next_deadline(rt.context().get_executor()), std::nullopt);

  auto aborted = rt.spawn(wait_on(Clock::now() + 1h, &a, &b));
  testing::settle(rt);
  aborted.abort();
  EXPECT_FALSE(rt.block_on(aborted.join()).ok());
  EXPECT_EQ(detail::next_deadline(rt.context().get_executor()), std::nullopt);  // its timer went with it
  (void)ta.send(7);
  (void)tb.send(8);
  EXPECT_EQ(a.try_recv().value, 7);
  EXPECT_EQ(b.try_recv().value, 8);
}

// A source that counts the waiters parked on it.
struct CountingSource {
  bool ready = false;
  std::vector<std::shared_ptr<detail::Waiter>> parked;
  bool arm(const std::shared_ptr<detail::Waiter>& w) {
    if (ready) return true;
    parked.push_back(w);
    return false;
  }
  void disarm(const std::shared_ptr<detail::Waiter>& w) { std::erase(parked, w); }
};

Task<void> wait_counting(std::optional<TimePoint> deadline, CountingSource* a, Rx* b, CountingSource* c) {
  co_await wait_ready(deadline, a, b, c);
}

// However a wait ends (another source, the deadline, an abort), nothing stays parked on the
// sources it watched, so a source that seldom has items does not collect waiters; a source
// after a ready one is not armed at all.
TEST_F(WaitReady, EveryWaitLeavesNothingParked) {
  CountingSource a, c;
  auto [tb, b] = broadcast::channel<int>(2);
  for (int i = 0; i < 3; ++i) {
    auto w = rt.spawn(wait_counting(std::nullopt, &a, &b, &c));
    testing::settle(rt);
    EXPECT_EQ(a.parked.size(), 1u);
    EXPECT_EQ(c.parked.size(), 1u);
    (void)tb.send(i);
    EXPECT_TRUE(rt.block_on(w.join()).ok());
    EXPECT_TRUE(a.parked.empty());
    EXPECT_TRUE(c.parked.empty());
    EXPECT_EQ(b.try_recv().value, i);
  }
  auto timed = rt.spawn(wait_counting(Clock::now() + 10ms, &a, &b, &c));
  testing::advance(rt, 10ms);
  EXPECT_TRUE(rt.block_on(timed.join()).ok());
  EXPECT_TRUE(a.parked.empty() && c.parked.empty());
  auto aborted = rt.spawn(wait_counting(std::nullopt, &a, &b, &c));
  testing::settle(rt);
  aborted.abort();
  EXPECT_FALSE(rt.block_on(aborted.join()).ok());
  EXPECT_TRUE(a.parked.empty() && c.parked.empty());
  a.ready = true;
  rt.block_on(wait_counting(std::nullopt, &a, &b, &c));
  EXPECT_TRUE(c.parked.empty());
}

}  // namespace
}  // namespace runtime
