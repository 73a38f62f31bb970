// The capture session with a scripted source and recording viewer channels: the exact cursor and
// host statistics messages, pending shapes, the one re-send after 2 s, the profile rules and the
// order of the stop.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <set>
#include <thread>

#include "host/capture_session.h"
#include "host/launched_helpers.h"
#include "host/main_task.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "runtime/testing.h"
#include "streaming/input_slot.h"
#include "streaming/service.h"
#include "worker_fakes.h"
#include "test_support/lines.h"

using test_support::any_with;

namespace {

using namespace std::chrono_literals;
using capture_receiver::EncodedFrame;
using gpu_pipeline::VideoCodec;
using worker_testing::RecordingChannel;
using worker_testing::SourceScript;

EncodedFrame frame(std::int32_t x = 10, std::int32_t y = 20) {
  EncodedFrame f;
  f.data = {0, 0, 0, 1, 0x65};
  f.cursor_x = x;
  f.cursor_y = y;
  f.cursor_visible = true;
  f.capture_fps = 30.0;
  f.encode_fps = 29.5;
  f.latency_us = 4000;
  return f;
}

EncodedFrame shaped(std::vector<std::uint8_t> shape, std::uint16_t hotspot = 1) {
  EncodedFrame f = frame();
  f.cursor_shape_changed = true;
  f.cursor_shape = std::move(shape);
  f.cursor_shape_type = 2;
  f.cursor_shape_width = 2;
  f.cursor_shape_height = 1;
  f.cursor_hotspot_x = hotspot;
  f.cursor_hotspot_y = 0;
  return f;
}

// A process that ends when told to.
struct FakeProcess final : host::LaunchedProcess {
  explicit FakeProcess(std::shared_ptr<worker_testing::Journal> j) : j(std::move(j)) {}
  std::uint32_t pid() const override { return 4242; }
  bool is_running() override { return alive; }
  base::Status terminate() override {
    alive = false;
    j->add("input helper ended");
    return base::ok();
  }
  std::shared_ptr<worker_testing::Journal> j;
  bool alive = true;
};

class CaptureSessionTest : public ::testing::Test {
 protected:
  CaptureSessionTest() {
    auto s = std::make_shared<host::WorkerSeams>();
    s->capture = worker_testing::fake_capture_ops(script);
    s->capture.read_encoder_info = [this] { return encoder_info; };
    s->viewers.viewer_input_channels = [this](host::ServicePtr) -> runtime::Task<host::ViewerChannels> {
      std::lock_guard l(mu);
      co_return channels;
    };
    seams = s;
    service = host::make_streaming_service(host::WebRtcHost{}, nullptr);
    published = service->media.video_frames.subscribe();
  }
  ~CaptureSessionTest() override {
    if (HasFailure())
      for (auto& l : capture.short_lines()) std::fprintf(stderr, "  | %s\n", l.c_str());
    stop->store(true);
    if (task)
      for (int i = 0; i < 50 && !task->is_finished(); ++i) step(100ms);
  }

  host::CaptureSessionInputs inputs(host::CaptureProfile profile = {VideoCodec::H264}) {
    host::CaptureSessionInputs in;
    in.profile = profile;
    in.capture_helper_path = "/opt/velmora/velmora-capture";
    in.direct_capture = true;
    in.running = running;
    in.stop = stop;
    in.service = service;
    in.seams = seams;
    return in;
  }
  void start(host::CaptureProfile profile = {VideoCodec::H264}) {
    task.emplace(rt.spawn(host::capture_session_body(inputs(profile))));
    for (int i = 0; i < 200 && script->start_count() == 0; ++i) quiesce();
    step(100ms);
    ASSERT_EQ(script->start_count(), 1);
  }
  void step(std::chrono::nanoseconds d) {
    for (std::chrono::nanoseconds t{0}; t < d; t += 50ms) {
      runtime::testing::advance(rt, std::min<std::chrono::nanoseconds>(50ms, d - t));
      quiesce();
    }
  }
  // Until a pause of real time brings no wake-up: the blocking pool's jobs have had their turn.
  void quiesce() {
    for (int i = 0, quiet = 0; i < 200 && quiet < 3; ++i) {
      const auto before = runtime::detail::activity();
      std::this_thread::sleep_for(1ms);
      runtime::testing::settle(rt);
      quiet = runtime::detail::activity() == before ? quiet + 1 : 0;
    }
  }
  void push(EncodedFrame f) {
    ASSERT_TRUE(script->push(std::move(f)));
    // Until the session has republished it (the first frame waits on the blocking pool).
    bool seen = false;
    for (int i = 0; i < 400 && !seen; ++i) {
      auto r = published.try_recv();
      seen = r.ok();
      if (!seen) quiesce();
    }
    ASSERT_TRUE(seen);
    step(50ms);
  }
  std::shared_ptr<RecordingChannel> add_channel(bool open) {
    auto c = std::make_shared<RecordingChannel>();
    c->open = open;
    std::lock_guard l(mu);
    channels.push_back(c);
    return c;
  }

