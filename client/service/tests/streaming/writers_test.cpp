// The track writers against a recording sink, in virtual time, and the framing description.

#include <gtest/gtest.h>

#include <mutex>

#include "base/clock.h"
#include "core.h"  // the sender's insides: RTCP is handed to it as the connection does
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "rtc/asio.h"
#include "viewer_media/track_writers.h"
#include "test_support/rtcp.h"

namespace streaming {
namespace {

using namespace std::chrono_literals;
using gpu_pipeline::VideoCodec;

class RecordingSink final : public SampleSink {
 public:
  runtime::Task<base::Status> write(const rtc::Sample& s) override {
    std::lock_guard l(mu);
    samples.emplace_back(s.data.begin(), s.data.end());
    durations.push_back(s.duration);
    data_ptrs.push_back(s.data.data());
    if (fail) co_return base::Err("track closed");
    co_return base::ok();
  }
  std::size_t count() {
    std::lock_guard l(mu);
    return samples.size();
  }
  std::mutex mu;
  std::vector<std::vector<std::uint8_t>> samples;
  std::vector<std::chrono::nanoseconds> durations;
  std::vector<const std::uint8_t*> data_ptrs;
  bool fail = false;
};

VideoFrame frame(std::uint8_t tag, bool key) {
  auto f = std::make_shared<capture_receiver::EncodedFrame>();
  f->data = {0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41), tag};
  f->is_keyframe = key;
  return f;
}

class VideoWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = rt.spawn(
        run_video_track_writer(tx.subscribe(), sink, {connected, media_failed}, keyframe_request, VideoCodec::H264));
    runtime::testing::settle(rt);
  }
  void TearDown() override { handle.abort(); }
  // Publishes and lets the writer take it.
  void publish(VideoFrame f) {
    (void)tx.send(std::move(f));
    runtime::testing::settle(rt);
  }
  // Reads and clears the request, as the capture side does.
  bool take_request() { return keyframe_request->exchange(false); }

  base::PausedClock clock;
  logging::ScopedCapture capture{"debug"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  VideoFrames tx = runtime::broadcast::channel<VideoFrame>(kVideoFramesCapacity).first;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  Flag connected = make_flag(true);
  Flag media_failed = make_flag();
  Flag keyframe_request = make_flag();
  runtime::JoinHandle<void> handle;
};

TEST_F(VideoWriterTest, EpochStartsAtKeyFrameAndRequestsAreRateLimited) {
  // Empty data changes nothing at all.
  publish(std::make_shared<capture_receiver::EncodedFrame>());
  EXPECT_FALSE(take_request());

  publish(frame(1, false));  // first frame while connected: delta, request at once
  EXPECT_TRUE(take_request());
  clock.advance(249ms);
  publish(frame(2, false));
  EXPECT_FALSE(take_request()) << "within 250 ms the earlier request stands";
  clock.advance(1ms);
  publish(frame(3, false));
  EXPECT_TRUE(take_request()) << "250 ms after the last request";
  EXPECT_EQ(sink->count(), 0u);

  publish(frame(4, true));
  publish(frame(5, false));
  EXPECT_FALSE(take_request());
  ASSERT_EQ(sink->count(), 2u);
  EXPECT_EQ(sink->samples[0].back(), 4);
  EXPECT_EQ(sink->samples[1].back(), 5);
  EXPECT_EQ(sink->durations[0], std::chrono::nanoseconds(16'666'000));
  auto lines = capture.short_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "INFO velmora_host::streaming: Video decoder epoch starts on H.264 keyframe (6 bytes, "
                       "framing=annex-b, nal_types=[5])"),
            1);
}

TEST_F(VideoWriterTest, KeyFrameFirstIsWrittenWithoutRequestAndViewersShareTheFramesBytes) {
  auto key = frame(7, true);
  publish(key);
  EXPECT_FALSE(take_request());
  ASSERT_EQ(sink->count(), 1u);
  EXPECT_EQ(sink->data_ptrs[0], key->data.data()) << "no copy per viewer: the track packetizes the shared frame";
}

TEST_F(VideoWriterTest, DisconnectResetsTheEpochAndForgetsTheRequestTime) {
  publish(frame(1, true));
  publish(frame(2, false));
  ASSERT_EQ(sink->count(), 2u);

  connected->store(false);
  publish(frame(3, true));  // dropped, key frame or not; no request while not connected
  EXPECT_FALSE(take_request());
  connected->store(true);
  publish(frame(4, false));  // a new epoch: needs a key frame, asks at once
  EXPECT_TRUE(take_request());
  EXPECT_EQ(sink->count(), 2u);
  publish(frame(5, true));
  EXPECT_EQ(sink->count(), 3u);
}

