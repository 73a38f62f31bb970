#include "gpu_pipeline/gpu_pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "fake_encoder.h"
#include "logging/setup.h"
#include "xvfb.h"

namespace gpu_pipeline {
namespace {

using capture_testing::FakeEncoderLog;

TEST(EncodeSize, LimitTable) {
  struct Case {
    Size capture;
    std::optional<Size> limit;
    Size want;
  } cases[] = {
      {{1920, 1080}, Size{1280, 720}, {1280, 720}},   {{1920, 1080}, Size{1919, 1081}, {1918, 1080}},
      {{1920, 1080}, Size{2560, 1440}, {1920, 1080}}, {{1920, 1080}, Size{0, 720}, {1920, 1080}},
      {{1920, 1080}, Size{1280, 0}, {1920, 1080}},    {{1920, 1080}, Size{1, 1}, {2, 2}},
      {{1921, 1081}, std::nullopt, {1921, 1081}},  // no rounding without a limit
      {{1921, 1081}, Size{1921, 1081}, {1921, 1081}}, {{1921, 1081}, Size{4000, 1080}, {1920, 1080}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_encode_size(c.capture, c.limit), c.want)
        << c.capture.first << "x" << c.capture.second << " limit "
        << (c.limit ? std::to_string(c.limit->first) + "x" + std::to_string(c.limit->second) : "none");
  }
}

// A session of fixed size: every screen, larger or smaller, is scaled to exactly that size.
TEST(EncodeSize, ExactTable) {
  struct Case {
    Size capture;
    std::optional<Size> exact;
    Size want;
  } cases[] = {
      {{1280, 720}, Size{1920, 1080}, {1920, 1080}},  // a screen that shrank under the session
      {{1920, 1080}, Size{1280, 720}, {1280, 720}},   {{1024, 768}, Size{1920, 1080}, {1920, 1080}},
      {{1920, 1080}, Size{1921, 1081}, {1920, 1080}}, {{640, 480}, Size{1, 1}, {2, 2}},
      {{1280, 720}, Size{0, 1080}, {1280, 720}},  // no size at all: the screen's
      {{1281, 721}, std::nullopt, {1281, 721}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_encode_size(c.capture, c.exact, true), c.want)
        << c.capture.first << "x" << c.capture.second << " exact "
        << (c.exact ? std::to_string(c.exact->first) + "x" + std::to_string(c.exact->second) : "none");
  }
}

TEST(GdiUpload, ChecksAndTexts) {
  std::vector<std::uint8_t> buf(1920 * 1080 * 4);
  auto frame = [&](int w, int h, int stride, std::size_t bytes) {
    return gdi_capture::GdiFrame{std::span<const std::uint8_t>(buf.data(), bytes), w, h, stride};
  };
  struct Case {
    gdi_capture::GdiFrame f;
    Size capture;
    const char* want;  // nullptr: passes
  } cases[] = {
      {frame(1920, 1080, 7680, buf.size()), {1920, 1080}, nullptr},
      {frame(1920, 1080, 7680, buf.size()), {2560, 1440}, "Dimension mismatch: expected 2560x1440, got 1920x1080"},
      {frame(1920, 1080, 7679, buf.size()), {1920, 1080}, "Invalid BGRA pitch: expected at least 7680, got 7679"},
      {frame(1920, 1080, 7680, buf.size() - 1),
       {1920, 1080},
       "BGRA buffer too small: expected at least 8294400, got 8294399"},
      // The last row needs only its own bytes, not a whole stride.
      {frame(1900, 1080, 7680, 7680 * 1079 + 7600), {1900, 1080}, nullptr},
      {frame(1920, 0, 7680, 0), {1920, 0}, "BGRA buffer size overflow"},
  };
  for (const auto& c : cases) {
    auto r = check_bgra_frame(c.f, c.capture.first, c.capture.second);
    if (c.want) {
      ASSERT_FALSE(r.ok()) << c.want;
      EXPECT_EQ(r.error(), c.want);
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
    }
  }
}

TEST(GopLength, FollowsFrameRate) {
  EXPECT_EQ(gop_for(0), 20u);
  EXPECT_EQ(gop_for(30), 600u);
  EXPECT_EQ(gop_for(60), 1200u);
}

class X11PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = capture_testing::Xvfb::start(1920, 1080);
    ASSERT_TRUE(x.ok()) << x.error();
    xvfb_ = std::move(*x);
    log_ = std::make_shared<FakeEncoderLog>();
    env_.display = xvfb_->display();
    env_.encoder_factory = capture_testing::fake_encoder_factory(log_);
  }
  std::unique_ptr<GpuPipeline> make(PipelineOptions o = {}) {
    auto p = create_pipeline(o, env_);
    EXPECT_TRUE(p.ok()) << p.error();
    return p.ok() ? std::move(*p) : nullptr;
  }
  // Mean luma of a rectangle of the last picture the encoder got.
  double luma(int x0, int y0, int w, int h) {
    std::lock_guard l(log_->mu);
    double sum = 0;
    for (int y = y0; y < y0 + h; ++y)
      for (int x = x0; x < x0 + w; ++x) sum += log_->last_y[static_cast<std::size_t>(y) * log_->width + x];
    return sum / (w * h);
  }
  // Waits (up to 2 s) for a changed desktop image to reach the encoder.
  bool next_change(GpuPipeline& p) {
    for (int i = 0; i < 20; ++i) {
      auto before = p.frames_converted();
      auto r = p.acquire_frame(false, 100);
      EXPECT_TRUE(r.ok()) << r.error();
      if (p.frames_converted() > before) return true;
    }
    ADD_FAILURE() << "no desktop change arrived";
    return false;
  }
  // Polls until the pointer shape changed (up to 1 s).
  bool next_shape(GpuPipeline& p) {
    p.cursor().shape_changed = false;
    for (int i = 0; i < 20 && !p.cursor().shape_changed; ++i) EXPECT_TRUE(p.acquire_frame(false, 50).ok());
    return p.cursor().shape_changed;
  }