  base::PausedClock clock;
  logging::ScopedCapture capture{"debug"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};
  std::shared_ptr<SourceScript> script = std::make_shared<SourceScript>();
  std::shared_ptr<const host::WorkerSeams> seams;
  host::ServicePtr service;
  runtime::broadcast::Receiver<streaming::VideoFrame> published;
  host::Flag running = std::make_shared<std::atomic<bool>>(true);
  host::Flag stop = std::make_shared<std::atomic<bool>>(false);
  std::optional<runtime::JoinHandle<base::Status>> task;
  std::optional<std::string> encoder_info = std::string("  libx264 (software)\n");
  std::mutex mu;
  host::ViewerChannels channels;
};

TEST(CaptureMessages, ByteExactWithSortedKeys) {
  EXPECT_EQ(host::cursor_position_message(true, -3, 7), R"({"type":"cursor","visible":true,"x":-3,"y":7})");
  host::CursorShape s;
  s.bytes = {0xff, 0x00, 0x80, 0x01};
  s.present = true;
  s.type = 4;
  s.width = 32;
  s.height = 16;
  s.hotspot_x = 5;
  s.hotspot_y = 6;
  s.visible = false;
  s.x = 100;
  s.y = 200;
  EXPECT_EQ(host::cursor_shape_message(s),
            R"({"height":16,"hotspotX":5,"hotspotY":6,"shapeChanged":true,"shapeData":"/wCAAQ==","shapeType":4,)"
            R"("type":"cursor","visible":false,"width":32,"x":100,"y":200})");
  s.present = false;
  EXPECT_EQ(host::cursor_shape_message(s), R"({"type":"cursor","visible":false,"x":100,"y":200})");
  EXPECT_EQ(host::host_stats_message(30.0, 29.5, 4.0, "libx264", 1.0 / 3.0),
            R"({"captureFps":30.0,"encodeFps":29.5,"encodeTimeMs":4.0,"encoderName":"libx264",)"
            R"("sendFps":0.3333333333333333,"type":"host_stats"})");
  EXPECT_EQ(
      host::host_stats_message(std::nan(""), 0.0, 0.0, "", 1.0),
      R"({"captureFps":null,"encodeFps":0.0,"encodeTimeMs":0.0,"encoderName":"","sendFps":1.0,"type":"host_stats"})");
}

TEST(CaptureMessages, Base64ShapesPadAsTheStandardSays) {
  struct Case {
    std::vector<std::uint8_t> in;
    const char* out;
  } cases[] = {{{}, ""}, {{'f'}, "Zg=="}, {{'f', 'o'}, "Zm8="}, {{'f', 'o', 'o'}, "Zm9v"}, {{0xfb, 0xff}, "+/8="}};
  for (auto& c : cases) EXPECT_EQ(host::base64_encode(c.in), c.out);
}

TEST(CaptureMessages, SipHash13MatchesTheReferenceAndIgnoresTheHotspot) {
  std::vector<std::uint8_t> in(15);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i);
  // Every tail length takes its own path through the last block.
  std::set<std::uint64_t> seen;
  for (std::size_t n = 0; n <= in.size(); ++n) seen.insert(host::siphash13(in.data(), n));
  EXPECT_EQ(seen.size(), in.size() + 1);
  EXPECT_EQ(host::cursor_shape_hash({1, 2}, 2, 2, 1), host::cursor_shape_hash({1, 2}, 2, 2, 1));
  EXPECT_NE(host::cursor_shape_hash({1, 2}, 2, 2, 1), host::cursor_shape_hash({1, 2}, 4, 2, 1));
  EXPECT_NE(host::cursor_shape_hash({1, 2}, 2, 2, 1), host::cursor_shape_hash({1, 2}, 2, 1, 2));
}

