#include "runtime/runtime.h"
#include "runtime/testing.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace std::chrono_literals;

namespace runtime {
namespace {

class TimeTest : public ::testing::Test {
 protected:
  base::PausedClock clock;
  Runtime rt{RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

Task<base::Status> timed_wait(Notify* n) { co_return co_await timeout(30s, n->notified()); }

TEST_F(TimeTest, TimeoutFiresAtItsDeadlineAndNotBefore) {
  Notify never;
  auto h = rt.spawn(timed_wait(&never));
  testing::advance(rt, 29999ms);
  EXPECT_FALSE(h.is_finished());
  testing::advance(rt, 1ms);
  ASSERT_TRUE(h.is_finished());
  auto r = rt.block_on(h.join());
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error(), kElapsed);
  EXPECT_EQ(r->kind(), base::ErrorKind::timed_out);
}

TEST_F(TimeTest, TimeoutPassesTheValueWhenInTime) {
  auto quick = []() -> Task<int> {
    co_await sleep(10s);
    co_return 5;
  };
  auto h = rt.spawn(timeout(30s, quick()));
  testing::advance(rt, 10s);
  ASSERT_TRUE(h.is_finished());
  auto r = rt.block_on(h.join());
  ASSERT_TRUE(r.ok() && r->ok());
  EXPECT_EQ(**r, 5);
}

// The deadline's sleep that loses the race ends quietly; an abort of the task that waits under
// the deadline still ends the task there, not as a lapsed deadline.
TEST_F(TimeTest, AnAbortedTimeoutEndsItsTaskAndATimeoutInTimeLeavesNoTimer) {
  Notify never;
  auto waiting = rt.spawn(timed_wait(&never));
  testing::settle(rt);
  waiting.abort();
  auto aborted = rt.block_on(waiting.join());
  ASSERT_FALSE(aborted.ok());
  EXPECT_EQ(aborted.error(), kTaskAborted);

  Notify soon;
  auto in_time = rt.spawn(timed_wait(&soon));
  testing::settle(rt);
  soon.notify_one();
  auto r = rt.block_on(in_time.join());
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ok());
  EXPECT_EQ(detail::next_deadline(rt.executor()), std::nullopt) << "the lost sleep's timer is gone";
}

struct Cancelled {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> woke{false};
};

Task<void> watched_wait(Notify* n, Cancelled* c) {
  try {
    co_await n->notified();
    c->woke = true;
  } catch (...) {
    c->cancelled = true;
    throw;
  }
}

Task<int> after(Duration d, int v) {
  co_await sleep(d);
  co_return v;
}

TEST_F(TimeTest, SelectReturnsTheFirstReadyBranchAndCancelsTheOther) {
  Notify n;
  Cancelled c;
  auto pick = [](Notify* n, Cancelled* c) -> Task<std::variant<std::monostate, int>> {
    co_return co_await select(watched_wait(n, c), after(10s, 42));
  };
  auto h = rt.spawn(pick(&n, &c));
  testing::advance(rt, 10s);
  auto r = rt.block_on(h.join());
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->index(), 1u);
  EXPECT_EQ(std::get<1>(*r), 42);
  EXPECT_TRUE(c.cancelled);
  // The cancelled branch left no waiter behind: the wake-up is kept as a permit.
  n.notify_one();
  EXPECT_TRUE(rt.block_on(timeout(1s, n.notified())).ok());
  EXPECT_FALSE(c.woke);
}

TEST_F(TimeTest, SelectOfThreeTakesTheEarliest) {
  auto pick = []() -> Task<std::size_t> {
    auto r = co_await select(after(3s, 3), after(1s, 1), sleep(2s));
    co_return r.index();
  };
  auto h = rt.spawn(pick());
  testing::advance(rt, 5s);
  EXPECT_EQ(*rt.block_on(h.join()), 1u);
}

TEST_F(TimeTest, AdvanceStopsAtEveryDeadlineOnTheWay) {
  std::atomic<int> ticks{0};
  auto ticker = [](std::atomic<int>* ticks) -> Task<void> {
    Interval iv(5s);
    for (;;) {
      co_await iv.tick();
      ++*ticks;
    }
  };
  auto h = rt.spawn(ticker(&ticks)).abort_on_drop();
  testing::advance(rt, 30s);
  EXPECT_EQ(ticks, 7);  // at 0, 5, ..., 30 s
  testing::advance(rt, 4s);
  EXPECT_EQ(ticks, 7);
}

TEST(TimeRealClock, TimersRunOnTheRealClockWhenNotPaused) {
  Runtime rt{RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  auto start = Clock::now();
  auto r = rt.block_on(timeout(20ms, sleep(1h)));
  EXPECT_EQ(r.error(), kElapsed);
  EXPECT_EQ(r.kind(), base::ErrorKind::timed_out);
  EXPECT_GE(Clock::now() - start, 20ms);
}

// The timer thread is woken only for a deadline before the one it waits for; each of these would
// hang for the hour (or fire late) if a wake were missed.
TEST(TimeRealClock, EveryDeadlineFiresWhateverTheTimerThreadWaitsFor) {
  Runtime rt{RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  Notify n;
  n.notify_one();
  // The thread waits for the hour of a timeout that ended at once: a sooner sleep wakes it.
  ASSERT_TRUE(rt.block_on(timeout(1h, n.notified())).ok());
  auto start = Clock::now();
  rt.block_on(sleep(20ms));
  EXPECT_LT(Clock::now() - start, 1s);
  // It waits for a cancelled 50 ms timer: an 80 ms one armed after is not lost.
  n.notify_one();
  ASSERT_TRUE(rt.block_on(timeout(50ms, n.notified())).ok());
  start = Clock::now();
  rt.block_on(sleep(80ms));
  EXPECT_GE(Clock::now() - start, 80ms);
  EXPECT_LT(Clock::now() - start, 1s);
  // A later deadline behind a pending one fires at its own time.
  start = Clock::now();
  auto first = rt.spawn(sleep(30ms));
  rt.block_on(sleep(60ms));
  EXPECT_GE(Clock::now() - start, 60ms);
  EXPECT_LT(Clock::now() - start, 1s);
  EXPECT_TRUE(rt.block_on(first.join()).ok());
}

}  // namespace
}  // namespace runtime