TEST_F(VideoWriterTest, LagWaitsForKeyFrameAndLogsTheMissedCount) {
  publish(frame(1, true));
  ASSERT_EQ(sink->count(), 1u);
  clock.advance(1s);
  // Three frames at once into a ring of two: the writer misses one.
  handle.abort();
  runtime::testing::settle(rt);
  auto rx = tx.subscribe();
  for (std::uint8_t i = 10; i < 13; ++i) (void)tx.send(frame(i, false));
  handle = rt.spawn(
      run_video_track_writer(std::move(rx), sink, {connected, media_failed}, keyframe_request, VideoCodec::H264));
  runtime::testing::settle(rt);
  EXPECT_TRUE(take_request());
  auto lines = capture.short_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DEBUG velmora_host::streaming: Video subscriber dropped 1 stale frame(s); waiting for keyframe"),
            lines.end());
  EXPECT_EQ(sink->count(), 1u) << "frames after the lag wait for a key frame";
  publish(frame(13, true));
  EXPECT_EQ(sink->count(), 2u);
}

TEST_F(VideoWriterTest, FailedWriteDisconnectsAndMarksTheSessionForPruning) {
  sink->fail = true;
  publish(frame(1, true));
  EXPECT_FALSE(connected->load());
  EXPECT_TRUE(media_failed->load());
  EXPECT_TRUE(handle.is_finished());
  auto lines = capture.short_lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "WARN velmora_host::streaming: Video track write failed; disconnecting stale viewer: track closed"),
      lines.end());
}

// The video sender's RTCP reader, handed compound packets as the connection hands them.
TEST(RtcpReader, PliAndFirAskForAKeyFrameUnderTheWritersRule) {
  using namespace test_support::rtcp;
  constexpr std::uint32_t kVideo = 0x0BAD0001, kAudio = 0x0BAD0002;
  base::PausedClock clock;
  logging::ScopedCapture capture{"debug"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  auto core = std::make_shared<rtc::detail::SenderCore>();
  core->ssrc = kVideo;
  core->queue = std::make_shared<rtc::detail::SerialQueue>(rtc::asio_executor(rt.executor()));
  Flag keyframe_request = make_flag();
  auto keyframes = std::make_shared<KeyframeRequests>(keyframe_request);
  auto reader = rt.spawn(run_rtcp_reader(std::make_shared<rtc::RtpSender>(core), keyframes));
  // The writer of the same viewer, waiting for a key frame.
  VideoFrames tx = runtime::broadcast::channel<VideoFrame>(kVideoFramesCapacity).first;
  auto sink = std::make_shared<RecordingSink>();
  Flag connected = make_flag(true);
  auto writer =
      rt.spawn(run_video_track_writer(tx.subscribe(), sink, {connected, make_flag()}, keyframes, VideoCodec::H264));
  runtime::testing::settle(rt);

  struct Step {
    const char* what;
    std::chrono::milliseconds after;  // since the step before
    Bytes rtcp;                       // or a delta frame when empty
    bool request;
  } steps[] = {
      {"a PLI", 0ms, receiver_report() + pli(kVideo), true},
      {"a FIR 100 ms on: the request stands", 100ms, fir(kVideo), false},
      {"the writer's delta frame 100 ms on: the same rule", 100ms, {}, false},
      {"a PLI 250 ms after the request", 50ms, pli(kVideo), true},
      {"a PLI for the audio sender", 300ms, pli(kAudio), false},
      {"a NACK", 0ms, nack(kVideo, {{1, 0}}), false},
      {"a FIR 300 ms after the last: a second report so soon doubles the wait", 0ms, fir(kVideo), false},
      {"the writer's own rule is not slowed", 0ms, {}, true},
      {"a FIR 600 ms after the last report: past its wait of 500 ms", 300ms, fir(kVideo), true},
      {"a PLI 600 ms on: inside the next wait of 1 s", 600ms, pli(kVideo), false},
      {"a PLI at the end of that wait", 400ms, pli(kVideo), true},
      {"a PLI a second after the next wait (2 s) ran out", 3000ms, pli(kVideo), true},
      {"a PLI 250 ms later: inside the next wait of 4 s", 250ms, pli(kVideo), false},
      {"a PLI 8 s after the last one granted: news, at once", 7750ms, pli(kVideo), true},
      {"a PLI 250 ms later: the shortest wait again", 250ms, pli(kVideo), true},
      {"a PLI inside a compound that does not parse", 600ms, pli(kVideo) + Bytes{0x80, 201}, false},
      {"the writer's delta frame", 0ms, {}, true},
  };
  for (const auto& s : steps) {
    clock.advance(s.after);
    if (s.rtcp.empty())
      (void)tx.send(frame(1, false));
    else
      core->deliver_rtcp(s.rtcp);
    runtime::testing::settle(rt);
    EXPECT_EQ(keyframe_request->exchange(false), s.request) << s.what;
  }
  auto lines = capture.short_lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), "DEBUG velmora_host::streaming: Viewer sent a PLI: key frame requested"),
      6);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "DEBUG velmora_host::streaming: Viewer sent a FIR: a key frame request stands"),
            2);
  core->fail_pending();
  runtime::testing::settle(rt);
  EXPECT_TRUE(reader.is_finished()) << "a failed read ends the reader";
  writer.abort();
}

