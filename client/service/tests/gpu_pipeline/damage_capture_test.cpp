// Damage-driven grabs on a real X server: only the changed parts are fetched and converted, and
// the pictures stay those of the whole screen.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "fake_encoder.h"
#include "gpu_pipeline/gpu_pipeline.h"
#include "gpu_pipeline/nv12_converter.h"
#include "logging/setup.h"
#include "platform/x11/duplication.h"
#include "xvfb.h"

// Last: Xlib's macros (None, Status) clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace gpu_pipeline {
namespace {

using platform::x11::Duplication;
using platform::x11::Rect;

constexpr int kW = 320, kH = 200;

// The screen as XGetImage reads it now, BGRX rows of kW * 4 bytes.
std::vector<std::uint8_t> screen_now(const std::string& display) {
  std::vector<std::uint8_t> out;
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return out;
  XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), 0, 0, kW, kH, AllPlanes, ZPixmap);
  if (img) {
    out.resize(std::size_t(kW) * kH * 4);
    for (int y = 0; y < kH; ++y)
      std::memcpy(out.data() + std::size_t(y) * kW * 4, img->data + y * img->bytes_per_line, kW * 4);
    XDestroyImage(img);
  }
  XCloseDisplay(dpy);
  return out;
}

std::vector<std::uint8_t> mirror(const Duplication& d) {
  std::vector<std::uint8_t> out(std::size_t(kW) * kH * 4);
  for (int y = 0; y < kH; ++y) std::memcpy(out.data() + std::size_t(y) * kW * 4, d.data() + y * d.stride(), kW * 4);
  return out;
}

bool covers(const std::vector<Rect>& rects, const Rect& want) {
  for (int y = want.y; y < want.y + want.height; ++y)
    for (int x = want.x; x < want.x + want.width; ++x) {
      bool in = false;
      for (const auto& r : rects) in = in || (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
      if (!in) return false;
    }
  return true;
}

std::int64_t area(const std::vector<Rect>& rects) {
  std::int64_t a = 0;
  for (const auto& r : rects) a += std::int64_t(r.width) * r.height;
  return a;
}

class DamageCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = capture_testing::Xvfb::start(kW, kH);
    ASSERT_TRUE(x.ok()) << x.error();
    xvfb_ = std::move(*x);
    ASSERT_TRUE(capture_testing::paint_root_noise(xvfb_->display()).ok());
  }
  // Grabs until a change arrives (up to 2 s).
  bool next_frame(Duplication& d) {
    for (int i = 0; i < 20; ++i)
      if (d.acquire(100).status == Duplication::Outcome::Frame) return true;
    return false;
  }
  // A pipeline on the screen that encodes into `log`.
  base::Result<std::unique_ptr<GpuPipeline>> pipeline(std::shared_ptr<capture_testing::FakeEncoderLog> log) {
    PipelineEnv env;
    env.display = xvfb_->display();
    env.encoder_factory = capture_testing::fake_encoder_factory(std::move(log));
    env.refresh = std::make_shared<std::atomic<bool>>(false);
    return create_pipeline({}, env);
  }
  // Takes every change, then encodes the picture once more: its luma is the conversion of the
  // whole screen as it is.
  void expect_picture_is_screen(GpuPipeline& p, capture_testing::FakeEncoderLog& log, const char* step) {
    SCOPED_TRACE(step);
    auto conv = Nv12Converter::create(kW, kH, kW, kH);
    ASSERT_TRUE(conv.ok());
    for (int i = 0; i < 50; ++i) {
      const auto before = p.frames_converted();
      ASSERT_TRUE(p.acquire_frame(false, 40).ok());
      if (p.frames_converted() == before) break;
    }
    ASSERT_TRUE(p.acquire_frame(true, 0).ok());
    auto screen = screen_now(xvfb_->display());
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_NV12;
    f->width = kW;
    f->height = kH;
    ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
    ASSERT_TRUE(conv->convert(screen.data(), kW * 4, f).ok());
    std::vector<std::uint8_t> want(std::size_t(kW) * kH);
    for (int y = 0; y < kH; ++y) std::memcpy(want.data() + std::size_t(y) * kW, f->data[0] + y * f->linesize[0], kW);
    av_frame_free(&f);
    std::lock_guard l(log.mu);
    EXPECT_EQ(log.last_y, want);
  }
  // Takes every notification still pending, so that the next change stands alone.
  void settle(Duplication& d) {
    for (int i = 0; i < 50 && d.acquire(40).status == Duplication::Outcome::Frame; ++i) {
    }
  }
  std::unique_ptr<capture_testing::Xvfb> xvfb_;
};