  std::unique_ptr<capture_testing::Xvfb> xvfb_;
  std::shared_ptr<FakeEncoderLog> log_;
  PipelineEnv env_;
};

TEST_F(X11PipelineTest, AccessTestRetainsFrameAndRepeatsItOnIdleDesktop) {
  logging::ScopedCapture cap("info");
  auto p = make();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->capture_width(), 1920u);
  EXPECT_EQ(p->capture_height(), 1080u);
  EXPECT_EQ(p->encode_width(), 1920u);
  ASSERT_TRUE(p->test_desktop_access().ok());
  EXPECT_TRUE(p->has_frame());
  EXPECT_EQ(p->frame_count(), 1u);
  EXPECT_EQ(p->frames_converted(), 0u);
  EXPECT_TRUE(log_->timestamps.empty()) << "the retained frame is not encoded";

  // Idle desktop: repeat encodes the retained picture at once; without repeat nothing comes.
  auto r = p->acquire_frame(true, 0);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_TRUE((*r)->keyframe);
  EXPECT_LT((*r)->timestamp_us, 2'000'000u);
  auto none = p->acquire_frame(false, 150);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(p->frame_count(), 1u) << "repeats do not count as acquired frames";

  auto lines = cap.short_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "INFO velmora_host::gpu_pipeline: Desktop accessibility test passed; retained initial frame"),
            lines.end());
}

TEST_F(X11PipelineTest, ConvertsToStudioRangeAndFollowsDamage) {
  auto p = make();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->test_desktop_access().ok());
  ASSERT_TRUE(capture_testing::paint_root(xvfb_->display(), 0xffffff).ok());
  ASSERT_TRUE(next_change(*p));
  EXPECT_NEAR(luma(0, 0, 64, 64), 235, 1.0);

  auto w = capture_testing::TestWindow::create(xvfb_->display(), 100, 100, 200, 200, 0x000000);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(next_change(*p));
  EXPECT_NEAR(luma(120, 120, 100, 100), 16, 1.0);
  EXPECT_NEAR(luma(600, 600, 64, 64), 235, 1.0);
}

TEST_F(X11PipelineTest, DownscalesToTheLimit) {
  PipelineOptions o;
  o.output_limit = Size{1280, 720};
  auto p = make(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->encode_width(), 1280u);
  EXPECT_EQ(p->encode_height(), 720u);
  EXPECT_EQ(log_->width, 1280u);
  ASSERT_TRUE(p->test_desktop_access().ok());
  auto r = p->acquire_frame(true, 0);
  ASSERT_TRUE(r.ok() && r->has_value()) << (r.ok() ? "none" : r.error());
}

TEST_F(X11PipelineTest, ScalesASmallerScreenUpToTheExactSize) {
  PipelineOptions o;
  o.output_limit = Size{2560, 1440};
  o.exact_output = true;
  auto p = make(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->capture_width(), 1920u);
  EXPECT_EQ(p->encode_width(), 2560u);
  EXPECT_EQ(p->encode_height(), 1440u);
  EXPECT_EQ(log_->width, 2560u);
  ASSERT_TRUE(p->test_desktop_access().ok());
  ASSERT_TRUE(capture_testing::paint_root(xvfb_->display(), 0xffffff).ok());
  ASSERT_TRUE(next_change(*p));
  // The whole picture is the screen's: white to its far corner.
  EXPECT_NEAR(luma(0, 0, 64, 64), 235, 1.0);
  EXPECT_NEAR(luma(2496, 1376, 64, 64), 235, 1.0);
  // A part that changed lands where the scale puts it (x 4/3).
  auto w = capture_testing::TestWindow::create(xvfb_->display(), 300, 300, 300, 300, 0x000000);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE(next_change(*p));
  EXPECT_NEAR(luma(420, 420, 360, 360), 16, 1.0);
  EXPECT_NEAR(luma(2496, 1376, 64, 64), 235, 1.0);
}