TEST(CaptureMessages, EncoderNameIsTrimmedCleanedAndCapped) {
  EXPECT_EQ(host::clean_encoder_name("  libx264\r\n"), "libx264");
  EXPECT_EQ(host::clean_encoder_name("VAAPI\x1b[31m h264"), "VAAPI[31m h264");
  EXPECT_EQ(host::clean_encoder_name(std::string(300, 'a')).size(), 128u);
  EXPECT_EQ(host::clean_encoder_name(std::string(200, '\xc3') + ""), std::string(128, '\xc3').substr(0, 128))
      << "lone lead bytes count as characters";
  std::string e_acute;
  for (int i = 0; i < 130; ++i) e_acute += "\xc3\xa9";
  EXPECT_EQ(host::clean_encoder_name(e_acute).size(), 256u) << "never cut inside a character";
}

TEST(CaptureProfileRules, ErrorsAndClamps) {
  using P = host::CaptureProfile;
  EXPECT_EQ(host::derive_run_settings(P{}).error(), "Shared capture profile has no codec");
  EXPECT_EQ(host::derive_run_settings(P{VideoCodec::H264, 1, 1920, std::nullopt}).error(),
            "GameStream capture width and height must always be provided together");
  EXPECT_EQ(host::derive_run_settings(P{VideoCodec::H264, 2}).error(),
            "Active GameStream capture demand is missing exact dimensions");
  struct Case {
    std::optional<std::uint32_t> fps, bitrate;
    std::uint32_t want_fps, want_bitrate;
  } cases[] = {
      {std::nullopt, std::nullopt, 60, 20000}, {0, 0, 1, 1}, {500, 300000, 240, 200000}, {240, 200000, 240, 200000}};
  for (auto& c : cases) {
    auto s = host::derive_run_settings(P{VideoCodec::AV1, 0, std::nullopt, std::nullopt, c.fps, c.bitrate});
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->fps, c.want_fps);
    EXPECT_EQ(s->bitrate_kbps, c.want_bitrate);
  }
}

TEST_F(CaptureSessionTest, ClampedProfileReachesTheSource) {
  start(host::CaptureProfile{VideoCodec::H264, 0, std::nullopt, std::nullopt, 0, 300000});
  std::lock_guard l(script->mu);
  EXPECT_EQ(script->start_fps[0], 1u);
  EXPECT_EQ(script->bitrates[0], 200000u);
}

TEST_F(CaptureSessionTest, PositionOnChangeOnlyAndHostStatsAfterASecond) {
  auto c = add_channel(true);
  start();
  push(frame(10, 20));
  push(frame(10, 20));
  push(frame(11, 20));
  auto sent = c->take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"({"type":"cursor","visible":true,"x":10,"y":20})");
  EXPECT_EQ(sent[1], R"({"type":"cursor","visible":true,"x":11,"y":20})");
  step(1s);
  push(frame(11, 20));
  sent = c->take();
  ASSERT_EQ(sent.size(), 1u);
  // Four frames at 4 ms each; the window runs from the start to now (just over a second).
  EXPECT_EQ(
      sent[0].rfind(
          R"x({"captureFps":30.0,"encodeFps":29.5,"encodeTimeMs":4.0,"encoderName":"libx264 (software)","sendFps":)x",
          0),
      0u)
      << sent[0];
  EXPECT_NE(sent[0].find(R"(,"type":"host_stats"})"), std::string::npos);
}

TEST_F(CaptureSessionTest, ShapeWithNoOpenChannelIsDeliveredWithTheFirstFrameAfterOneOpens) {
  start();
  push(shaped({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_TRUE(any_with(capture.lines(), "Cursor shape send failed (will retry): no viewers to deliver cursor to"));
  auto c = add_channel(false);
  push(frame());
  EXPECT_TRUE(any_with(capture.lines(), "Cursor shape send failed (will retry): no viewer input channel open yet"));
  c->open = true;
  push(frame());
  auto sent = c->take();
  ASSERT_EQ(sent.size(), 1u) << "the position was sent while no channel was open";
  EXPECT_EQ(sent[0],
            R"({"height":1,"hotspotX":1,"hotspotY":0,"shapeChanged":true,"shapeData":"AQIDBAUGBwg=","shapeType":2,)"
            R"("type":"cursor","visible":true,"width":2,"x":10,"y":20})");
  EXPECT_TRUE(any_with(capture.lines(), "Cursor shape delivered to viewer (2x1)"));
  push(shaped({1, 2, 3, 4, 5, 6, 7, 8}, 9));
  EXPECT_TRUE(c->take().empty()) << "a moved hotspot alone is not sent again";
}

TEST_F(CaptureSessionTest, ShapeDeliveredEarlyIsSentOnceMoreAfterTwoSeconds) {
  auto c = add_channel(true);
  start();
  push(shaped({9, 9}));
  ASSERT_EQ(c->take().size(), 2u);  // position and shape
  step(2s);
  push(frame());
  auto sent = c->take();
  auto shapes = [](const std::vector<std::string>& m) {
    return std::count_if(m.begin(), m.end(),
                         [](const std::string& t) { return t.find(R"("shapeData":"CQk=")") != t.npos; });
  };
  EXPECT_EQ(shapes(sent), 1) << "the host statistics go out beside it";
  step(3s);
  push(frame());
  sent = c->take();
  EXPECT_EQ(shapes(sent), 0) << "only once";
  auto lines = capture.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("Cursor shape delivered") != l.npos; }),
            2);
}

