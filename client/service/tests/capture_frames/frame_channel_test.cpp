// The frame channel between a producer thread and a consumer task.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capture_frames/frame_channel.h"
#include "test_support/eventually.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"

namespace {

using capture_receiver::EncodedFrame;
using capture_receiver::SendStatus;

EncodedFrame frame(std::uint8_t n) {
  EncodedFrame f;
  f.data = {0, 0, 0, 1, n};
  f.timestamp_us = n;
  return f;
}

class FrameChannelTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
};

// A full channel holds the waiting producer without losing its frame.
TEST_F(FrameChannelTest, WaitingSendLosesNothingAndResumesOnReceive) {
  auto [tx, rx] = capture_receiver::frame_channel(capture_receiver::kHelperChannelCapacity);
  std::atomic<int> sent = 0;
  std::thread producer([&, tx = std::move(tx)]() mutable {
    for (std::uint8_t i = 0; i < 9; ++i) {
      ASSERT_EQ(tx.send(frame(i)), SendStatus::Sent);
      ++sent;
    }
  });
  // The ninth send parks on the full channel.
  EXPECT_TRUE(test_support::eventually([&] { return rx.parked_senders() == 1; }));
  EXPECT_EQ(sent, 8);
  EXPECT_EQ(rx.len(), 8u);
  for (std::uint8_t i = 0; i < 9; ++i) {
    auto f = rt.block_on(rx.recv());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->timestamp_us, i);
  }
  producer.join();
  // The producer ended: the end of the stream.
  EXPECT_FALSE(rt.block_on(rx.recv()));
}

TEST_F(FrameChannelTest, DroppingTheReceiverFailsAWaitingSendAndLeavesTheFrame) {
  auto [tx, rx] = capture_receiver::frame_channel(1);
  ASSERT_EQ(tx.send(frame(1)), SendStatus::Sent);
  std::atomic<bool> started = false;
  SendStatus status = SendStatus::Sent;
  EncodedFrame mine = frame(2);
  std::thread producer([&] {
    started = true;
    status = tx.send(std::move(mine));
  });
  EXPECT_TRUE(test_support::eventually([&] { return rx.parked_senders() == 1; }));
  rx.reset();
  producer.join();
  EXPECT_EQ(status, SendStatus::Closed);
  EXPECT_EQ(mine.data.size(), 5u);  // given back
  EXPECT_EQ(tx.try_send(frame(3)), SendStatus::Closed);
}

TEST_F(FrameChannelTest, OfferWithoutWaitingReportsFullAndKeepsTheFrame) {
  auto [tx, rx] = capture_receiver::frame_channel(capture_receiver::kPinnedDirectChannelCapacity);
  EXPECT_EQ(tx.try_send(frame(1)), SendStatus::Sent);
  EXPECT_EQ(tx.try_send(frame(2)), SendStatus::Sent);
  EncodedFrame third = frame(3);
  EXPECT_EQ(tx.try_send(std::move(third)), SendStatus::Full);
  EXPECT_EQ(third.timestamp_us, 3u);
  EXPECT_EQ(rt.block_on(rx.recv())->timestamp_us, 1u);
  EXPECT_EQ(tx.try_send(std::move(third)), SendStatus::Sent);
}

// A consumer already waiting is woken by the next frame and by the producer's end.
TEST_F(FrameChannelTest, WaitingConsumerGetsFramesThenTheEnd) {
  auto [tx, rx] = capture_receiver::frame_channel(capture_receiver::kDirectChannelCapacity);
  auto rxp = std::make_shared<capture_receiver::FrameReceiver>(std::move(rx));
  auto next = [rxp]() -> runtime::Task<std::optional<EncodedFrame>> { co_return co_await rxp->recv(); };
  auto waiting = rt.spawn(next());
  runtime::testing::settle(rt);
  EXPECT_FALSE(waiting.is_finished());
  ASSERT_EQ(tx.try_send(frame(7)), SendStatus::Sent);
  auto got = rt.block_on(waiting.join());
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->timestamp_us, 7u);

  ASSERT_EQ(tx.try_send(frame(8)), SendStatus::Sent);
  tx.reset();
  EXPECT_EQ(rt.block_on(rxp->recv())->timestamp_us, 8u);  // queued before the end
  EXPECT_FALSE(rt.block_on(rxp->recv()));
}

}  // namespace
