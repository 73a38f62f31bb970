#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "test_support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

namespace runtime {
namespace {

struct Gate {
  Notify n;
  std::atomic<bool> passed{false};
  std::atomic<bool> started{false};
};

Task<int> wait_at_gate(Gate* g) {
  g->started = true;
  co_await g->n.notified();
  g->passed = true;
  co_return 7;
}

Task<int> fail_after_yield() {
  co_await yield_now();
  throw std::runtime_error("boom");
}

class TaskTest : public ::testing::Test {
 protected:
  Runtime rt{RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(TaskTest, AbortStopsTaskAtItsNextAwaitAndJoinReportsIt) {
  Gate g;
  auto h = rt.spawn(wait_at_gate(&g));
  testing::settle(rt);
  ASSERT_TRUE(g.started);
  EXPECT_FALSE(h.is_finished());
  h.abort();
  auto r = rt.block_on(h.join());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kTaskAborted);
  // The wake-up that comes later finds nobody: the task did not get past its await.
  g.n.notify_one();
  testing::settle(rt);
  EXPECT_FALSE(g.passed);
}

TEST(TaskAbort, AbortBeforeTheTaskFirstRunsStopsItBeforeItsBody) {
  // One worker, busy with the spawning task: the child cannot start before the abort.
  Runtime one{RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  Gate g;
  auto spawn_and_abort = [](Gate* g) -> Task<base::Result<int>> {
    auto h = spawn(co_await boost::asio::this_coro::executor, wait_at_gate(g));
    h.abort();
    co_return co_await h.join();
  };
  EXPECT_EQ(one.block_on(spawn_and_abort(&g)).error(), kTaskAborted);
  EXPECT_FALSE(g.started);
}

TEST_F(TaskTest, AbortAfterTheEndKeepsTheValue) {
  Gate g;
  g.n.notify_one();
  auto h = rt.spawn(wait_at_gate(&g));
  auto r = rt.block_on(h.join());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
  h.abort();
  EXPECT_TRUE(h.is_finished());
}

TEST_F(TaskTest, DroppingTheHandleLeavesTheTaskRunningUnlessAsked) {
  Gate kept, aborted;
  { auto h = rt.spawn(wait_at_gate(&kept)); }
  { auto h = rt.spawn(wait_at_gate(&aborted)).abort_on_drop(); }
  testing::settle(rt);
  kept.n.notify_one();
  aborted.n.notify_one();
  testing::settle(rt);
  EXPECT_TRUE(kept.passed);
  EXPECT_FALSE(aborted.passed);
}

TEST_F(TaskTest, JoinReportsAnEscapedException) {
  auto r = rt.block_on(rt.spawn(fail_after_yield()).join());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "task failed: boom");
}

TEST_F(TaskTest, AbortReachesAWaitInsideNestedAwaitsAndSelect) {
  Gate g;
  auto nested = [](Gate* g) -> Task<int> {
    auto r = co_await select(wait_at_gate(g), sleep(1h));
    co_return r.index() == 0 ? 1 : 2;
  };
  auto h = rt.spawn(nested(&g));
  testing::settle(rt);
  h.abort();
  EXPECT_EQ(rt.block_on(h.join()).error(), kTaskAborted);
  EXPECT_FALSE(g.passed);
}

Task<bool> on_runtime_now() { co_return on_runtime_thread(); }

TEST_F(TaskTest, BlockingWorkRunsOffTheRunTimeThreads) {
  auto probe = []() -> Task<std::pair<bool, bool>> {
    bool inside = co_await spawn_blocking([] { return on_runtime_thread(); });
    co_return std::pair{inside, on_runtime_thread()};
  };
  auto [in_pool, after] = rt.block_on(probe());
  EXPECT_FALSE(in_pool);
  EXPECT_TRUE(after);
  EXPECT_TRUE(rt.block_on(on_runtime_now()));
  EXPECT_FALSE(on_runtime_thread());
}

TEST_F(TaskTest, AbortingAWaitOnBlockingWorkDoesNotWaitForIt) {
  std::atomic<bool> release{false};
  std::atomic<bool> done{false};
  auto waiter = [](std::atomic<bool>* release, std::atomic<bool>* done) -> Task<void> {
    co_await spawn_blocking([=] {
      while (!*release) std::this_thread::sleep_for(1ms);
      *done = true;
    });
  };
  auto h = rt.spawn(waiter(&release, &done));
  testing::settle(rt);
  h.abort();
  EXPECT_EQ(rt.block_on(h.join()).error(), kTaskAborted);
  EXPECT_FALSE(done);
  release = true;
  EXPECT_TRUE(test_support::eventually([&] { return done.load(); })) << "the blocking job runs to its end";
}

}  // namespace
}  // namespace runtime

namespace runtime {
namespace {

Task<void> hold_while_parked(std::shared_ptr<int> held, Notify* n, bool sleep_too) {
  if (sleep_too) co_await sleep(1h);
  co_await n->notified();
}

TEST(RuntimeShutdown, DestroyingTheRunTimeFreesTasksStillParked) {
  Notify never;  // outlives the run time
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> weak = held;
  {
    Runtime rt{RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
    auto a = rt.spawn(hold_while_parked(held, &never, false));
    auto b = rt.spawn(hold_while_parked(held, &never, true));
    held.reset();
    testing::settle(rt);
    EXPECT_FALSE(weak.expired());
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace runtime

namespace runtime {
namespace {

TEST(RuntimeRun, RunServesTasksOnTheCallingThreadUntilStop) {
  Runtime rt{RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  std::thread main_thread([&] { rt.run(); });
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(rt.block_on(on_runtime_now()));
  rt.stop();
  main_thread.join();  // returns: run() ended with stop()
}

}  // namespace
}  // namespace runtime
