// The worker thread: a job's start reaches the Qt loop before its value, so a caller's time limit
// can count from there; a job still queued when the worker goes ends cancelled, the one running
// finishes.
#include "ordered_worker.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace app {
namespace {

void pumpUntil(const std::function<bool()>& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond() && std::chrono::steady_clock::now() < end) {
    drainMicrotasks();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
}

TEST(OrderedWorkerTest, AJobStartsWhenTheOneBeforeItEnds) {
  OrderedWorker worker;
  std::atomic<bool> release{false};
  std::vector<std::string> seen;
  auto ahead = worker.run<int>([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
  });
  Promise<void> started;
  auto behind = worker.run<int>([] { return 2; }, started);
  started.future().then([&] { seen.push_back("started"); });
  behind.then([&](const base::Result<int>& v) { seen.push_back("value " + std::to_string(v.value_or(-1))); });
  for (int i = 0; i < 20; ++i) {
    drainMicrotasks();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(started.done());  // queued, not started
  release = true;
  pumpUntil([&] { return behind.done() && seen.size() == 2; });
  EXPECT_EQ(seen, (std::vector<std::string>{"started", "value 2"}));
  EXPECT_EQ(ahead.get().value_or(-1), 1);
}

TEST(OrderedWorkerTest, QueuedJobsEndCancelledWhenTheWorkerGoes) {
  auto worker = std::make_unique<OrderedWorker>();
  OrderedWorker* w = worker.get();
  std::atomic<bool> running{false};
  // The job running when the worker goes finishes: here it ends once it sees the worker stopping.
  auto running_job = w->run<int>([&] {
    running = true;
    while (!w->stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 1;
  });
  while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Promise<void> started;
  auto queued = w->run<base::Status>([] { return base::ok(); }, started);
  auto plain = w->run<std::string>([] { return std::string("never"); });
  worker.reset();
  pumpUntil([&] { return running_job.done(); });
  ASSERT_TRUE(queued.done() && plain.done() && started.done());
  EXPECT_EQ(running_job.get().value_or(-1), 1);
  EXPECT_EQ(queued.get().kind(), base::ErrorKind::cancelled);
  EXPECT_EQ(plain.get().kind(), base::ErrorKind::cancelled);
  EXPECT_EQ(plain.get().error(), "The worker stopped before the job ran");
}

}  // namespace
}  // namespace app
