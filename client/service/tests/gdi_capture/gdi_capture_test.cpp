#include "gdi_capture/gdi_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>

#include "xvfb.h"

namespace gdi_capture {
namespace {

TEST(GdiCapture, GrabsTopDownAndKeepsOneConnection) {
  auto x = capture_testing::Xvfb::start(1920, 1080);
  ASSERT_TRUE(x.ok()) << x.error();
  auto& xvfb = **x;
  ASSERT_TRUE(capture_testing::paint_root(xvfb.display(), 0x000000).ok());
  // A red band over the top rows only.
  auto band = capture_testing::TestWindow::create(xvfb.display(), 0, 0, 1920, 10, 0xff0000);
  ASSERT_TRUE(band.ok());

  auto cap = XGdiCapture::create(xvfb.display());
  ASSERT_TRUE(cap.ok()) << cap.error();
  EXPECT_EQ((*cap)->width(), 1920);
  EXPECT_EQ((*cap)->height(), 1080);
  EXPECT_EQ((*cap)->desktop_name(), std::nullopt) << "bound to no desktop before the first grab";

  auto f = (*cap)->capture_frame();
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->data.size(), 8'294'400u);
  EXPECT_EQ(f->stride, 7680);
  // Blue, green, red: the first row is the top of the screen.
  EXPECT_EQ(f->data[0], 0x00);
  EXPECT_EQ(f->data[2], 0xff);
  EXPECT_EQ(f->data[7680 * 1079 + 2], 0x00);
  EXPECT_EQ((*cap)->desktop_name(), "Default");

  const auto* conn = (*cap)->desktop();
  ASSERT_TRUE((*cap)->capture_frame().ok());
  EXPECT_EQ((*cap)->desktop(), conn) << "a second grab reuses the display connection";

  // The display goes away and comes back: the grab fails, then follows the new server.
  xvfb.stop();
  auto lost = (*cap)->capture_frame();
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().rfind("XGetImage failed", 0), 0u) << lost.error();
  EXPECT_EQ((*cap)->desktop_name(), std::nullopt);
  ASSERT_TRUE(xvfb.restart().ok());
  auto back = (*cap)->capture_frame();
  EXPECT_TRUE(back.ok()) << back.error();
  EXPECT_EQ((*cap)->desktop_name(), "Default");
}

TEST(GdiCapture, NoDisplayMeansNoScreenSize) {
  auto cap = XGdiCapture::create(":9999");
  ASSERT_FALSE(cap.ok());
  EXPECT_EQ(cap.error(), "Failed to get screen dimensions");
  EXPECT_EQ(desktop_name(nullptr, true), std::nullopt);
}

// The screen saver and the session's lock show as desktops of their own, so that the capture
// loop dismisses the one and does not take the other for the user's desktop.
TEST(GdiCapture, TheScreenSaverAndTheLockScreenAreNamed) {
  auto x = capture_testing::Xvfb::start(320, 240);
  ASSERT_TRUE(x.ok()) << x.error();
  auto& xvfb = **x;
  auto locked = std::make_shared<std::atomic<bool>>(false);
  auto cap = XGdiCapture::create(xvfb.display(), [locked] { return locked->load(); });
  ASSERT_TRUE(cap.ok()) << cap.error();
  ASSERT_TRUE((*cap)->capture_frame().ok());
  EXPECT_EQ((*cap)->desktop_name(), "Default");
  locked->store(true);
  EXPECT_EQ((*cap)->desktop_name(), "lock-screen");
  locked->store(false);
  auto xset = [&](const char* what) {
    return std::system(("DISPLAY=" + xvfb.display() + " /usr/bin/xset s " + what).c_str());
  };
  ASSERT_EQ(xset("activate"), 0);
  EXPECT_EQ((*cap)->desktop_name(), "screen-saver");
  locked->store(true);
  EXPECT_EQ((*cap)->desktop_name(), "screen-saver") << "the saver is what shows over the lock";
  ASSERT_EQ(xset("reset"), 0);
  EXPECT_EQ((*cap)->desktop_name(), "lock-screen");
}

}  // namespace
}  // namespace gdi_capture
