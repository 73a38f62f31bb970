// The stream clock, and the two sender tasks on real outputs toward a loopback sink: the video
// sender's key-frame gate, gap check and recovery delivery, and the audio sender's slot, with the
// closed flag and foreign session ids. The paused clock keeps the timing lines exact.

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <sys/socket.h>

#include <limits>

#include "base/byte_order.h"
#include "base/clock.h"
#include "capture_frames/encoded_frame.h"
#include "gamestream_host/senders.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "test_support/eventually.h"

namespace gamestream_host {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(StreamClock, StepsFollowTheCaptureClockWithinFiveSeconds) {
  struct Case {
    const char* name;
    std::uint64_t step;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> capture_to_stream;
  } cases[] = {
      {"30 fps", 33333, {{1000, 0}, {34333, 33333}}},
      {"backwards by 1 us", 33333, {{50000, 0}, {49999, 33333}}},
      {"backwards at 0 fps", 1000000, {{50000, 0}, {49999, 1000000}}},
      {"a jump of exactly 5 s", 33333, {{0, 0}, {5000000, 5000000}}},
      {"a jump of 5 s + 1 us", 33333, {{0, 0}, {5000001, 33333}}},
      {"audio after a 6 s pause", 20000, {{0, 0}, {20000, 20000}, {6020000, 40000}}},
  };
  for (const auto& c : cases) {
    StreamClock clock;
    for (auto [capture, stream] : c.capture_to_stream) EXPECT_EQ(clock.advance(capture, c.step), stream) << c.name;
  }
  StreamClock sat;
  sat.stream_time_us = kMax - 10;
  sat.last_capture_us = 0;
  EXPECT_EQ(sat.advance(1000, 1), kMax);
  sat.next_frame_index = kMax;
  EXPECT_EQ(sat.take_frame_index(), kMax);
  EXPECT_EQ(sat.take_frame_index(), kMax);
  StreamClock fresh;
  EXPECT_EQ(fresh.take_frame_index(), 0u);
  EXPECT_EQ(fresh.take_frame_index(), 1u);
}

struct Header {
  std::uint8_t frame_type;
  std::uint32_t frame_index, timestamp;
};

struct SenderRig : ::testing::Test {
  base::PausedClock clock;
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  boost::asio::ip::udp::socket sink{rt.context(), {make_address("127.0.0.1"), 0}};
  std::shared_ptr<SessionOutputs> outputs = std::make_shared<SessionOutputs>();
  std::shared_ptr<std::atomic<bool>> host_flag = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<KeyframeRecovery> recovery = std::make_shared<KeyframeRecovery>(host_flag);
  std::shared_ptr<VideoFrameQueue> queue = std::make_shared<VideoFrameQueue>(VideoFrameQueue::bound_for_fps(30));
  std::uint64_t seq = 0;

  SenderRig() {
    stream_output::GameStreamOutputConfig c;
    c.client_endpoint = sink.local_endpoint();
    c.video_key.bytes[0] = 1;
    c.audio_key.bytes[0] = 2;
    for (auto* half : {&outputs->video, &outputs->audio}) {
      auto g = *half->try_lock();
      stream_output::log_fec_active(g->output, c);
      auto s = std::make_shared<stream_output::UdpSocket>(rt.context(),
                                                          boost::asio::ip::udp::endpoint(make_address("127.0.0.1"), 0));
      auto cell = std::make_shared<PeerCell>();
      cell->set(sink.local_endpoint());
      EXPECT_TRUE(stream_output::split_output(g->output, s, s, cell, cell));
    }
  }

  static VideoFrame frame(bool key, std::uint64_t ts, std::size_t bytes = 3000) {
    auto f = std::make_shared<capture_receiver::EncodedFrame>();
    f->is_keyframe = key;
    f->timestamp_us = ts;
    f->data.assign(bytes, 0x5C);
    return f;
  }
  void push(bool key, std::uint64_t ts, std::uint32_t session = 9) {
    queue->push(frame(key, ts), ++seq, session, *recovery);
  }
  // The frames the sink received so far, one header per frame (first packets only).
  std::vector<Header> frames() {
    std::vector<Header> out;
    for (;;) {
      std::uint8_t b[2048];
      ssize_t n = ::recv(sink.native_handle(), b, sizeof b, MSG_DONTWAIT);
      if (n < 0) return out;
      if (n >= 16 && (b[0] & 0x01))
        out.push_back({b[1], base::load_le<std::uint32_t>(b + 4), base::load_le<std::uint32_t>(b + 8)});
    }
  }
  std::uint8_t mode() {
    return queue->with_state([](auto& s) { return s.mode; });
  }
  bool armed() {
    return recovery->with_state([](auto& s) { return s.armed; });
  }
};

TEST_F(SenderRig, VideoGateGapAndRecovery) {
  logging::ScopedCapture logs("info");
  EXPECT_EQ(queue->begin_recovery(), 1u);
  auto task = rt.spawn(send_video({9, 30}, queue, outputs, recovery));

  // Until the first key frame nothing passes; the key frame answers recovery 1.
  push(false, 1000);
  push(true, 2000);
  runtime::testing::settle(rt);
  ASSERT_TRUE(test_support::eventually([&] { return mode() == VideoFrameQueue::Normal; }));
  EXPECT_FALSE(armed());
  push(false, 2000 + 33333);
  push(false, 2000 + 66666, 10);  // another session's entry: dropped
  runtime::testing::settle(rt);
  std::vector<Header> got;
  ASSERT_TRUE(test_support::eventually([&] {
    auto f = frames();
    got.insert(got.end(), f.begin(), f.end());
    return got.size() >= 2;
  }));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].frame_type, 1);
  EXPECT_EQ(got[0].frame_index, 0u);
  EXPECT_EQ(got[0].timestamp, 0u);  // the first frame is stamped 0
  EXPECT_EQ(got[1].frame_type, 2);
  EXPECT_EQ(got[1].frame_index, 1u);
  EXPECT_EQ(got[1].timestamp, 33333u * 90 / 1000);
  auto lines = logs.short_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "INFO velmora_host::gamestream_host: GameStream session 9 sent 3000-byte keyframe in 0.00 ms"),
            1);

  // A gap (sequence 7 after 5) with a non-key frame begins recovery 2 and drops the frame.
  host_flag->store(false);
  clock.advance(1s);
  ++seq;  // the media task skipped one
  push(false, 200000);
  runtime::testing::settle(rt);
  ASSERT_TRUE(test_support::eventually([&] { return mode() == VideoFrameQueue::AwaitingKeyframe; }));
  EXPECT_EQ(queue->with_state([](auto& s) { return s.recovery_id; }), 2u);
  EXPECT_TRUE(host_flag->load());
  EXPECT_TRUE(armed());
  EXPECT_TRUE(frames().empty());

  // Closed outputs send nothing, and a closed queue ends the task.
  outputs->closed.store(true);
  push(true, 300000);
  queue->close();
  EXPECT_TRUE(rt.block_on(task.join()));
  EXPECT_TRUE(frames().empty());
}