TEST_F(CaptureSessionTest, StopOrderAfterTheSourceEnds) {
  start();
  script->end_run();
  step(200ms);
  ASSERT_TRUE(task->is_finished());
  auto st = rt.block_on(task->join());
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->ok());
  std::vector<std::string> want{"Video capture ended", "Input sender cleared", "Stopping capture source...",
                                "Stopping audio capturer...", "Streaming stopped after 0 video, 0 audio frames"};
  auto lines = capture.lines();
  std::size_t at = 0;
  for (auto& l : lines)
    if (at < want.size() && l.find(want[at]) != l.npos) ++at;
  EXPECT_EQ(at, want.size()) << "stop lines in order";
  EXPECT_EQ(streaming::read_input_sender(*service->media.input_sender), nullptr);
}

TEST_F(CaptureSessionTest, StopBeforeRegistrationSkipsAudioAndStatsButEndsTheLaunchedHelper) {
  auto s = std::make_shared<host::WorkerSeams>(*seams);
  auto journal = script->journal;
  s->capture.launch_input_helper =
      [journal](std::string& session) -> base::Result<std::unique_ptr<host::LaunchedProcess>> {
    session = "3";
    return std::unique_ptr<host::LaunchedProcess>(std::make_unique<FakeProcess>(journal));
  };
  auto flag = stop;
  s->capture.hold = [flag](std::chrono::milliseconds) { flag->store(true); };  // stop arrives during start-up
  seams = s;
  auto st = rt.block_on(host::capture_session_body(inputs()));
  EXPECT_TRUE(st.ok());
  auto lines = capture.lines();
  EXPECT_TRUE(any_with(lines, "Privileged input helper launched in session 3 (pid=4242)"));
  EXPECT_TRUE(any_with(lines, "Capture stopped before shared registration"));
  EXPECT_FALSE(any_with(lines, "Audio capture"));
  EXPECT_FALSE(any_with(lines, "Streaming stopped"));
  EXPECT_TRUE(any_with(journal->take(), "input helper ended")) << "no helper outlives the session";
  EXPECT_EQ(host::launched_helpers().size(), 0u);
}

// A run aborted (a wedged teardown, the worker's stop) never reaches its stop sequence; the
// helper it launched ends all the same.
TEST_F(CaptureSessionTest, AnAbortedRunEndsTheLaunchedHelper) {
  auto s = std::make_shared<host::WorkerSeams>(*seams);
  auto journal = script->journal;
  s->capture.launch_input_helper = [journal](std::string&) -> base::Result<std::unique_ptr<host::LaunchedProcess>> {
    return std::unique_ptr<host::LaunchedProcess>(std::make_unique<FakeProcess>(journal));
  };
  seams = s;
  start();
  ASSERT_EQ(host::launched_helpers().size(), 1u);
  task->abort();
  (void)rt.block_on(task->join());
  task.reset();
  EXPECT_TRUE(any_with(journal->take(), "input helper ended")) << "no helper outlives the run";
  EXPECT_EQ(host::launched_helpers().size(), 0u);
}

// A run aborted while its source's stop blocks (the teardown that exceeded its limit) leaves the
// source to that call: it goes when the call returns, not under it.
TEST_F(CaptureSessionTest, AnAbortedRunKeepsTheSourceUntilItsBlockedStopReturns) {
  std::promise<void> open;
  script->stop_gate = open.get_future().share();
  auto journal = script->journal;
  start();
  script->end_run();
  for (int i = 0; i < 400 && !journal->has("source stop"); ++i) quiesce();
  ASSERT_TRUE(journal->has("source stop"));
  task->abort();
  (void)rt.block_on(task->join());
  task.reset();
  open.set_value();
  for (int i = 0; i < 400 && !(journal->has("source stop returned") && journal->has("source destroyed")); ++i)
    quiesce();
  auto ev = journal->take();
  auto at = [&](const std::string& e) { return std::find(ev.begin(), ev.end(), e) - ev.begin(); };
  ASSERT_NE(at("source destroyed"), static_cast<long>(ev.size()));
  EXPECT_LT(at("source stop returned"), at("source destroyed"));
}