TEST_F(DamageCapture, GrabsOnlyChangedRectanglesAndKeepsTheWholeScreen) {
  auto d = Duplication::create(xvfb_->display());
  ASSERT_TRUE(d.ok()) << d.error();
  ASSERT_EQ((*d)->acquire(100).status, Duplication::Outcome::Frame);
  EXPECT_EQ((*d)->damage(), std::vector<Rect>({{0, 0, kW, kH}})) << "the first grab is whole";
  settle(**d);
  EXPECT_EQ((*d)->acquire(0).status, Duplication::Outcome::Timeout) << "nothing changed, nothing grabbed";

  auto win = capture_testing::TestWindow::create(xvfb_->display(), 37, 21, 50, 30, 0xff0000);
  ASSERT_TRUE(win.ok()) << win.error();
  ASSERT_TRUE(next_frame(**d));
  settle(**d);
  EXPECT_EQ(mirror(**d), screen_now(xvfb_->display()));

  // A move damages the old and the new place only.
  (*win)->move(201, 133);
  ASSERT_TRUE(next_frame(**d));
  std::vector<Rect> seen = (*d)->damage();
  for (int i = 0; i < 10 && !covers(seen, {201, 133, 50, 30}); ++i)
    if (next_frame(**d)) seen.insert(seen.end(), (*d)->damage().begin(), (*d)->damage().end());
  EXPECT_TRUE(covers(seen, {37, 21, 50, 30}));
  EXPECT_TRUE(covers(seen, {201, 133, 50, 30}));
  EXPECT_LT(area(seen), std::int64_t(kW) * kH / 2);
  settle(**d);
  EXPECT_EQ(mirror(**d), screen_now(xvfb_->display()));

  (*d)->request_refresh();
  ASSERT_EQ((*d)->acquire(0).status, Duplication::Outcome::Frame);
  EXPECT_EQ((*d)->damage(), std::vector<Rect>({{0, 0, kW, kH}}));
}

// What the encoder gets after partial grabs is the conversion of the whole screen as it is.
TEST_F(DamageCapture, EncoderPictureEqualsWholeConversionAfterPartialUpdates) {
  logging::ScopedCapture quiet("error");
  auto log = std::make_shared<capture_testing::FakeEncoderLog>();
  auto p = pipeline(log);
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_TRUE((*p)->test_desktop_access().ok());
  auto check = [&](const char* step) { expect_picture_is_screen(**p, *log, step); };
  check("start");
  auto win = capture_testing::TestWindow::create(xvfb_->display(), 37, 21, 51, 31, 0x20c040);
  ASSERT_TRUE(win.ok()) << win.error();
  check("window shown at odd bounds");
  (*win)->move(150, 99);
  check("window moved");
  win->reset();
  check("window gone");
}