// Every viewer gets the key frames one viewer's lost pictures force. A viewer that cannot take
// them and keeps reporting, ten times a second or every second and a half, brings them about ever
// more rarely, at most one every 4 s; one whose pictures are lost 10 s apart gets one at once each
// time.
TEST(KeyframeRequestsTest, RepeatedPictureLossForcesKeyFramesEverMoreRarely) {
  const struct {
    long every_ms;
    std::vector<long> granted;  // ms
  } cases[] = {
      {100, {0, 300, 800, 1800, 3800, 7800, 11800, 15800, 19800, 23800, 27800}},
      {1500, {0, 1500, 3000, 4500, 7500, 12000, 16500, 21000, 25500, 30000}},
      {10000, {0, 10000, 20000, 30000}},
  };
  for (const auto& c : cases) {
    base::PausedClock clock;
    Flag flag = make_flag();
    KeyframeRequests viewer(flag);
    std::vector<long> granted;
    for (long ms = 0; ms <= 30'000; ms += c.every_ms) {
      if (viewer.picture_lost()) granted.push_back(ms);
      EXPECT_EQ(flag->exchange(false), !granted.empty() && granted.back() == ms);
      clock.advance(std::chrono::milliseconds(c.every_ms));
    }
    EXPECT_EQ(granted, c.granted) << "a report every " << c.every_ms << " ms";
  }
}

TEST(AudioWriter, DropsWhileDisconnectedDiscardsBacklogOnLagAndStopsOnFailure) {
  base::PausedClock clock;
  logging::ScopedCapture capture{"debug"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  AudioPackets tx = runtime::broadcast::channel<AudioPacket>(4).first;
  auto sink = std::make_shared<RecordingSink>();
  Flag connected = make_flag(false);
  Flag failed = make_flag();
  auto rx = tx.subscribe();
  auto packet = [](std::uint8_t b) { return std::make_shared<const std::vector<std::uint8_t>>(1, b); };
  // Six packets into a ring of four while the writer is not yet running: a lag of two, then
  // the four held are discarded as stale.
  for (std::uint8_t i = 0; i < 6; ++i) (void)tx.send(packet(i));
  connected->store(true);
  auto h = rt.spawn(run_audio_track_writer(std::move(rx), sink, {connected, failed}));
  runtime::testing::settle(rt);
  EXPECT_EQ(sink->count(), 0u);
  auto lines = capture.short_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "DEBUG velmora_host::streaming: Audio subscriber dropped 2 stale packet(s)"),
            lines.end());

  auto live = packet(42);
  (void)tx.send(live);
  runtime::testing::settle(rt);
  ASSERT_EQ(sink->count(), 1u);
  EXPECT_EQ(sink->data_ptrs[0], live->data()) << "audio is passed on without a copy";
  EXPECT_EQ(sink->durations[0], std::chrono::nanoseconds(20ms));

  connected->store(false);
  (void)tx.send(packet(43));
  runtime::testing::settle(rt);
  EXPECT_EQ(sink->count(), 1u);

  connected->store(true);
  sink->fail = true;
  (void)tx.send(packet(44));
  runtime::testing::settle(rt);
  EXPECT_FALSE(connected->load());
  EXPECT_TRUE(failed->load());
  EXPECT_TRUE(h.is_finished());
}

TEST(DescribeFraming, Table) {
  using V = std::vector<std::uint8_t>;
  V h264 = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88};
  V many;
  for (int i = 0; i < 14; ++i) many.insert(many.end(), {0, 0, 1, 0x41});
  V trailing = {0x11, 0x22, 0, 0, 0, 1};  // a start code with no byte after it
  struct Case {
    V data;
    VideoCodec codec;
    std::string want;
  } cases[] = {
      {h264, VideoCodec::H264, "framing=annex-b, nal_types=[7, 8, 5]"},
      {h264, VideoCodec::H265, "framing=annex-b, nal_types=[51, 52, 50]"},
      {{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11},
       VideoCodec::AV1,
       "framing=unknown, prefix=123456789abcdef0"},
      {{0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11},
       VideoCodec::H264,
       "framing=unknown, prefix=123456789abcdef0"},
      {h264, VideoCodec::AV1, "framing=unknown, prefix=0000000167420000"},
      {{1, 2, 3}, VideoCodec::H264, "framing=unknown, prefix=010203"},
      {{}, VideoCodec::H264, "framing=unknown, prefix="},
      {many, VideoCodec::H264, "framing=annex-b, nal_types=[1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1]"},
      {trailing, VideoCodec::H264, "framing=unknown, prefix=112200000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_framing(c.data, c.codec), c.want);
}

}  // namespace
}  // namespace streaming
