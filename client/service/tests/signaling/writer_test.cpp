// The writer and the keepalive over a write half that the test controls, in virtual time.

#include <gtest/gtest.h>

#include "base/clock.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "signaling/client.h"
#include "test_util.h"

using namespace std::chrono_literals;

namespace signaling {
namespace {

// Records every frame; can hold each send until released, or fail every send.
struct FakeWire {
  std::mutex mu;
  std::vector<std::string> sent;
  int releases = 1 << 30;  // sends allowed to complete
  bool fail = false;
  runtime::Notify changed;

  std::vector<std::string> frames() {
    std::lock_guard l(mu);
    return sent;
  }
  void allow(int n) {
    {
      std::lock_guard l(mu);
      releases = n;
    }
    // One writer waits here; a stored permit covers an allow() that lands between its check
    // and its wait.
    changed.notify_one();
  }
};

class FakeWriteHalf final : public WsWriteHalf {
 public:
  explicit FakeWriteHalf(std::shared_ptr<FakeWire> w) : w_(std::move(w)) {}
  runtime::Task<base::Status> send_text(std::string text) override {
    for (;;) {
      {
        std::lock_guard l(w_->mu);
        if (w_->fail) co_return base::Err("broken pipe");
        if (w_->releases > 0) {
          --w_->releases;
          w_->sent.push_back(std::move(text));
          co_return base::ok();
        }
      }
      co_await w_->changed.notified();
    }
  }

 private:
  std::shared_ptr<FakeWire> w_;
};

class WriterTest : public ::testing::Test {
 protected:
  void start() {
    auto [tx, rx] = runtime::mpsc::channel<SignalingMessage>(kWriterQueueCapacity);
    this->tx = tx;
    writer = rt.spawn(run_writer(std::make_unique<FakeWriteHalf>(wire), std::move(rx), closed));
    keepalive = rt.spawn(run_keepalive(std::move(tx)));
    runtime::testing::settle(rt);
  }
  std::size_t pings() {
    auto f = wire->frames();
    return static_cast<std::size_t>(std::count(f.begin(), f.end(), std::string(R"({"type":"Ping"})")));
  }

  base::PausedClock clock;
  logging::ScopedCapture capture{"trace"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  std::shared_ptr<FakeWire> wire = std::make_shared<FakeWire>();
  ClosedFlag closed = std::make_shared<std::atomic<bool>>(false);
  runtime::mpsc::Sender<SignalingMessage> tx;
  runtime::JoinHandle<void> writer, keepalive;
};

TEST_F(WriterTest, FirstPingAtOnceThenEveryIntervalInQueueOrder) {
  start();
  EXPECT_EQ(wire->frames(), std::vector<std::string>{R"({"type":"Ping"})"});
  rt.block_on(tx.send(msg::PeerDisconnected{"v"}));
  runtime::testing::advance(rt, 24s);
  EXPECT_EQ(pings(), 1u);
  runtime::testing::advance(rt, 1s);
  EXPECT_EQ(wire->frames(),
            (std::vector<std::string>{R"({"type":"Ping"})", R"({"type":"PeerDisconnected","payload":{"peer_id":"v"}})",
                                      R"({"type":"Ping"})"}));
}

TEST_F(WriterTest, QueueHoldsAHundredAndMissedTicksBurstOnceThereIsRoom) {
  wire->allow(0);  // the first Ping is taken and then held in the send
  start();
  auto fill = [](runtime::mpsc::Sender<SignalingMessage> tx, int n) -> runtime::Task<int> {
    for (int i = 0; i < n; ++i) {
      SignalingMessage m = msg::PeerDisconnected{std::to_string(i)};
      co_await tx.send(std::move(m));
    }
    co_return n;
  };
  auto hundred = rt.spawn(fill(tx, 100));
  runtime::testing::settle(rt);
  ASSERT_TRUE(hundred.is_finished());
  auto extra = rt.spawn(fill(tx, 1));
  runtime::testing::settle(rt);
  EXPECT_FALSE(extra.is_finished()) << "the 101st send waits";

  // Three ticks fall due while the queue is full.
  runtime::testing::advance(rt, 75s);
  wire->allow(1);
  ASSERT_TRUE(testing::eventually([&] { return extra.is_finished(); }));

  wire->allow(1 << 30);
  ASSERT_TRUE(testing::eventually([&] { return wire->frames().size() == 1 + 100 + 1 + 3; }));
  auto f = wire->frames();
  // The held Ping, the hundred, then the 101st and the three missed pings back to back.
  EXPECT_EQ(f[0], R"({"type":"Ping"})");
  EXPECT_EQ(f[100], R"({"type":"PeerDisconnected","payload":{"peer_id":"99"}})");
  EXPECT_EQ(pings(), 4u);
  runtime::testing::advance(rt, 24s);
  EXPECT_EQ(pings(), 4u) << "caught up: the next tick is on the old schedule";
}

TEST_F(WriterTest, FailedSendFlagsTheTransportOnceAndTheKeepaliveEndsAtItsNextTick) {
  {
    std::lock_guard l(wire->mu);
    wire->fail = true;
  }
  start();
  ASSERT_TRUE(testing::eventually([&] { return writer.is_finished(); }));
  EXPECT_TRUE(closed->load());
  auto st = rt.block_on(tx.send(msg::Ping{}));
  EXPECT_EQ(st.error(), runtime::kChannelClosed);
  EXPECT_FALSE(keepalive.is_finished());
  runtime::testing::advance(rt, 25s);
  ASSERT_TRUE(testing::eventually([&] { return keepalive.is_finished(); }));
  auto lines = capture.short_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "WARN velmora_host::signaling: Signaling WebSocket writer stopped"),
            1);
  EXPECT_EQ(lines.size(), 1u);
}

TEST(SignalingText, MaskedExcerptKeepsKeysAndHidesValues) {
  EXPECT_EQ(masked_excerpt(R"({"type":"Ping","payload":{"upload_token":"abc"}} x)"),
            R"(50 bytes {"type":"****","payload":{"upload_token":"***"}} x)");
  EXPECT_EQ(masked_excerpt(R"({"v":["1.2.3.4:1","5.6"],"k":"\"q"})"),
            R"(35 bytes {"v":["*********","***"],"k":"***"})");
  std::string big(200, 'a');
  auto e = masked_excerpt("\"" + big);
  EXPECT_EQ(e, "201 bytes \"" + std::string(63, '*') + "...");
}

}  // namespace
}  // namespace signaling
