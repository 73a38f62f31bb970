#include "capture_helper/capture_loop.h"

#include <gtest/gtest.h>

#include "capture_helper/frame_record.h"
#include "fake_backend.h"
#include "logging/setup.h"

namespace capture_helper {
namespace {

using namespace std::chrono_literals;
using direct_capture::testing::FakePipeline;
using direct_capture::testing::World;

// Splits what the loop writes back into records.
class RecordingWriter final : public FrameWriter {
 public:
  struct Record {
    FrameHeader header;
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> shape;
  };
  base::Status write(std::span<const std::uint8_t> b) override {
    if (fail_after && writes >= *fail_after) return base::Err("Broken pipe");
    ++writes;
    struct After {
      RecordingWriter& w;
      ~After() {
        if (w.after_write) w.after_write();
      }
    } after{*this};
    if (b.size() == kFrameHeaderSize && stage == 0) {
      records.push_back(
          {decode_frame_header(std::span<const std::uint8_t, kFrameHeaderSize>(b.data(), kFrameHeaderSize)), {}, {}});
      stage = 1;
    } else if (stage == 1) {
      records.back().payload.assign(b.begin(), b.end());
      stage = records.back().header.shape_follows() ? 2 : 0;
    } else {
      records.back().shape.assign(b.begin(), b.end());
      stage = 0;
    }
    return base::ok();
  }
  std::vector<Record> records;
  std::optional<int> fail_after;
  std::function<void()> after_write;
  int writes = 0;
  int stage = 0;
};

struct LoopRun {
  World w;
  direct_capture::testing::FakeBackend backend{w};
  RecordingWriter out;
  Cells cells;
  LoopEnv env;
  std::uint32_t fps = 60;
  ExactSize exact;
  logging::ScopedCapture log{"velmora_capture=debug"};