// A scrolled part is found moved, in the rows it carried unchanged, and the picture made by moving
// them is still the screen's; content moved by an odd number of rows is made anew.
TEST_F(DamageCapture, AScrolledRegionIsMovedNotConvertedAndThePictureStaysTheScreens) {
  logging::ScopedCapture quiet("error");
  auto d = Duplication::create(xvfb_->display());
  ASSERT_TRUE(d.ok()) << d.error();
  auto log = std::make_shared<capture_testing::FakeEncoderLog>();
  auto p = pipeline(log);
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_TRUE((*p)->test_desktop_access().ok());
  expect_picture_is_screen(**p, *log, "start");
  ASSERT_EQ((*d)->acquire(100).status, Duplication::Outcome::Frame);
  settle(**d);
  Display* dpy = XOpenDisplay(xvfb_->display().c_str());
  ASSERT_NE(dpy, nullptr);
  const Window root = DefaultRootWindow(dpy);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  // A terminal of 200 x 136 at (40, 40) scrolls by `by` rows and writes a new band at its foot.
  auto scroll = [&](int by, unsigned long colour) {
    XCopyArea(dpy, root, root, gc, 40, 40 + by, 200, 136 - by, 40, 40);
    XSetForeground(dpy, gc, colour);
    XFillRectangle(dpy, root, gc, 40, 176 - by, 200, by);
    XSync(dpy, False);
  };
  struct Case {
    const char* what;
    int by;
    std::vector<platform::x11::Move> want;
  } cases[] = {
      {"16 rows up", 16, {{{40, 40, 200, 120}, 16}}},
      {"15 rows up: odd, made anew", 15, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scroll(c.by, 0x3080c0);
    std::vector<platform::x11::Move> seen;
    for (int i = 0; i < 5 && next_frame(**d); ++i) seen.insert(seen.end(), (*d)->moves().begin(), (*d)->moves().end());
    EXPECT_EQ(seen, c.want);
    expect_picture_is_screen(**p, *log, c.what);
    settle(**d);
  }
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
}

// The encoder is told which blocks did not change, and no block it is told of changed.
TEST_F(DamageCapture, UnchangedBlocksAreThoseTheScreenDidNotChange) {
  logging::ScopedCapture quiet("error");
  auto log = std::make_shared<capture_testing::FakeEncoderLog>();
  auto p = pipeline(log);
  ASSERT_TRUE(p.ok()) << p.error();
  ASSERT_TRUE((*p)->test_desktop_access().ok());
  auto drain = [&] {
    for (int i = 0; i < 50; ++i) {
      const auto before = (*p)->frames_converted();
      ASSERT_TRUE((*p)->acquire_frame(false, 40).ok());
      if ((*p)->frames_converted() == before) break;
    }
  };
  drain();
  auto win = capture_testing::TestWindow::create(xvfb_->display(), 37, 21, 51, 31, 0x20c040);
  ASSERT_TRUE(win.ok()) << win.error();
  drain();
  for (int step = 0; step < 6; ++step) {
    (*win)->move(40 + step * 37, 30 + step * 23);
    drain();
  }
  ASSERT_TRUE((*p)->acquire_frame(true, 0).ok());  // the same picture again: all unchanged
  {
    std::lock_guard l(log->mu);
    EXPECT_GE(log->pictures_with_blocks, 7);
    EXPECT_EQ(log->flagged_but_changed, 0u);
    // A 51x31 window moving on a 320x200 screen leaves most blocks alone.
    EXPECT_GT(log->blocks_flagged, log->blocks_total * 3 / 4);
  }

  // A picture from another grabber comes without flags, and so does the next screen grab.
  std::vector<std::uint8_t> bgra(std::size_t(kW) * kH * 4, 0x80);
  gdi_capture::GdiFrame gdi;
  gdi.width = kW;
  gdi.height = kH;
  gdi.stride = kW * 4;
  gdi.data = bgra;
  ASSERT_TRUE((*p)->encode_bgra_frame(gdi).ok());
  (*win)->move(10, 10);
  drain();
  std::lock_guard l(log->mu);
  EXPECT_EQ(log->flagged_but_changed, 0u) << "flags against the grey picture";
}

}  // namespace
}  // namespace gpu_pipeline
