// A session's media on the paused clock against a registered generation on the host's shared
// channels (as the worker's capture publishes): the join, key frame first, a burst of frames and
// packets none of which is lost to the wait, the first-frame and capture-wait time-outs, the
// failures before streaming and the normal ends.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>

#include "capture_frames/encoded_frame.h"
#include "gamestream_host/media_task.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "runtime/time.h"
#include "test_support/eventually.h"
#include "test_support/lines.h"

namespace gamestream_host {
using test_support::count_equal;

namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using gpu_pipeline::VideoCodec;

constexpr const char* kLog = "velmora_host::gamestream_host: ";

VideoFrame frame(bool key, std::uint64_t ts, std::size_t bytes = 2000) {
  auto f = std::make_shared<capture_receiver::EncodedFrame>();
  f->is_keyframe = key;
  f->timestamp_us = ts;
  f->data.assign(bytes, 0x42);
  return f;
}

AudioPacket packet() { return std::make_shared<const std::vector<std::uint8_t>>(100, 0x11); }

struct SessionMedia : ::testing::Test {
  base::PausedClock clock;
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  boost::asio::ip::udp::socket video_sink{rt.context(), {make_address("127.0.0.1"), 0}};
  boost::asio::ip::udp::socket audio_sink{rt.context(), {make_address("127.0.0.1"), 0}};
  std::shared_ptr<GameStreamHost> host = std::make_shared<GameStreamHost>();
  MediaContext ctx;
  ForceKeyframe force = std::make_shared<std::atomic<bool>>(false);
  SharedRegistration keep;

  SessionMedia() {
    host->running->store(true);
    host->media = std::make_shared<HostMedia>();
    ctx.running = host->running;
    ctx.media = host->media;
    publish_gamestream_host(host);
  }
  ~SessionMedia() override { publish_gamestream_host(nullptr); }

