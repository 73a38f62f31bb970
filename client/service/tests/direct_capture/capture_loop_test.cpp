#include "direct_capture/capture_loop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "base/error.h"
#include "capture_frames/frame_channel.h"
#include "fake_backend.h"
#include "logging/setup.h"

namespace direct_capture {
namespace {

using namespace std::chrono_literals;
using gpu_pipeline::Size;
using testing::FakePipeline;
using testing::FakeSink;
using ::testing::HasSubstr;
using testing::World;

// One loop run on the paused clock against the scripted platform.
struct LoopRun {
  World w;
  testing::FakeBackend backend{w};
  FakeSink sink{1000};
  LoopArgs args;
  logging::ScopedCapture log{"velmora_host::direct_capture=debug"};

  LoopRun() {
    args.running = std::make_shared<std::atomic<bool>>(true);
    args.bitrate_kbps = std::make_shared<std::atomic<std::uint32_t>>(20000);
    args.fps = std::make_shared<std::atomic<std::uint32_t>>(60);
    args.output_width = std::make_shared<std::atomic<std::uint32_t>>(0);
    args.output_height = std::make_shared<std::atomic<std::uint32_t>>(0);
    args.recovery_signal = std::make_shared<std::atomic<bool>>(false);
  }
  void fps(std::uint32_t f) {
    args.initial_fps = f;
    args.fps->store(f);
  }
  base::Status run() { return run_capture_loop(sink, args, backend); }
  // Stops the loop once `pred` holds (checked after every sleep and acquisition).
  void stop_when(std::function<bool()> pred, std::function<void()> also = {}) {
    w.tick = [this, pred = std::move(pred), also = std::move(also)] {
      if (also) also();
      if (pred()) args.running->store(false);
    };
  }
  std::vector<std::string> lines_with(std::string_view text) {
    std::vector<std::string> out;
    for (auto& e : log.sink().events())
      if (e.message.find(text) != std::string::npos) out.push_back(e.message);
    return out;
  }
  std::vector<double> dxgi_creations_after(double t) {
    std::vector<double> out;
    for (auto& c : w.created)
      if (c.options.use_duplication && c.at > t) out.push_back(c.at);
    return out;
  }
};

TEST(CaptureLoop, PacesToTheClampedFrameRate) {
  struct Case {
    std::uint32_t fps;
    double interval;
  } cases[] = {{0, 1.0}, {500, 0.008333}, {30, 0.033333}};
  for (auto c : cases) {
    LoopRun r;
    r.fps(c.fps);
    r.stop_when([&] { return r.w.acquires.size() >= 12; });
    ASSERT_TRUE(r.run().ok());
    ASSERT_GE(r.w.acquires.size(), 12u);
    for (std::size_t i = 1; i < r.w.acquires.size(); ++i)
      EXPECT_NEAR(r.w.acquires[i] - r.w.acquires[i - 1], c.interval, 2e-6) << "fps " << c.fps << " frame " << i;
    EXPECT_EQ(r.w.created.at(0).options.fps, std::clamp<std::uint32_t>(c.fps, 1, 120));
  }
}

TEST(CaptureLoop, SkipsMissedIntervalsInsteadOfBursting) {
  LoopRun r;
  r.fps(120);
  const double interval = 1.0 / 120;
  r.w.on_acquire = [&](FakePipeline&) {
    // The fourth capture takes 3.6 intervals.
    if (r.w.acquires.size() == 4) base::Clock::advance(std::chrono::microseconds(30'000));
  };
  r.stop_when([&] { return r.w.acquires.size() >= 7; });
  ASSERT_TRUE(r.run().ok());
  const double t3 = r.w.acquires[3];
  // Late: one capture at once, then back on the original grid.
  EXPECT_NEAR(r.w.acquires[4] - t3, 0.030, 1e-5);
  EXPECT_NEAR(r.w.acquires[5] - t3, 4 * 0.008333, 1e-5);
  EXPECT_NEAR(r.w.acquires[6] - t3, 5 * 0.008333, 1e-5);
  (void)interval;
}

TEST(CaptureLoop, StalledConsumerGetsOneKeyFrameRequestAndTheShapeSurvives) {
  LoopRun r;
  r.sink.capacity = 1;
  r.w.dxgi.key_delay = 3;  // the forced key frame comes three units after the request
  r.fps(60);
  r.w.on_acquire = [&](FakePipeline& p) {
    if (r.w.acquires.size() == 2) {  // a new pointer shape on the unit that hits the full queue
      p.cursor().shape.assign(16, 0xab);
      p.cursor().shape_width = 2;
      p.cursor().shape_height = 2;
      p.cursor().shape_changed = true;
    }
  };
  r.stop_when([&] { return r.w.acquires.size() >= 10; },
              [&] {
                if (r.w.acquires.size() >= 4) r.sink.drain();  // the consumer wakes up
              });
  ASSERT_TRUE(r.run().ok());
  r.sink.drain();

  EXPECT_EQ(r.w.key_requests, 1);
  EXPECT_EQ(r.lines_with("Direct capture congested; waiting for a fresh IDR").size(), 1u);
  ASSERT_GE(r.sink.taken.size(), 3u);
  EXPECT_TRUE(r.sink.taken[0].is_keyframe);
  // The deltas after the congestion were dropped without a send attempt; the key frame went out.
  EXPECT_TRUE(r.sink.taken[1].is_keyframe);
  EXPECT_TRUE(r.sink.taken[1].cursor_shape_changed);
  EXPECT_EQ(r.sink.taken[1].cursor_shape.size(), 16u);
  EXPECT_FALSE(r.sink.taken[2].is_keyframe);
  EXPECT_FALSE(r.sink.taken[2].cursor_shape_changed);
  // Sent units: 1, the key frame after three dropped deltas, then every unit.
  EXPECT_EQ(r.sink.attempts, static_cast<int>(r.w.acquires.size()) - 3);
}

// The reader of the direct source's channel only hands each frame on to the viewers, so a full
// channel means the reader's task was late (a busy or loaded machine), not that a viewer was
// slow; a frame dropped then costs every viewer a key frame and the frames until it. The
// channel holds such a hiccup of three frames: nothing is dropped and no key frame is forced.
TEST(CaptureLoop, DirectChannelRidesOutAReaderLateByThreeFrames) {
  LoopRun r;
  r.sink.capacity = capture_receiver::kDirectChannelCapacity;
  r.fps(60);
  r.stop_when([&] { return r.w.acquires.size() >= 12; },
              [&] {
                const auto n = r.w.acquires.size();
                if (n < 3 || n >= 6) r.sink.drain();  // the reader misses ticks 3 to 5
              });
  ASSERT_TRUE(r.run().ok());
  r.sink.drain();
  EXPECT_EQ(r.w.key_requests, 0);
  EXPECT_TRUE(r.lines_with("congested").empty());
  EXPECT_EQ(r.sink.taken.size(), r.w.acquires.size()) << "every unit reached the reader";
  for (std::size_t i = 1; i < r.sink.taken.size(); ++i)
    EXPECT_LT(r.sink.taken[i - 1].timestamp_us, r.sink.taken[i].timestamp_us) << "in order";
}

TEST(CaptureLoop, KeyFrameRefusedOnCongestionGoesOnWithoutWaiting) {
  LoopRun r;
  r.sink.capacity = 1;
  r.w.dxgi.key_request_ok = false;
  r.stop_when([&] { return r.w.acquires.size() >= 4; },
              [&] {
                if (r.w.acquires.size() >= 3) r.sink.drain();
              });
  ASSERT_TRUE(r.run().ok());
  EXPECT_EQ(
      r.lines_with("Direct capture congested; IDR request unavailable, continuing without a permanent IDR wait").size(),
      1u);
  EXPECT_EQ(r.sink.attempts, 4) << "no unit is held back";
}

TEST(CaptureLoop, FallbackAndRestoreBackOff) {
  LoopRun r;
  r.fps(60);
  const double switch_at = 1.0;
  r.w.on_acquire = [&](FakePipeline& p) {
    if (r.w.seconds() >= switch_at && r.w.created.size() == 1) {
      // A secure desktop: duplication is lost and cannot be rebuilt for now.
      p.script.acquire_error = testing::desktop_switched();
      r.w.desktop = "Winlogon";
      r.w.dxgi.create = testing::duplication_unavailable("Access denied - need SYSTEM privileges or user session");
    }
  };
  r.stop_when([&] { return r.w.seconds() > 260; },
              [&] {
                if (r.w.seconds() > 3 && r.w.desktop == "Winlogon")
                  r.w.desktop = "Default";                              // back to the normal desktop
                if (r.w.seconds() > 200) r.w.dxgi.create = base::ok();  // duplication works again
              });
  ASSERT_TRUE(r.run().ok());

  auto switches = r.lines_with("Desktop switch detected (attempt 1): Desktop switched (display switch or login)");
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(r.lines_with("Login screen XGetImage capture active; preserving encoder fake hardware encoder").size(), 1u);
  auto attempts = r.dxgi_creations_after(switch_at);
  ASSERT_GE(attempts.size(), 7u);
  const double expect[] = {5, 10, 20, 40, 60, 60, 60};
  double prev = attempts[0] - 5;       // the switch
  EXPECT_NEAR(prev, switch_at, 0.06);  // within one XGetImage frame of the switch
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_NEAR(attempts[i] - prev, expect[i], 0.04) << "attempt " << i;
    prev = attempts[i];
  }
  EXPECT_THAT(r.lines_with("next encoder-replacing probe in"),
              ::testing::ElementsAre(HasSubstr("in 10s"), HasSubstr("in 20s"), HasSubstr("in 40s"), HasSubstr("in 60s"),
                                     HasSubstr("in 60s"), HasSubstr("in 60s")))
      << "printed with the largest unit";
  EXPECT_EQ(
      r.lines_with("Restored XShm from XGetImage fallback: 1920x1080, encoder=fake hardware encoder (hw=true)").size(),
      1u);
  // Streaming went on through XGetImage, with its caps, and resumed on duplication.
  EXPECT_GT(r.w.gdi_grabs, 100);
  EXPECT_GT(r.w.acquires.back(), 255.0);
  EXPECT_NE(std::find(r.w.bitrates.begin(), r.w.bitrates.end(), 15000u), r.w.bitrates.end());
}

// The screen shrinks at 1 s and grows back at 2 s. Capture follows each change at once at the
// new size, without the grabber: a session of fixed size (GameStream) gets every screen scaled
// into that size, one without (WebRTC) gets the screen's own size.
TEST(CaptureLoop, AResizedScreenIsCapturedAgainAtOnce) {
  struct Case {
    std::optional<Size> exact;
    const char* shrunk;
    const char* grown;
  } cases[] = {
      {Size{1920, 1080}, "Screen resized to 1280x720; capture rebuilt at once, encoding 1920x1080",
       "Screen resized to 1920x1080; capture rebuilt at once, encoding 1920x1080"},
      {std::nullopt, "Screen resized to 1280x720; capture rebuilt at once, encoding 1280x720",
       "Screen resized to 1920x1080; capture rebuilt at once, encoding 1920x1080"},
  };
  for (const auto& c : cases) {
    LoopRun r;
    r.fps(60);
    if (c.exact) {
      r.args.exact_output = c.exact;
      r.args.pinned_codec = gpu_pipeline::VideoCodec::H264;
    }
    auto resize = [&](FakePipeline& p, std::uint32_t w, std::uint32_t h) {
      p.script.acquire_error = testing::desktop_switched();
      p.script.resized = true;
      r.w.dxgi.width = w;
      r.w.dxgi.height = h;
    };
    r.w.on_acquire = [&](FakePipeline& p) {
      if (r.w.seconds() >= 1.0 && r.w.created.size() == 1) resize(p, 1280, 720);
      if (r.w.seconds() >= 2.0 && r.w.created.size() == 2) resize(p, 1920, 1080);
    };
    r.stop_when([&] { return r.w.seconds() > 3; });
    ASSERT_TRUE(r.run().ok());

    const char* label = c.exact ? "exact" : "screen size";
    ASSERT_EQ(r.w.created.size(), 3u) << label;
    EXPECT_NEAR(r.w.created[1].at, 1.0, 0.02) << label;
    EXPECT_NEAR(r.w.created[2].at, 2.0, 0.02) << label;
    EXPECT_TRUE(r.w.created[1].options.use_duplication && r.w.created[2].options.use_duplication) << label;
    EXPECT_EQ(r.lines_with(c.shrunk).size(), 1u) << label;
    EXPECT_EQ(r.lines_with(c.grown).size(), 1u) << label;
    EXPECT_TRUE(r.lines_with("Exact GameStream output requested").empty()) << label;
    EXPECT_EQ(r.w.gdi_grabs, 0) << label;
    // Frames on the 60 fps grid in every second, the changes included; each change starts with a key frame.
    for (double from : {0.5, 1.0, 2.0}) {
      auto n = std::count_if(r.w.acquires.begin(), r.w.acquires.end(),
                             [&](double t) { return t >= from && t < from + 0.5; });
      EXPECT_GE(n, 28) << label << " from " << from;
    }
    r.sink.drain();
    EXPECT_EQ(std::count_if(r.sink.taken.begin(), r.sink.taken.end(), [](auto& f) { return f.is_keyframe; }), 3)
        << label;
  }
}

TEST(CaptureLoop, StarvedDuplicationSwitchesToGdiAfterTwoSeconds) {
  LoopRun r;
  r.w.dxgi.delivers = false;
  r.stop_when([&] { return r.w.gdi_grabs >= 3; });
  ASSERT_TRUE(r.run().ok());
  auto lines = r.lines_with("XShm delivered no usable frame in ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("in 2.01"));
  EXPECT_THAT(lines[0], HasSubstr("s; switching to XGetImage capture"));
  EXPECT_THAT(r.w.bitrates, ::testing::Contains(15000u));
  EXPECT_EQ(r.w.invalidates, 1) << "the initial refresh";
}

// A software encoder where no hardware one can exist is looked at once a period, not every tick.
TEST(CaptureLoop, NoHardwareEncoderIsLookedForOncePerPeriod) {
  LoopRun r;
  r.w.dxgi.hardware = false;
  r.w.hardware_possible = false;
  r.stop_when([&] { return r.w.seconds() >= 61; });
  ASSERT_TRUE(r.run().ok());
  EXPECT_EQ(r.w.hardware_checks, 4);  // at 15, 30, 45 and 60 s
  EXPECT_EQ(r.w.created.size(), 1u);
}

TEST(CaptureLoop, StatsLineEveryThirtySeconds) {
  LoopRun r;
  r.fps(30);
  r.stop_when([&] { return r.w.seconds() >= 61; }, [&] { r.sink.drain(); });
  ASSERT_TRUE(r.run().ok());
  EXPECT_THAT(r.lines_with("frames sent, encoder="),
              ::testing::ElementsAre("Direct capture: 902 frames sent, encoder=fake hardware encoder",
                                     "Direct capture: 1803 frames sent, encoder=fake hardware encoder"));
}

TEST(CaptureLoop, ClampsBitrateAndFrameRate) {
  LoopRun r;
  r.args.bitrate_kbps->store(0);
  r.fps(0);
  r.stop_when([&] { return r.w.acquires.size() >= 4; },
              [&] {
                if (r.w.acquires.size() == 1) r.args.bitrate_kbps->store(0xFFFFFFFFu);  // negative as a signed value
                if (r.w.acquires.size() == 2) r.args.bitrate_kbps->store(250000);
              });
  ASSERT_TRUE(r.run().ok());
  EXPECT_EQ(r.w.created.at(0).options.bitrate_kbps, 1u);
  EXPECT_EQ(r.w.created.at(0).options.fps, 1u);
  EXPECT_THAT(r.w.bitrates, ::testing::ElementsAre(200000u)) << "-1 reads as the applied 1 kbit/s";
}

// An encoder that keeps its bitrate refuses every pass: the value is tried again each time, its
// change and refusal told once, until another value comes.
TEST(CaptureLoop, ARefusedBitrateIsTriedEveryPassAndToldOncePerValue) {
  LoopRun r;
  r.w.dxgi.bitrate_ok = false;
  r.stop_when([&] { return r.w.acquires.size() >= 10; },
              [&] {
                if (r.w.acquires.size() == 1) r.args.bitrate_kbps->store(5000);
                if (r.w.acquires.size() == 5) r.args.bitrate_kbps->store(8000);
              });
  ASSERT_TRUE(r.run().ok());
  const auto& tried = r.w.bitrates;
  ASSERT_GE(std::count(tried.begin(), tried.end(), 5000u), 3) << "tried again on later passes";
  ASSERT_GE(std::count(tried.begin(), tried.end(), 8000u), 3);
  for (std::size_t i = 0; i < tried.size(); ++i)
    EXPECT_EQ(r.w.bitrate_refusals_logged[i], i == 0 || tried[i] != tried[i - 1]) << "call " << i;
  EXPECT_EQ(r.lines_with("Direct capture: bitrate change 20000kbps -> 5000kbps").size(), 1u);
  EXPECT_EQ(r.lines_with("Direct capture: bitrate change 20000kbps -> 8000kbps").size(), 1u);
  EXPECT_EQ(r.lines_with("Failed to set bitrate: Dynamic bitrate change not supported: fake").size(), 2u);
}

TEST(CaptureLoop, RequestedHeightScalesWithTheNativeAspect) {
  struct Case {
    std::int32_t height;
    std::optional<gpu_pipeline::Size> want;  // none: no rebuild
  } cases[] = {{720, gpu_pipeline::Size{1280, 720}},
               {721, gpu_pipeline::Size{1280, 720}},
               {1080, std::nullopt},
               {0, std::nullopt},
               {-5, std::nullopt}};
  for (auto c : cases) {
    LoopRun r;
    r.args.output_height->store(static_cast<std::uint32_t>(c.height));
    r.stop_when([&] { return r.w.acquires.size() >= 3; });
    ASSERT_TRUE(r.run().ok());
    if (c.want) {
      ASSERT_EQ(r.w.created.size(), 2u) << c.height;
      EXPECT_EQ(r.w.created[1].options.output_limit, c.want) << c.height;
    } else {
      EXPECT_EQ(r.w.created.size(), 1u) << c.height;
    }
  }
}

TEST(CaptureLoop, RebuiltPipelinesAreCheckedForTheRequestedCodec) {
  LoopRun r;
  r.w.selected = gpu_pipeline::VideoCodec::H265;
  r.w.on_acquire = [&](FakePipeline& p) {
    if (r.w.seconds() >= 1.0 && r.w.created.size() == 1) {
      p.script.acquire_error = testing::desktop_switched();
      // The restored pipeline's encoder falls back to H.264.
      testing::PipelineScript s;
      s.follow_requested_codec = false;
      s.codec = gpu_pipeline::VideoCodec::H264;
      r.w.next.push_back(s);
    }
  };
  r.stop_when([&] { return r.w.seconds() > 3; });
  ASSERT_TRUE(r.run().ok());
  ASSERT_GE(r.w.created.size(), 2u);
  EXPECT_EQ(r.w.created[1].options.codec, gpu_pipeline::VideoCodec::H265);
  EXPECT_EQ(r.w.locks, 1);
  EXPECT_EQ(r.lines_with("Requested codec H.265/HEVC initialized as H.264; locking the session to H.264").size(), 1u);
  EXPECT_EQ(r.w.created.size(), 2u) << "no codec-switch rebuild after the lock";
}

TEST(CaptureLoop, OnlyADesktopSwitchMovesCaptureToTheFallbackGrabber) {
  for (bool switched : {false, true}) {
    LoopRun r;
    r.w.on_acquire = [&](FakePipeline& p) {
      if (r.w.acquires.size() == 2)
        p.script.acquire_error = switched ? testing::desktop_switched() : base::Err("XShmGetImage: BadMatch");
    };
    r.stop_when([&] { return r.w.acquires.size() + static_cast<std::size_t>(r.w.gdi_grabs) >= 6; });
    ASSERT_TRUE(r.run().ok());
    EXPECT_EQ(r.lines_with("Desktop switch detected (attempt 1)").size(), switched ? 1u : 0u) << switched;
    EXPECT_EQ(r.lines_with("Capture error: XShmGetImage: BadMatch").empty(), switched) << switched;
    EXPECT_EQ(r.w.gdi_grabs > 0, switched) << switched;
  }
}

TEST(CaptureLoop, ClosedChannelEndsTheLoopNormally) {
  LoopRun r;
  r.stop_when([] { return false; },
              [&] {
                if (r.w.acquires.size() == 3) r.sink.closed = true;
              });
  ASSERT_TRUE(r.run().ok());
  auto events = r.log.sink().events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].message, "Direct capture: frame channel closed, stopping");
  EXPECT_EQ(events.back().message, "Direct capture loop ended after 2 frames");
}

TEST(CaptureLoop, SetUpFailures) {
  {
    LoopRun r;
    r.w.dxgi.create = base::Err("no encoder");
    EXPECT_EQ(r.run().error(), "Failed to create GPU pipeline: no encoder");
  }
  {
    LoopRun r;
    r.w.dxgi.create = testing::duplication_unavailable("XOpenDisplay failed");
    r.w.gdi_create = base::Err("Failed to get screen dimensions");
    EXPECT_EQ(r.run().error(), "XGetImage fallback initialization failed: Failed to get screen dimensions");
  }
  {
    LoopRun r;
    r.w.dxgi.access = testing::desktop_switched("Desktop switched (display switch or login) - ACCESS_LOST");
    r.w.gdi_create = base::Err("Failed to get screen dimensions");
    EXPECT_EQ(r.run().error(), "Both XShm and XGetImage failed: Failed to get screen dimensions");
  }
  {
    // Only the kind counts: a file the encoder may not open, or a text that merely mentions
    // access, is a plain failure and no reason for the fallback grabber.
    for (const base::Err& e :
         {base::os_error("open /dev/dri/renderD128", EACCES), base::Err("vaapi: access denied to the render node")}) {
      LoopRun r;
      r.w.dxgi.create = e;
      EXPECT_EQ(r.run().error(), "Failed to create GPU pipeline: " + e.text);
      EXPECT_EQ(r.w.created.size(), 1u) << "no encoder-only pipeline";
    }
  }
  {
    // An unavailable desktop at start: the encoder-only XGetImage pipeline at its caps.
    LoopRun r;
    r.w.dxgi.create = testing::duplication_unavailable("MIT-SHM extension unavailable");
    r.stop_when([&] { return r.w.gdi_grabs >= 2; });
    ASSERT_TRUE(r.run().ok());
    ASSERT_GE(r.w.created.size(), 2u);
    EXPECT_FALSE(r.w.created[1].options.use_duplication);
    EXPECT_EQ(r.w.created[1].options.fps, 30u);
    EXPECT_EQ(r.w.created[1].options.bitrate_kbps, 15000u);
    EXPECT_EQ(r.lines_with("Initial XGetImage fallback ready: 1920x1080 while XShm is unavailable").size(), 1u);
  }
}

TEST(CaptureLoopHelpers, DesktopSwitchErrorsAndDurations) {
  struct Case {
    base::ErrorKind kind;
    bool desktop_switch;
  } cases[] = {{base::ErrorKind::desktop_switched, true}, {base::ErrorKind::access_lost, true},
               {base::ErrorKind::access_denied, false},   {base::ErrorKind::os, false},
               {base::ErrorKind::timed_out, false},       {base::ErrorKind::other, false}};
  for (auto c : cases) EXPECT_EQ(is_desktop_switch_error(c.kind), c.desktop_switch) << static_cast<int>(c.kind);
  EXPECT_EQ(format_duration(2s), "2s");
  EXPECT_EQ(format_duration(60s), "60s");
  EXPECT_EQ(format_duration(4600ms), "4.6s");
  EXPECT_EQ(format_duration(400ms), "400ms");
  EXPECT_EQ(format_duration(12us), "12µs");
  EXPECT_EQ(format_duration(7ns), "7ns");
}

}  // namespace
}  // namespace direct_capture
