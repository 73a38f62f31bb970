// The broadcast send allocates nothing while it holds the channel's lock. Counted with a global
// operator new that counts on the calling thread while a test asks it to (test_support).
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "test_support/allocations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace runtime {
namespace {

using test_support::allocations_in;

Task<void> take(broadcast::Receiver<std::shared_ptr<const int>> rx, std::atomic<int>* got) {
  for (;;) {
    auto r = co_await rx.recv();
    if (r.closed) co_return;
    if (r.ok()) got->fetch_add(1);
  }
}

TEST(BroadcastAllocation, SendAllocatesNothingOnceWarm) {
  auto [tx, rx] = broadcast::channel<std::shared_ptr<const int>>(8);
  auto other = tx.subscribe();
  auto value = std::make_shared<const int>(7);
  (void)tx.send(value);  // this thread's wake list is made once
  // Receivers that are behind (not parked): the ring slot is reused, nothing else is made.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(allocations_in([&] { EXPECT_EQ(*tx.send(value), 2u); }), 0u) << "send " << i;
    if (i % 3 == 0) (void)rx.try_recv(), (void)other.try_recv();
  }
}

// Receivers parked on the channel are swapped out of it under the lock and woken after it; every
// one of them still gets each value, and the only allocations left are the wake-ups' posts to
// their executors.
TEST(BroadcastAllocation, ParkedReceiversAreWokenOutsideTheLock) {
  Runtime rt{RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  auto [tx, first] = broadcast::channel<std::shared_ptr<const int>>(4);
  std::atomic<int> got{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 3; ++i) tasks.push_back(rt.spawn(take(tx.subscribe(), &got)));
  tasks.push_back(rt.spawn(take(std::move(first), &got)));
  testing::settle(rt);
  auto value = std::make_shared<const int>(1);
  for (int round = 1; round <= 5; ++round) {
    const std::size_t n = allocations_in([&] { (void)tx.send(value); });
    EXPECT_LE(n, 4u * 2u) << "round " << round;
    testing::settle(rt);
    EXPECT_EQ(got.load(), 4 * round);
  }
  tx = broadcast::Sender<std::shared_ptr<const int>>();
  for (auto& t : tasks) (void)rt.block_on(t.join());
}

}  // namespace
}  // namespace runtime