// A key frame carrying recovery id 3: with the queue in mode 2 at id 3 the gate opens; with a
// newer recovery 4 under way a key frame is asked for 4 at once, unless that was the last request.
TEST_F(SenderRig, RecoveryKeyFrameDelivery) {
  struct Case {
    std::uint8_t mode;
    std::uint64_t queue_id;
    std::uint64_t last_requested;  // with pending 1
    bool armed_after, raised;
  } cases[] = {
      {VideoFrameQueue::KeyframeQueued, 3, 3, false, false},
      {VideoFrameQueue::AwaitingKeyframe, 4, 3, true, true},
      {VideoFrameQueue::AwaitingKeyframe, 4, 4, true, false},
  };
  for (const auto& c : cases) {
    queue = std::make_shared<VideoFrameQueue>(5);
    recovery = std::make_shared<KeyframeRecovery>(host_flag);
    recovery->with_state([&](auto& s) {
      s.highest_id = c.queue_id;
      s.requested_id = c.last_requested;
      s.pending = 1;
      s.armed = true;
    });
    queue->with_state([&](auto& s) {
      s.frames.push_back(QueuedFrame{3, frame(true, 0), ++seq, 9});
      s.mode = c.mode;
      s.recovery_id = c.queue_id;
    });
    host_flag->store(false);
    auto task = rt.spawn(send_video({9, 30}, queue, outputs, recovery));
    runtime::testing::settle(rt);  // sent, and waiting for the next entry
    EXPECT_TRUE(queue->with_state([](auto& s) { return s.frames.empty(); }));
    EXPECT_EQ(armed(), c.armed_after) << int(c.mode);
    EXPECT_EQ(host_flag->load(), c.raised) << int(c.mode);
    EXPECT_EQ(mode(), c.mode == VideoFrameQueue::KeyframeQueued ? std::uint8_t{VideoFrameQueue::Normal} : c.mode);
    queue->close();
    EXPECT_TRUE(rt.block_on(task.join()));
  }
  EXPECT_FALSE(frames().empty());
}

TEST_F(SenderRig, AudioSlotTakesTheNewestPacketOfItsSession) {
  auto [tx, rx] = audio_packet_slot();
  auto task = rt.spawn(send_audio({9, 30}, std::move(rx), outputs));
  auto packet = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>(100, 7));
  auto count = [&] {
    std::size_t n = 0;
    std::uint8_t b[2048];
    std::uint32_t ts = 0;
    while (::recv(sink.native_handle(), b, sizeof b, MSG_DONTWAIT) >= 0) {
      ++n;
      ts = base::load_le<std::uint32_t>(b + 2);
    }
    return std::pair(n, ts);
  };
  ASSERT_TRUE(tx.send(SlotPacket{packet, 5000000, 9}));
  std::pair<std::size_t, std::uint32_t> got;
  ASSERT_TRUE(test_support::eventually([&] {
    got = count();
    return got.first > 0;
  }));
  EXPECT_EQ(got, (std::pair<std::size_t, std::uint32_t>(1, 0)));  // first packet stamped 0
  ASSERT_TRUE(tx.send(SlotPacket{packet, 5020000, 10}));          // foreign: dropped
  runtime::testing::settle(rt);
  ASSERT_TRUE(tx.send(SlotPacket{packet, 5020000, 9}));
  ASSERT_TRUE(test_support::eventually([&] {
    got = count();
    return got.first > 0;
  }));
  EXPECT_EQ(got, (std::pair<std::size_t, std::uint32_t>(1, 20000 * 48 / 1000)));
  outputs->closed.store(true);
  ASSERT_TRUE(tx.send(SlotPacket{packet, 5040000, 9}));
  tx.reset();  // the media task's end
  EXPECT_TRUE(rt.block_on(task.join()));
  EXPECT_EQ(count().first, 0u);
}

}  // namespace
}  // namespace gamestream_host