TEST_F(X11PipelineTest, GdiVariantHasNoDuplication) {
  PipelineOptions o;
  o.use_duplication = false;
  auto p = make(o);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->has_duplication());
  EXPECT_EQ(p->test_desktop_access().error(), "XShm capture unavailable for XGetImage pipeline");
  EXPECT_EQ(p->acquire_frame(true, 0).error(), "XShm capture unavailable for XGetImage pipeline");

  std::vector<std::uint8_t> bgra(1920 * 1080 * 4, 0xff);
  auto r = p->encode_bgra_frame({bgra, 1920, 1080, 7680});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->has_value());
  EXPECT_TRUE(p->has_frame());
  EXPECT_NEAR(luma(0, 0, 64, 64), 235, 1.0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(p->encode_bgra_frame({bgra, 1920, 1080, 7680}).ok());
  std::lock_guard l(log_->mu);
  ASSERT_EQ(log_->timestamps.size(), 2u);
  EXPECT_GT(log_->timestamps[1], log_->timestamps[0]) << "XGetImage pictures get increasing times";
}

TEST_F(X11PipelineTest, ReportsPointerPositionAndShape) {
  auto p = make();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->test_desktop_access().ok());
  EXPECT_TRUE(p->cursor().shape_valid) << "the initial shape is read at start";

  ASSERT_EQ(capture_testing::run(xvfb_->display(), {"xdotool", "mousemove", "300", "400"}).exit_code, 0);
  ASSERT_TRUE(p->acquire_frame(true, 0).ok());
  EXPECT_EQ(p->cursor().x, 300);
  EXPECT_EQ(p->cursor().y, 400);
  EXPECT_TRUE(p->cursor().visible);

  // A big cursor, then a small one: the shape buffer holds exactly the current shape.
  auto big = capture_testing::TestWindow::create(xvfb_->display(), 0, 0, 200, 200, 0x202020);
  auto small = capture_testing::TestWindow::create(xvfb_->display(), 400, 0, 200, 200, 0x404040);
  ASSERT_TRUE(big.ok() && small.ok());
  (*big)->set_box_cursor(64);
  (*small)->set_box_cursor(8);
  ASSERT_EQ(capture_testing::run(xvfb_->display(), {"xdotool", "mousemove", "100", "100"}).exit_code, 0);
  ASSERT_TRUE(next_shape(*p));
  EXPECT_EQ(p->cursor().shape_width, 64u);
  EXPECT_EQ(p->cursor().shape_height, 64u);
  EXPECT_EQ(p->cursor().shape_pitch, 256u);
  EXPECT_EQ(p->cursor().shape_type, 2u);
  EXPECT_EQ(p->cursor().hotspot_x, 32);
  EXPECT_EQ(p->cursor().shape.size(), 64u * 64 * 4);

  ASSERT_EQ(capture_testing::run(xvfb_->display(), {"xdotool", "mousemove", "500", "100"}).exit_code, 0);
  ASSERT_TRUE(next_shape(*p));
  EXPECT_EQ(p->cursor().shape_width, 8u);
  EXPECT_EQ(p->cursor().shape.size(), 8u * 8 * 4) << "no stale bytes of the bigger shape";
  EXPECT_EQ(p->cursor().x, 500);
  EXPECT_EQ(p->cursor().shape[3], 0xff) << "opaque pixels";
}

TEST_F(X11PipelineTest, LostDisplayIsADesktopSwitch) {
  auto p = make();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->test_desktop_access().ok());
  xvfb_->stop();
  auto r = p->acquire_frame(false, 150);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Desktop switched (display switch or login)");
  EXPECT_EQ(r.kind(), base::ErrorKind::desktop_switched);
  auto access = p->test_desktop_access();
  EXPECT_EQ(access.error(), "Desktop switched (display switch or login) - ACCESS_LOST");
  EXPECT_EQ(access.kind(), base::ErrorKind::desktop_switched);
  // No display at all: creation fails with a duplication error, which the capture loop answers
  // with its fallback grabber.
  auto again = create_pipeline({}, env_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().rfind("DuplicateOutput: ", 0), 0u) << again.error();
  EXPECT_EQ(again.kind(), base::ErrorKind::access_lost);
}

}  // namespace
}  // namespace gpu_pipeline
