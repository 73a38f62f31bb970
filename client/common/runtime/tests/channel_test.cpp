#include "runtime/runtime.h"
#include "runtime/testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

using namespace std::chrono_literals;

namespace runtime {
namespace {

class ChannelTest : public ::testing::Test {
 protected:
  Runtime rt{RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

Task<base::Status> send_one(mpsc::Sender<int> tx, int v) { co_return co_await tx.send(v); }

TEST_F(ChannelTest, MpscSendWaitsForRoomAndFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = mpsc::channel<int>(2);
  EXPECT_TRUE(tx.try_send(1).ok());
  EXPECT_TRUE(tx.try_send(2).ok());
  EXPECT_EQ(tx.try_send(3).error(), kChannelFull);

  auto blocked = rt.spawn(send_one(tx, 3));
  testing::settle(rt);
  EXPECT_FALSE(blocked.is_finished());
  EXPECT_EQ(*rt.block_on(rx.recv()), 1);  // makes room
  EXPECT_TRUE(rt.block_on(blocked.join())->ok());
  EXPECT_EQ(rx.len(), 2u);

  auto waiting = rt.spawn(send_one(tx, 4));
  testing::settle(rt);
  { auto gone = std::move(rx); }
  EXPECT_EQ(rt.block_on(waiting.join())->error(), kChannelClosed);
  EXPECT_EQ(tx.try_send(5).error(), kChannelClosed);
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(ChannelTest, MpscReceiverDrainsThenSeesTheEndWhenEverySenderIsGone) {
  auto [tx, rx] = mpsc::channel<int>(4);
  auto tx2 = tx;
  EXPECT_TRUE(tx.try_send(1).ok());
  tx.reset();
  EXPECT_EQ(*rt.block_on(rx.recv()), 1);
  EXPECT_EQ(rx.try_recv().error(), kChannelEmpty);
  auto pending = rt.spawn(rx.recv());
  testing::settle(rt);
  EXPECT_FALSE(pending.is_finished());
  tx2.reset();
  auto r = rt.block_on(pending.join());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

Task<void> produce(mpsc::Sender<int> tx, int from, int n) {
  for (int i = 0; i < n; ++i) (void)co_await tx.send(from + i);
}

Task<long> consume(mpsc::Receiver<int> rx) {
  long sum = 0;
  while (auto v = co_await rx.recv()) sum += *v;
  co_return sum;
}

TEST(ChannelThreads, MpscKeepsEveryValueUnderContention) {
  Runtime rt{RuntimeOptions{.worker_threads = 4, .blocking_threads = 1}};
  auto [tx, rx] = mpsc::channel<int>(8);
  constexpr int kProducers = 4, kEach = 2000;
  for (int p = 0; p < kProducers; ++p) {
    auto h = rt.spawn(produce(tx, p * kEach, kEach));
  }
  tx.reset();
  long n = kProducers * kEach;
  EXPECT_EQ(rt.block_on(consume(std::move(rx))), n * (n - 1) / 2);
}

TEST_F(ChannelTest, BroadcastSlowReceiverGetsTheLagThenTheNewestItems) {
  auto [tx, rx] = broadcast::channel<int>(2);
  auto late = tx.subscribe();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(*tx.send(i), 2u);

  auto r = rt.block_on(rx.recv());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.lagged, 3u);
  EXPECT_EQ(*rt.block_on(rx.recv()).value, 3);
  EXPECT_EQ(*rt.block_on(rx.recv()).value, 4);
  EXPECT_TRUE(rx.try_recv().empty());

  auto fresh = tx.subscribe();
  ASSERT_TRUE(tx.send(5).ok());
  EXPECT_EQ(*fresh.try_recv().value, 5);
  EXPECT_EQ(late.try_recv().lagged, 4u);  // 0..3 are gone, 4 and 5 are held

  tx.reset();
  EXPECT_EQ(*rt.block_on(rx.recv()).value, 5);
  EXPECT_TRUE(rt.block_on(rx.recv()).closed);
}

TEST_F(ChannelTest, BroadcastWakesEveryWaitingReceiverAndSendFailsWithoutReceivers) {
  auto [tx, rx] = broadcast::channel<std::shared_ptr<const int>>(4);
  auto rx2 = rx.resubscribe();
  auto a = rt.spawn(rx.recv());
  auto b = rt.spawn(rx2.recv());
  testing::settle(rt);
  auto frame = std::make_shared<const int>(9);
  ASSERT_TRUE(tx.send(frame).ok());
  EXPECT_EQ(rt.block_on(a.join())->value->get(), frame.get());
  EXPECT_EQ(rt.block_on(b.join())->value->get(), frame.get());
  { auto gone = std::move(rx); }
  { auto gone = std::move(rx2); }
  EXPECT_EQ(tx.send(frame).error(), kChannelClosed);
}

TEST_F(ChannelTest, WatchReceiverSeesOnlyTheLatestValue) {
  auto [tx, rx] = watch::channel<int>(0);
  EXPECT_FALSE(rx.has_changed());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.send(i).ok());
  EXPECT_TRUE(rt.block_on(rx.changed()).ok());
  EXPECT_EQ(rx.borrow(), 3);
  auto next = rt.spawn(rx.changed());
  testing::settle(rt);
  EXPECT_FALSE(next.is_finished());
  ASSERT_TRUE(tx.send(4).ok());
  EXPECT_TRUE(rt.block_on(next.join())->ok());

  auto copy = rx;  // a copy starts from what rx has seen
  ASSERT_TRUE(tx.send(5).ok());
  tx.reset();
  EXPECT_TRUE(rt.block_on(copy.changed()).ok());  // the last value is still delivered
  EXPECT_EQ(copy.borrow(), 5);
  EXPECT_EQ(rt.block_on(copy.changed()).error(), kChannelClosed);
}

TEST_F(ChannelTest, NotifyStoresOnePermit) {
  Notify n;
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(rt.block_on(timeout(1s, n.notified())).ok());
  auto second = rt.spawn(n.notified());
  testing::settle(rt);
  EXPECT_FALSE(second.is_finished());  // only one permit was kept
  n.notify_waiters();
  EXPECT_TRUE(rt.block_on(second.join()).ok());
  auto third = rt.spawn(n.notified());
  testing::settle(rt);
  EXPECT_FALSE(third.is_finished());  // notify_waiters stored nothing
  third.abort();
  EXPECT_EQ(rt.block_on(third.join()).error(), kTaskAborted);
}

TEST_F(ChannelTest, OneshotReportsADroppedSenderOrReceiver) {
  {
    auto [tx, rx] = oneshot::channel<int>();
    auto pending = rt.spawn(rx.recv());
    testing::settle(rt);
    { auto gone = std::move(tx); }
    EXPECT_EQ(rt.block_on(pending.join())->error(), kChannelClosed);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(1).error(), kChannelClosed);
  }
  {
    auto [tx, rx] = oneshot::channel<std::unique_ptr<int>>();
    EXPECT_EQ(rx.try_recv().error(), kChannelEmpty);
    ASSERT_TRUE(tx.send(std::make_unique<int>(3)).ok());
    EXPECT_EQ(**rt.block_on(rx.recv()), 3);
  }
}

// Copies count as more ends, moves do not, and the end that leaves last closes its side.
TEST_F(ChannelTest, HandleCopiesCountAndTheLastToLeaveClosesItsSide) {
  {
    auto [tx, rx] = mpsc::channel<int>(4);
    auto [other_tx, other_rx] = mpsc::channel<int>(4);
    auto copy = tx;
    mpsc::Sender<int> moved = std::move(tx);
    EXPECT_FALSE(tx);
    moved.reset();
    EXPECT_TRUE(copy.try_send(1).ok());  // one sender is still there
    other_tx = copy;                     // the other channel's only sender leaves
    EXPECT_EQ(other_rx.try_recv().error(), kChannelClosed);
    copy.reset();
    EXPECT_EQ(rx.try_recv().value(), 1);
    EXPECT_EQ(rx.try_recv().error(), kChannelEmpty);  // other_tx still sends here
    other_tx = mpsc::Sender<int>();
    EXPECT_EQ(rx.try_recv().error(), kChannelClosed);
  }
  {
    auto [tx, rx] = broadcast::channel<int>(4);
    auto rx2 = tx.subscribe();
    auto rx3 = rx2.resubscribe();
    EXPECT_EQ(tx.receiver_count(), 3u);
    broadcast::Receiver<int> moved(std::move(rx2));
    EXPECT_EQ(tx.receiver_count(), 3u);
    moved = std::move(rx3);  // the end moved over leaves
    EXPECT_EQ(tx.receiver_count(), 2u);
    auto tx2 = tx;
    tx.reset();
    ASSERT_TRUE(tx2.send(7).ok());
    tx2 = broadcast::Sender<int>();
    EXPECT_EQ(*moved.try_recv().value, 7);
    EXPECT_TRUE(moved.try_recv().closed);
    rx.reset();
    moved.reset();
    EXPECT_FALSE(moved);
  }
  {
    auto [tx, rx] = watch::channel<int>(0);
    auto copy = rx;
    auto assigned = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 3u);
    assigned = copy;
    EXPECT_EQ(tx.receiver_count(), 3u);
    copy = std::move(assigned);
    EXPECT_EQ(tx.receiver_count(), 2u);
    rx.reset();
    copy.reset();
    EXPECT_EQ(tx.send(1).error(), kChannelClosed);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    auto [tx2, rx2] = oneshot::channel<int>();
    rx = std::move(rx2);  // rx's first channel loses its receiver
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx2.is_closed());
    tx2 = std::move(tx);  // and rx's new channel loses its sender
    EXPECT_EQ(rx.try_recv().error(), kChannelClosed);
  }
}

// What a receiver held goes with it, even while a sender lives on.
TEST_F(ChannelTest, DroppedReceiversDestroyTheValuesTheyHeld) {
  auto value = std::make_shared<int>(1);
  auto [tx, rx] = mpsc::channel<std::shared_ptr<int>>(4);
  ASSERT_TRUE(tx.try_send(value).ok());
  auto [once_tx, once_rx] = oneshot::channel<std::shared_ptr<int>>();
  ASSERT_TRUE(once_tx.send(value).ok());
  EXPECT_EQ(value.use_count(), 3);
  { auto gone = std::move(rx); }
  EXPECT_EQ(value.use_count(), 2);
  { auto gone = std::move(once_rx); }
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_EQ(tx.try_send(value).error(), kChannelClosed);
}

// A wait given up by a timeout leaves the channel as it was: the next value or room goes to the
// next waiter, not to the one that left.
TEST_F(ChannelTest, AWaitGivenUpLeavesTheChannelWorking) {
  {
    auto [tx, rx] = mpsc::channel<int>(1);
    EXPECT_EQ(rt.block_on(timeout(5ms, rx.recv())).error(), kElapsed);
    ASSERT_TRUE(tx.try_send(1).ok());
    EXPECT_EQ(rt.block_on(timeout(5ms, tx.send(2))).error(), kElapsed);
    auto blocked = rt.spawn(send_one(tx, 3));
    testing::settle(rt);
    EXPECT_EQ(*rt.block_on(rx.recv()), 1);
    EXPECT_TRUE(rt.block_on(blocked.join())->ok());
    EXPECT_EQ(*rt.block_on(rx.recv()), 3);
  }
  {
    auto [tx, rx] = oneshot::channel<int>();
    EXPECT_EQ(rt.block_on(timeout(5ms, rx.recv())).error(), kElapsed);
    ASSERT_TRUE(tx.send(4).ok());
    EXPECT_EQ(*rt.block_on(rx.recv()), 4);
  }
  {
    auto [tx, rx] = broadcast::channel<int>(2);
    EXPECT_EQ(rt.block_on(timeout(5ms, rx.recv())).error(), kElapsed);
    ASSERT_TRUE(tx.send(5).ok());
    EXPECT_EQ(*rt.block_on(rx.recv()).value, 5);
  }
  {
    auto [tx, rx] = watch::channel<int>(0);
    EXPECT_EQ(rt.block_on(timeout(5ms, rx.changed())).error(), kElapsed);
    auto next = rt.spawn(rx.changed());
    testing::settle(rt);
    ASSERT_TRUE(tx.send(6).ok());
    EXPECT_TRUE(rt.block_on(next.join())->ok());
    EXPECT_EQ(rx.borrow(), 6);
  }
}

Task<void> hold_and_append(std::shared_ptr<AsyncMutex<std::vector<int>>> m, Notify* go, int v) {
  auto guard = co_await m->lock();
  co_await go->notified();  // awaits while holding the lock
  guard->push_back(v);
}

Task<void> append(std::shared_ptr<AsyncMutex<std::vector<int>>> m, int v) {
  auto guard = co_await m->lock();
  guard->push_back(v);
}

TEST_F(ChannelTest, AsyncMutexKeepsALaterTaskOutUntilTheHolderReleases) {
  auto m = std::make_shared<AsyncMutex<std::vector<int>>>();
  Notify go;
  auto holder = rt.spawn(hold_and_append(m, &go, 1));
  testing::settle(rt);
  auto waiter = rt.spawn(append(m, 2));
  testing::settle(rt);
  EXPECT_FALSE(waiter.is_finished());
  go.notify_one();
  EXPECT_TRUE(rt.block_on(holder.join()).ok());
  EXPECT_TRUE(rt.block_on(waiter.join()).ok());
  auto guard = rt.block_on(m->lock());
  EXPECT_EQ(*guard, (std::vector<int>{1, 2}));
  guard.release();
  // A waiter aborted while parked does not keep the next one out.
  auto held = rt.block_on(m->lock());
  auto aborted = rt.spawn(append(m, 3));
  testing::settle(rt);
  aborted.abort();
  EXPECT_EQ(rt.block_on(aborted.join()).error(), kTaskAborted);
  auto third = rt.spawn(append(m, 4));
  held.release();
  EXPECT_TRUE(rt.block_on(timeout(1s, third.join())).ok());
  EXPECT_EQ(*rt.block_on(m->lock()), (std::vector<int>{1, 2, 4}));
}

TEST_F(ChannelTest, CancellingATokenCancelsItsChildrenNotItsParent) {
  CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  auto waiting = rt.spawn(grandchild.cancelled());
  testing::settle(rt);
  EXPECT_FALSE(waiting.is_finished());
  child.cancel();
  EXPECT_TRUE(rt.block_on(waiting.join()).ok());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  root.cancel();
  EXPECT_TRUE(root.child_token().is_cancelled());
}

}  // namespace
}  // namespace runtime