  LoopRun() { env.backend = &backend; }
  base::Status run() { return run_capture_loop(out, env, gpu_pipeline::VideoCodec::H264, exact, fps, cells); }
  void stop_when(std::function<bool()> pred) {
    w.tick = [this, pred] {
      if (pred()) cells.running->store(false);
    };
    out.after_write = [this, pred] {
      if (pred()) cells.running->store(false);
    };
  }
  std::vector<std::string> lines_with(std::string_view text) {
    std::vector<std::string> found;
    for (auto& e : log.sink().events())
      if (e.message.find(text) != std::string::npos) found.push_back(e.message);
    return found;
  }
};

TEST(HelperCaptureLoop, FirstPassForcesAKeyFrameAndRecordsCarryTheCursor) {
  LoopRun r;
  r.w.dxgi.key_delay = 0;
  r.w.on_acquire = [](FakePipeline& p) {
    p.cursor().x = -5;
    p.cursor().y = 70000;
    p.cursor().visible = true;
    if (p.frames_submitted() == 1) {
      p.cursor().shape = {1, 2, 3, 4};
      p.cursor().shape_type = 2;
      p.cursor().shape_width = 65537;  // written modulo 65536
      p.cursor().shape_height = 1;
      p.cursor().shape_changed = true;
    }
  };
  r.stop_when([&] { return r.out.records.size() >= 3; });
  ASSERT_TRUE(r.run().ok());
  ASSERT_GE(r.out.records.size(), 3u);
  EXPECT_EQ(r.w.key_requests, 1);
  EXPECT_TRUE(r.out.records[0].header.is_keyframe());
  EXPECT_FALSE(r.out.records[1].header.is_keyframe());
  EXPECT_EQ(r.out.records[0].header.cursor_x, -5);
  EXPECT_EQ(r.out.records[0].header.cursor_visible, 1);
  EXPECT_EQ(r.out.records[0].header.shape_len, 0u) << "the shape arrived after the first record";
  EXPECT_EQ(r.out.records[1].shape, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(r.out.records[1].header.shape_width, 1);
  EXPECT_EQ(r.out.records[2].header.shape_present, 0) << "a shape travels once";
  EXPECT_EQ(r.out.records[2].header.shape_type, 2);
  EXPECT_EQ(r.cells.screen_width->load(), 1920u);
  ASSERT_EQ(r.lines_with("Capture stopped after").size(), 1u);
}

TEST(HelperCaptureLoop, QualityCellsAreApplied) {
  LoopRun r;
  int pass = 0;
  std::vector<std::uint32_t> fps_seen;
  r.w.on_acquire = [&](FakePipeline& p) {
    fps_seen.push_back(p.fps());
    ++pass;
    if (pass == 2) r.cells.target_fps->store(121);
    if (pass == 3) r.cells.target_fps->store(0);
    if (pass == 4) r.cells.target_fps->store(120);
    if (pass == 5) r.cells.target_bitrate_kbps->store(5000);
    if (pass == 7) r.cells.target_bitrate_kbps->store(0);
  };
  r.stop_when([&] { return pass >= 9; });
  ASSERT_TRUE(r.run().ok());
  EXPECT_EQ(fps_seen.at(3), 60u) << "121 and 0 are ignored";
  EXPECT_EQ(fps_seen.at(4), 120u);
  EXPECT_EQ(r.w.bitrates, (std::vector<std::uint32_t>{5000}));
  EXPECT_EQ(r.lines_with("FPS change requested").size(), 1u);
  EXPECT_EQ(r.lines_with("FPS changed to 120 (frame interval: 8.333ms)").size(), 1u);
  EXPECT_EQ(r.lines_with("Bitrate changed to 5000kbps").size(), 1u);
}

TEST(HelperCaptureLoop, ARefusedBitrateIsTriedOncePerNewValue) {
  LoopRun r;
  r.w.dxgi.bitrate_ok = false;
  int pass = 0;
  r.w.on_acquire = [&](FakePipeline&) {
    ++pass;
    if (pass == 2) r.cells.target_bitrate_kbps->store(5000);
    if (pass == 6) r.cells.target_bitrate_kbps->store(20000);  // back to the one in force
    if (pass == 7) r.cells.target_bitrate_kbps->store(5000);
  };
  r.stop_when([&] { return pass >= 10; });
  ASSERT_TRUE(r.run().ok());
  EXPECT_EQ(r.w.bitrates, (std::vector<std::uint32_t>{5000, 5000}));
  EXPECT_EQ(r.lines_with("Failed to set bitrate: Dynamic bitrate change not supported: fake").size(), 2u);
}

TEST(HelperCaptureLoop, EmptyOutputWritesNoRecordAndKeepsThePendingShape) {
  LoopRun r;
  int pass = 0;
  // The fake delivers a unit each pass; the second pass's unit is emptied by a writer-side
  // check instead: the loop must not write a record for an empty payload, so emulate with a
  // pipeline that yields none and a shape that waits for the next record.
  r.w.on_acquire = [&](FakePipeline& p) {
    ++pass;
    if (pass == 2) {
      p.cursor().shape = {9};
      p.cursor().shape_changed = true;
      p.script.delivers = false;
    } else {
      p.script.delivers = true;
    }
  };
  r.stop_when([&] { return r.out.records.size() >= 2; });
  ASSERT_TRUE(r.run().ok());
  ASSERT_GE(r.out.records.size(), 2u);
  EXPECT_EQ(r.out.records[1].shape, (std::vector<std::uint8_t>{9}));
}

TEST(HelperCaptureLoop, StillDesktopIsNudgedAfterJustOverTwoSeconds) {
  LoopRun r;
  r.w.dxgi.delivers = false;
  std::vector<double> nudges;
  int seen = 0;
  r.w.tick = [&] {
    if (r.w.invalidates != seen) {
      seen = r.w.invalidates;
      nudges.push_back(r.w.seconds());
    }
    if (r.w.seconds() > 7) r.cells.running->store(false);
  };
  ASSERT_TRUE(r.run().ok());
  ASSERT_GE(nudges.size(), 3u);
  EXPECT_GT(nudges[0], 2.0);
  EXPECT_LT(nudges[0], 2.02);
  EXPECT_NEAR(nudges[1] - nudges[0], 2.0, 0.02);
  EXPECT_EQ(r.lines_with("Forced desktop refresh (no frames for 2s)").size(), nudges.size());
}

TEST(HelperCaptureLoop, OneSwitchRebuildsTheSecondFallsBackToTheGrabber) {
  LoopRun r;
  r.w.dxgi.acquire_error = direct_capture::testing::desktop_switched();
  r.w.gdi_variant.width = 1920;
  r.stop_when([&] { return r.out.records.size() >= 2; });
  ASSERT_TRUE(r.run().ok());
  EXPECT_EQ(r.lines_with("GPU pipeline reinitialized: 1920x1080").size(), 1u);
  EXPECT_EQ(r.lines_with("Forcing XGetImage fallback after 2 failed desktop switch attempts").size(), 1u);
  ASSERT_GE(r.out.records.size(), 2u);
  for (auto& rec : r.out.records) {
    EXPECT_EQ(rec.header.timestamp_us, 0u) << "XGetImage records carry no time";
    EXPECT_EQ(rec.header.cursor_visible, 0);
    EXPECT_EQ(rec.header.shape_present, 0);
  }
}

// A change of the foreground session is followed like a switch, though the old display still
// delivers: the display is followed, the pipeline rebuilt once, and the stream goes on.
TEST(HelperCaptureLoop, AChangedActiveSessionIsFollowedAndThePipelineRebuilt) {
  LoopRun r;
  int switches = 0;
  bool changed = false;
  r.env.switch_to_input_desktop = [&] { return ++switches, true; };
  r.env.input_desktop_changed = [&] { return std::exchange(changed, false); };
  r.out.after_write = [&] {
    if (r.out.records.size() == 2 && r.w.created.size() == 1) changed = true;
    if (r.out.records.size() >= 4) r.cells.running->store(false);
  };
  ASSERT_TRUE(r.run().ok());
  EXPECT_EQ(switches, 1);
  ASSERT_EQ(r.w.created.size(), 2u);
  EXPECT_TRUE(r.w.created[1].options.use_duplication);
  EXPECT_EQ(r.lines_with("Desktop switched, attempt 1 - error: Active session changed").size(), 1u);
  EXPECT_EQ(r.lines_with("Switched to new desktop, attempting capture...").size(), 1u);
  EXPECT_EQ(r.lines_with("GPU pipeline reinitialized: ").size(), 1u);
  EXPECT_GE(r.out.records.size(), 4u);
}

TEST(HelperCaptureLoop, GrabberModeProbesForDuplicationEveryFiveSeconds) {
  LoopRun r;
  r.w.next.push_back({});  // the first pipeline
  auto failing = direct_capture::testing::PipelineScript{};
  failing.acquire_error = direct_capture::testing::desktop_switched();
  r.w.dxgi = failing;
  r.w.next.front().acquire_error = direct_capture::testing::desktop_switched();
  r.w.tick = [&] {
    if (r.w.seconds() > 11.5) r.cells.running->store(false);
  };
  // XGetImage records take time to grab and encode.
  r.out.after_write = [&] {
    r.w.clock.advance(5ms);
    if (r.w.seconds() > 11.5) r.cells.running->store(false);
  };
  ASSERT_TRUE(r.run().ok());
  std::vector<double> probes;
  for (auto& c : r.w.created)
    if (c.options.use_duplication) probes.push_back(c.at);
  // The first pipeline, the rebuild after the first switch, then one probe per 5 s.
  ASSERT_GE(probes.size(), 4u);
  EXPECT_NEAR(probes[3] - probes[2], 5.0, 0.3);
  EXPECT_TRUE(r.lines_with("Restored XShm capture").empty());
}

TEST(HelperCaptureLoop, RestoreIsVerifiedByARealFrame) {
  LoopRun r;
  r.w.dxgi.acquire_error = direct_capture::testing::desktop_switched();
  bool healed = false;
  r.out.after_write = [&] {
    r.w.clock.advance(5ms);
    r.w.tick();
  };
  r.w.tick = [&] {
    if (!healed && r.w.seconds() > 1.0) {
      healed = true;
      r.w.dxgi.acquire_error.reset();
    }
    if (!r.lines_with("Restored XShm capture").empty() && r.out.records.size() > 3) r.cells.running->store(false);
    if (r.w.seconds() > 20) r.cells.running->store(false);
  };
  ASSERT_TRUE(r.run().ok());
  EXPECT_EQ(r.lines_with("XShm restore verified with actual frame on attempt 1").size(), 1u);
  EXPECT_NE(r.out.records.back().header.timestamp_us, 0u) << "duplication records carry their time again";
}

TEST(HelperCaptureLoop, GrabberSetupFailuresEndAfterTen) {
  LoopRun r;
  r.w.dxgi.acquire_error = direct_capture::testing::desktop_switched();
  r.w.gdi_create = base::Err("no screen");
  auto s = r.run();
  ASSERT_FALSE(s.ok());
  // Rebuilt pipelines fail within a second of being built, so the count climbs.
  EXPECT_EQ(s.error(), "All capture methods failed");
  // Each round counts the switch within a second of the rebuild and the failed set-up.
  EXPECT_EQ(r.lines_with("XGetImage capture init failed: no screen").size(), 5u);
}

TEST(HelperCaptureLoop, GrabberModeErrorsEndAfterThirty) {
  LoopRun r;
  r.w.dxgi.acquire_error = direct_capture::testing::desktop_switched();
  r.w.dxgi.access = direct_capture::testing::desktop_switched();  // restore probes never prime
  r.w.next.push_back({});
  r.w.next.front().acquire_error = direct_capture::testing::desktop_switched();
  r.w.gdi_error = "grab failed";
  auto s = r.run();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "XGetImage capture failed repeatedly");
  EXPECT_EQ(r.lines_with("XGetImage mode error: XGetImage capture failed: grab failed").size(), 30u);
  EXPECT_EQ(r.lines_with("Too many consecutive XGetImage failures, giving up").size(), 1u);
}

TEST(HelperCaptureLoop, WriteFailureEndsWithTheCountOfWholeRecords) {
  LoopRun r;
  r.out.fail_after = 7;  // three records of two writes, then the header of the fourth
  ASSERT_TRUE(r.run().ok());
  EXPECT_EQ(r.lines_with("Failed to write frame data").size(), 1u);
  EXPECT_EQ(r.lines_with("Capture stopped after 3 frames").size(), 1u);
}

TEST(HelperCaptureLoop, ExactSizeAndCodecAreEnforced) {
  LoopRun r;
  r.exact = std::pair<std::uint32_t, std::uint32_t>{1280, 720};
  r.stop_when([&] { return !r.out.records.empty(); });
  ASSERT_TRUE(r.run().ok());
  EXPECT_EQ(r.cells.screen_width->load(), 1280u);
  EXPECT_EQ(r.cells.screen_height->load(), 720u);

  LoopRun wrong;
  wrong.w.dxgi.follow_requested_codec = false;
  wrong.w.dxgi.codec = gpu_pipeline::VideoCodec::H265;
  auto s = wrong.run();
  EXPECT_EQ(s.error(), "Requested H.264 but capture pipeline produced H.265/HEVC; refusing mixed bitstream");
}

TEST(HelperCaptureLoop, ASwitchAtStartFollowsTheDisplayInsteadOfFailing) {
  LoopRun r;
  r.w.next.push_back({});
  r.w.next.front().access = direct_capture::testing::desktop_switched();
  r.stop_when([&] { return !r.out.records.empty(); });
  EXPECT_TRUE(r.run().ok());
  EXPECT_FALSE(r.out.records.empty());
}

}  // namespace
}  // namespace capture_helper