  GameStreamSession record(VideoCodec codec = VideoCodec::H264) {
    GameStreamSession s;
    s.session_id = 7;
    s.client_id = "probe";
    s.codec = codec;
    s.width = 1280;
    s.height = 720;
    s.fps = 60;
    s.bitrate_kbps = 10000;
    s.last_control_activity = base::SteadyClock::now();
    (*ctx.media->sessions->try_lock())->insert_or_assign(s.session_id, s);
    return s;
  }
  void add_output() {
    auto out = std::make_shared<SessionOutputs>();
    out->session_id = 7;
    stream_output::GameStreamOutputConfig c;
    c.client_endpoint = video_sink.local_endpoint();
    c.video_key.bytes[0] = 1;
    c.audio_key.bytes[0] = 2;
    auto s = std::make_shared<stream_output::UdpSocket>(rt.context(),
                                                        boost::asio::ip::udp::endpoint(make_address("127.0.0.1"), 0));
    auto video_cell = std::make_shared<PeerCell>();
    video_cell->set(video_sink.local_endpoint());
    auto audio_cell = std::make_shared<PeerCell>();
    audio_cell->set(audio_sink.local_endpoint());
    for (auto* half : {&out->video, &out->audio}) {
      auto g = *half->try_lock();
      stream_output::log_fec_active(g->output, c);
      EXPECT_TRUE(stream_output::split_output(g->output, s, s, video_cell, audio_cell));
    }
    (*ctx.media->outputs->try_lock())->insert_or_assign(7, out);
  }
  SharedRegistration worker_generation(std::uint8_t codec = 0) {
    // A sender of the input helper's pipe, never connected: quality applications fail and WARN.
    auto input =
        std::make_shared<input_sender::SharedInputSender>(input_sender::InputSender("/nonexistent/velmora-input"));
    return register_shared_capture(codec, force, std::move(input), true);
  }
  // Video frames (first packets) and audio datagrams that reached the sinks so far.
  static std::size_t drain(boost::asio::ip::udp::socket& sink, bool first_packets_only) {
    std::size_t n = 0;
    for (;;) {
      std::uint8_t b[2048];
      ssize_t got = ::recv(sink.native_handle(), b, sizeof b, MSG_DONTWAIT);
      if (got < 0) return n;
      if (!first_packets_only || (got >= 16 && (b[0] & 0x01))) ++n;
    }
  }
  void set_state(SessionState state) { (*ctx.media->sessions->try_lock())->at(7).state = state; }
};

TEST_F(SessionMedia, JoinsTheGenerationSendsAKeyFrameFirstAndLosesNothingOfABurst) {
  logging::ScopedCapture logs("info");
  auto reg = worker_generation();
  ASSERT_TRUE(reg);
  auto s = record();
  add_output();
  ctx.keyframe_request->store(true);
  auto media = rt.spawn(run_session_media(ctx, s));
  runtime::testing::settle(rt);
  auto lines = logs.short_lines();
  EXPECT_EQ(count_equal(lines, std::string("INFO ") + kLog + "GameStream session 7 subscribed to shared Opus audio"),
            1u);
  EXPECT_EQ(count_equal(lines, std::string("INFO ") + kLog +
                                   "GameStream media subscribed to shared capture generation 1 for session 7 "
                                   "(1280x720@60 h264, 10000 kbps)"),
            1u);
  EXPECT_TRUE(force->exchange(false));  // the join asks the capture for a key frame
  EXPECT_FALSE(ctx.keyframe_request->load());

  // Before the first key frame nothing passes; empty frames are ignored.
  publish_shared_video(*reg, frame(false, 1000));
  publish_shared_video(*reg, frame(true, 2000, 0));
  runtime::testing::settle(rt);
  EXPECT_EQ(drain(video_sink, true), 0u);

  // A burst on both channels while the loop waits: every frame of it is sent.
  for (int i = 0; i < 3; ++i) {
    publish_shared_video(*reg, frame(i == 0, 3000 + 16666 * i));
    publish_shared_audio(*reg, 3000 + 20000 * i, packet());
  }
  runtime::testing::settle(rt);
  ASSERT_TRUE(test_support::eventually([&] { return drain(video_sink, true) == 3; }));
  EXPECT_GE(drain(audio_sink, false), 1u);
  // A packet of another generation is dropped.
  (void)ctx.media->audio.send(SharedAudioPacket{packet(), 99, 0, kAudioSamplesPerPacket});
  runtime::testing::settle(rt);
  EXPECT_EQ(drain(audio_sink, false), 0u);

  // The session's terminate ends the media at the next tick.
  set_state(SessionState::Terminated);
  runtime::testing::advance(rt, 100ms);
  auto ended = rt.block_on(media.join());
  ASSERT_TRUE(ended.ok());
  EXPECT_TRUE(ended->ok()) << ended->error();
  EXPECT_EQ(
      count_equal(logs.short_lines(), std::string("INFO ") + kLog + "GameStream media capture stopped for session 7"),
      1u);
}

TEST_F(SessionMedia, AHostKeyFrameRequestReachesTheCaptureAtTheNextTick) {
  auto reg = worker_generation();
  auto s = record();
  add_output();
  auto media = rt.spawn(run_session_media(ctx, s));
  runtime::testing::settle(rt);
  force->store(false);
  publish_shared_video(*reg, frame(true, 0));
  runtime::testing::advance(rt, 100ms);
  ctx.keyframe_request->store(true);
  runtime::testing::advance(rt, 99ms);
  EXPECT_FALSE(force->load());
  runtime::testing::advance(rt, 1ms);
  EXPECT_TRUE(force->load());
  EXPECT_FALSE(ctx.keyframe_request->load());
  ctx.running->store(false);
  runtime::testing::advance(rt, 100ms);
  auto ended = rt.block_on(media.join());
  ASSERT_TRUE(ended.ok());
  // The host stopped while the record is still active.
  EXPECT_EQ(ended->error(), "GameStream capture ended while the session was still active");
}

// Each row ends a session's media before or while it streams; the text it fails with, or none.
TEST_F(SessionMedia, FailuresAndEnds) {
  // An H.264 generation of the worker's, and the session's output.
  auto joined = [](SessionMedia& t) {
    t.keep = t.worker_generation();
    t.add_output();
  };
  struct Case {
    const char* name;
    std::function<void(SessionMedia&)> before;  // before the media starts
    std::chrono::milliseconds run;              // then the clock moves on this far
    std::function<void(SessionMedia&)> during;  // then this happens, and another 100 ms pass
    std::string error;                          // empty: success
    std::vector<std::uint8_t> codecs_after = {0, 1, 2};
    VideoCodec codec = VideoCodec::H264;
  } cases[] = {
      {"the worker's capture registers nothing within 3 s",
       [](SessionMedia& t) { t.ctx.media->owner->store(kOwnerWorker); }, 3000ms, nullptr,
       "No shared H.264 capture became available before timeout"},
      {"the worker's coordinator follows the host: its exact state waits for its generation",
       [](SessionMedia& t) {
         t.ctx.media->owner->store(kOwnerExact);
         t.ctx.media->host_loop_attached.store(true);
       },
       3000ms, nullptr, "No shared H.264 capture became available before timeout"},
      {"a detached generation awaits its owner", [](SessionMedia& t) { t.ctx.media->owner->store(kOwnerDetached); },
       0ms, nullptr, "Standalone shared capture is already owned (owner=3)"},
      {"the generation's codec is another", [](SessionMedia& t) { t.keep = t.worker_generation(1); }, 0ms, nullptr,
       "Shared capture codec mismatch: session requires H.264, active capture is H.265/HEVC"},
      {"the session has no output", [](SessionMedia& t) { t.keep = t.worker_generation(); }, 0ms, nullptr,
       "GameStream session output disappeared before media start"},
      {"no usable frame within 4 s", joined, 3900ms,
       [](SessionMedia& t) { publish_shared_video(*t.keep, frame(true, 0, 0)); },
       "Shared capture produced no GameStream video frame before timeout"},
      {"15 s without activity", joined, 0ms,
       [](SessionMedia& t) {
         publish_shared_video(*t.keep, frame(true, 0));
         runtime::testing::advance(t.rt, 15s);
       },
       ""},
      {"the shared video channel closes", joined, 0ms,
       [](SessionMedia& t) {
         publish_shared_video(*t.keep, frame(true, 0));
         t.set_state(SessionState::Terminated);
         t.ctx.media->video.reset();
       },
       ""},
      {"the host stops before an HEVC capture's first frame",
       [](SessionMedia& t) {
         t.keep = t.worker_generation(1);
         t.add_output();
       },
       0ms,
       [](SessionMedia& t) { t.ctx.running->store(false); },
       "GameStream capture ended while the session was still active",
       {0, 2},
       VideoCodec::H265},
  };
  for (const auto& c : cases) {
    logging::ScopedCapture logs("info");
    host->media = std::make_shared<HostMedia>();
    ctx.media = host->media;
    keep.reset();
    ctx.running->store(true);
    ctx.codecs->codecs = {0, 1, 2};
    auto s = record(c.codec);
    if (c.before) c.before(*this);
    auto media = rt.spawn(run_session_media(ctx, s));
    runtime::testing::settle(rt);
    runtime::testing::advance(rt, c.run);
    if (c.during) c.during(*this);
    runtime::testing::advance(rt, 100ms);
    ASSERT_TRUE(test_support::eventually([&] { return media.is_finished(); })) << c.name;
    auto ended = rt.block_on(media.join());
    ASSERT_TRUE(ended.ok()) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(ended->ok()) << c.name << ": " << ended->error();
    } else {
      EXPECT_EQ(ended->error(), c.error) << c.name;
    }
    EXPECT_EQ(ctx.codecs->codecs, c.codecs_after) << c.name;
  }
}

}  // namespace
}  // namespace gamestream_host