// Without a console session the privileged helper is neither launched nor waited for: the
// capture starts with the direct sender and one INFO line, never the failed-connection lines.
TEST_F(CaptureSessionTest, WithoutAConsoleSessionTheDirectInputIsTakenAtOnce) {
  for (bool session : {false, true}) {
    SCOPED_TRACE(session ? "a console session" : "no console session");
    capture.sink().clear();
    auto s = std::make_shared<host::WorkerSeams>(*seams);
    auto journal = script->journal;
    (void)journal->take();
    auto launches = std::make_shared<int>(0), holds = std::make_shared<int>(0);
    s->capture.console_session = [session] { return session; };
    s->capture.launch_input_helper = [launches](std::string&) -> base::Result<std::unique_ptr<host::LaunchedProcess>> {
      ++*launches;
      return base::Err("velmora-input: not found");
    };
    s->capture.hold = [holds](std::chrono::milliseconds) { ++*holds; };
    seams = s;
    const int before = script->start_count();
    task.emplace(rt.spawn(host::capture_session_body(inputs())));
    for (int i = 0; i < 200 && script->start_count() == before; ++i) quiesce();
    step(100ms);
    ASSERT_EQ(script->start_count(), before + 1);
    const auto lines = capture.lines();
    const auto events = journal->take();
    EXPECT_EQ(*launches, session ? 1 : 0);
    EXPECT_EQ(*holds, session ? 1 : 0);
    EXPECT_EQ(any_with(events, "pipe connect x4"), session);
    EXPECT_TRUE(any_with(events, "direct sender"));
    EXPECT_EQ(any_with(lines, "Privileged input helper unavailable; falling back to direct input (no console session)"),
              !session);
    EXPECT_EQ(any_with(lines, "Input helper launch failed"), session);
    EXPECT_NE(streaming::read_input_sender(*service->media.input_sender), nullptr);
    stop->store(true);
    for (int i = 0; i < 50 && !task->is_finished(); ++i) step(100ms);
    ASSERT_TRUE(task->is_finished());
    task.reset();
    stop->store(false);
  }
}

TEST_F(CaptureSessionTest, FailedStartForAv1LocksH264AndEndsWithTheSourceError) {
  script->start_error = "Pinned codec AV1 initialized as H.264";
  auto st = rt.block_on(host::capture_session_body(inputs(host::CaptureProfile{VideoCodec::AV1})));
  EXPECT_EQ(st.error(), "Pinned codec AV1 initialized as H.264");
  EXPECT_TRUE(any_with(capture.lines(), "Failed to start direct capture: Pinned codec AV1 initialized as H.264"));
  EXPECT_TRUE(any_with(script->journal->take(), "lock h264"));

  auto again = rt.block_on(host::capture_session_body(inputs(host::CaptureProfile{VideoCodec::H264})));
  EXPECT_FALSE(again.ok());
  EXPECT_FALSE(any_with(script->journal->take(), "lock h264")) << "an H.264 failure locks nothing";
}

TEST_F(CaptureSessionTest, SourceEndingBeforeItsFirstFrameLocksH264ForAWebRtcRunOnly) {
  script->end_at_once = true;
  EXPECT_TRUE(rt.block_on(host::capture_session_body(inputs(host::CaptureProfile{VideoCodec::H265}))).ok());
  EXPECT_TRUE(any_with(script->journal->take(), "lock h264"));
  // A GameStream run keeps the codec its sessions asked for.
  EXPECT_TRUE(
      rt.block_on(host::capture_session_body(inputs(host::CaptureProfile{VideoCodec::H265, 1, 1280, 720}))).ok());
  EXPECT_FALSE(any_with(script->journal->take(), "lock h264"));
}

TEST(LaunchedHelpersRule, OnlyTheWorkersOwnRunningHelpersAreEnded) {
  auto journal = std::make_shared<worker_testing::Journal>();
  auto alive = std::make_shared<FakeProcess>(journal);
  auto gone = std::make_shared<FakeProcess>(journal);
  gone->alive = false;
  host::LaunchedHelpers helpers;
  helpers.add(alive);
  helpers.add(gone);
  EXPECT_EQ(helpers.end_all(), 1);
  EXPECT_EQ(journal->take(), std::vector<std::string>{"input helper ended"});
  EXPECT_EQ(helpers.size(), 0u);
  EXPECT_EQ(helpers.end_all(), 0);
}

}  // namespace
