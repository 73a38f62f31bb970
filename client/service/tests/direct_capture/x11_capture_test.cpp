// The in-process capture end to end on a private Xvfb (or, where the screen must change size, a
// private Xorg with the dummy driver): real duplication, conversion and the machine's software
// H.264 encoder, checked with ffprobe and ffmpeg.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "direct_capture/direct_capture.h"
#include "gpu_pipeline/codec_probe.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "xvfb.h"

namespace direct_capture {
namespace {

using namespace std::chrono_literals;

struct Received {
  capture_receiver::EncodedFrame frame;
  double at;  // seconds since the start
};

std::filesystem::path temp_file(const char* name) {
  return std::filesystem::temp_directory_path() / fmt::format("velmora_capture_{}_{}", getpid(), name);
}

// Luma of the decoded pictures, scaled to 240x135, one vector per picture.
std::vector<std::vector<std::uint8_t>> decode_gray(const std::filesystem::path& h264) {
  auto raw = temp_file("gray.raw");
  capture_testing::run(":0", {"ffmpeg", "-v", "error", "-y", "-f", "h264", "-i", h264.string(), "-vf", "scale=240:135",
                              "-f", "rawvideo", "-pix_fmt", "gray", raw.string()});
  std::ifstream in(raw, std::ios::binary);
  std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(raw);
  std::vector<std::vector<std::uint8_t>> pictures;
  for (std::size_t off = 0; off + 240 * 135 <= all.size(); off += 240 * 135)
    pictures.emplace_back(all.begin() + off, all.begin() + off + 240 * 135);
  return pictures;
}

TEST(X11DirectCapture, FiveSecondsOfDesktopDecodeAndFollowWindowAndPointer) {
  logging::ScopedCapture log("warn");
  auto x = capture_testing::Xvfb::start(1920, 1080);
  ASSERT_TRUE(x.ok()) << x.error();
  const std::string display = (*x)->display();
  ASSERT_TRUE(capture_testing::paint_root(display, 0x101010).ok());
  auto win = capture_testing::TestWindow::create(display, 100, 100, 300, 300, 0xffffff);
  auto cursor_box = capture_testing::TestWindow::create(display, 1500, 100, 200, 200, 0x303030);
  ASSERT_TRUE(win.ok() && cursor_box.ok());
  (*cursor_box)->set_box_cursor(32);

  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  DirectCapture capture(gpu_pipeline::system_encoders());
  capture.backend_factory = [display] { return make_x11_backend(gpu_pipeline::system_encoders(), display); };
  capture.bitrate_kbps->store(8000);
  // A modest rate, so that a machine busy with other builds still keeps it.
  constexpr std::uint32_t kFps = 15;
  capture.fps->store(kFps);
  auto rx = capture.start(kFps);
  ASSERT_TRUE(rx.ok()) << rx.error();

  const auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  // The desktop changes while the capture runs.
  std::thread actor([&] {
    auto at = [&](double s) { std::this_thread::sleep_until(t0 + std::chrono::duration<double>(s)); };
    at(1.5);
    capture_testing::run(display, {"xdotool", "windowmove", std::to_string((*win)->id()), "1200", "600"});
    at(2.5);
    capture_testing::run(display, {"xdotool", "mousemove", "640", "360"});
    at(3.5);
    capture_testing::run(display, {"xdotool", "mousemove", "1600", "200"});
  });

  std::vector<Received> got;
  while (elapsed() < 5.0) {
    auto f = rt.block_on(rx->recv());
    ASSERT_TRUE(f) << "the capture ended early";
    got.push_back({std::move(*f), elapsed()});
  }
  actor.join();
  capture.stop();
  // Stopping closes the channel after what was queued.
  int after_stop = 0;
  while (rt.block_on(rx->recv())) ++after_stop;
  EXPECT_LE(after_stop, 1);

  // Frames keep coming and never faster than asked; the rate kept is measured in bench/capture.
  // Two-second halves, so that a machine loaded by other builds may stall a moment.
  std::size_t per_half[2] = {};
  for (auto& r : got)
    if (r.at >= 0.5 && r.at < 4.5) ++per_half[static_cast<int>((r.at - 0.5) / 2)];
  for (std::size_t n : per_half) EXPECT_GE(n, 1u) << "two seconds without a frame";
  EXPECT_LE(per_half[0] + per_half[1], 4u * kFps + 1);
  EXPECT_TRUE(got.front().frame.is_keyframe);
  EXPECT_GT(got.back().frame.capture_fps, 0.0);
  EXPECT_GT(got.back().frame.encode_fps, 0.0);

  // The concatenated access units decode, the first as a key frame.
  auto h264 = temp_file("stream.h264");
  {
    std::ofstream out(h264, std::ios::binary);
    for (auto& r : got)
      out.write(reinterpret_cast<const char*>(r.frame.data.data()), std::streamsize(r.frame.data.size()));
  }
  auto probe = capture_testing::run(display, {"ffprobe", "-v", "error", "-f", "h264", "-show_entries",
                                              "frame=key_frame", "-of", "csv=p=0", h264.string()});
  ASSERT_EQ(probe.exit_code, 0);
  std::istringstream lines(probe.out);
  std::vector<std::string> keys;
  for (std::string l; std::getline(lines, l);)
    if (!l.empty()) keys.push_back(l.substr(0, l.find(',')));
  EXPECT_EQ(keys.size(), got.size()) << "every access unit decodes to a picture";
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.front(), "1");

  // The moved window moved in the pictures.
  auto pictures = decode_gray(h264);
  std::filesystem::remove(h264);
  ASSERT_GE(pictures.size(), 2u);
  auto luma = [](const std::vector<std::uint8_t>& p, int x, int y) { return p[std::size_t(y / 8) * 240 + x / 8]; };
  EXPECT_GT(luma(pictures.front(), 250, 250), 200);
  EXPECT_LT(luma(pictures.front(), 1350, 750), 60);
  EXPECT_LT(luma(pictures.back(), 250, 250), 60);
  EXPECT_GT(luma(pictures.back(), 1350, 750), 200);

  // The pointer: its position as moved, and the new shape when it entered the box window.
  bool saw_position = false;
  for (auto& r : got)
    if (r.frame.cursor_x == 640 && r.frame.cursor_y == 360 && r.frame.cursor_visible) saw_position = true;
  EXPECT_TRUE(saw_position);
  EXPECT_TRUE(got.front().frame.cursor_shape_changed) << "the first frame carries the initial shape";
  const capture_receiver::EncodedFrame* last_shape = nullptr;
  for (auto& r : got)
    if (r.frame.cursor_shape_changed) last_shape = &r.frame;
  ASSERT_TRUE(last_shape);
  EXPECT_NE(last_shape, &got.front().frame) << "the pointer's entry into the box window changed its shape";
  EXPECT_EQ(last_shape->cursor_shape_width, 32);
  EXPECT_EQ(last_shape->cursor_shape_height, 32);
  EXPECT_EQ(last_shape->cursor_shape.size(), 32u * 32 * 4);
  EXPECT_EQ(last_shape->cursor_shape_type, 2);
  EXPECT_EQ(last_shape->cursor_hotspot_x, 16);
  EXPECT_EQ(got.back().frame.cursor_x, 1600);
}

// The sizes of the decoded pictures, in order, and their number.
std::vector<std::string> picture_sizes(const std::string& display, const std::filesystem::path& h264) {
  auto probe = capture_testing::run(display, {"ffprobe", "-v", "error", "-f", "h264", "-show_entries",
                                              "frame=width,height", "-of", "csv=p=0:s=x", h264.string()});
  std::vector<std::string> sizes;
  std::istringstream lines(probe.out);
  // A key frame's line may end with an empty field of its side data.
  for (std::string l; std::getline(lines, l);) {
    while (!l.empty() && l.back() == 'x') l.pop_back();
    if (!l.empty()) sizes.push_back(l);
  }
  return sizes;
}

// The screen shrinks from 1920x1080 to 1280x720 and grows back while the capture runs: frames
// keep coming through each change, the picture shows the new screen within a second, a session
// of fixed size (GameStream) gets it scaled to that size and one without (WebRTC) at its own.
TEST(X11DirectCapture, FollowsTheScreenThroughAShrinkAndBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "Xorg needs root";
  if (::access("/usr/lib/xorg/modules/drivers/dummy_drv.so", R_OK) != 0)
    GTEST_SKIP() << "xserver-xorg-video-dummy is not installed";
  for (bool exact : {true, false}) {
    SCOPED_TRACE(exact ? "exact 1920x1080" : "the screen's size");
    logging::ScopedCapture log("velmora_host::direct_capture=info");
    auto folder = temp_file(exact ? "xorg-exact" : "xorg-plain");
    std::filesystem::create_directories(folder);
    auto x = capture_testing::Xvfb::start_dummy_xorg(folder.string());
    ASSERT_TRUE(x.ok()) << x.error();
    const std::string display = (*x)->display();
    ASSERT_TRUE(capture_testing::paint_root(display, 0x101010).ok());
    auto win = capture_testing::TestWindow::create(display, 0, 0, 640, 360, 0xffffff);
    ASSERT_TRUE(win.ok());

    runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
    std::unique_ptr<DirectCapture> capture;
    if (exact) {
      auto made = DirectCapture::new_exact(gpu_pipeline::system_encoders(), gpu_pipeline::VideoCodec::H264, 1920, 1080);
      ASSERT_TRUE(made.ok()) << made.error();
      capture = std::move(*made);
    } else {
      capture = std::make_unique<DirectCapture>(gpu_pipeline::system_encoders());
    }
    capture->backend_factory = [display] { return make_x11_backend(gpu_pipeline::system_encoders(), display); };
    capture->bitrate_kbps->store(4000);
    constexpr std::uint32_t kFps = 15;
    capture->fps->store(kFps);
    auto rx = capture->start(kFps);
    ASSERT_TRUE(rx.ok()) << rx.error();

    const auto t0 = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
    double changed_at[2] = {0, 0};
    std::thread actor([&] {
      auto at = [&](double s) { std::this_thread::sleep_until(t0 + std::chrono::duration<double>(s)); };
      const char* modes[] = {"1280x720_60", "1920x1080_60"};
      for (int i = 0; i < 2; ++i) {
        at(1.5 + 2.0 * i);
        changed_at[i] = elapsed();
        capture_testing::run(display, {"xrandr", "--output", "DUMMY0", "--mode", modes[i]});
      }
    });
    std::vector<Received> got;
    while (elapsed() < 5.5) {
      auto f = rt.block_on(rx->recv());
      ASSERT_TRUE(f) << "the capture ended early";
      got.push_back({std::move(*f), elapsed()});
    }
    actor.join();
    capture->stop();

    // No second without frames around either change: the capture is rebuilt at once, not retried.
    for (double c : changed_at) {
      for (double from : {c - 0.5, c + 0.5}) {
        auto n = std::count_if(got.begin(), got.end(), [&](auto& r) { return r.at >= from && r.at < from + 1.0; });
        EXPECT_GE(n, 2) << "frames in the second from " << from;
      }
    }
    auto lines_with = [&](std::string_view text) {
      auto events = log.sink().events();
      return std::count_if(events.begin(), events.end(),
                           [&](auto& e) { return e.message.find(text) != std::string::npos; });
    };
    EXPECT_EQ(lines_with("Screen resized to 1280x720; capture rebuilt at once"), 1);
    EXPECT_EQ(lines_with("Screen resized to 1920x1080; capture rebuilt at once"), 1);
    EXPECT_EQ(lines_with("Exact GameStream output requested"), 0);

    auto h264 = temp_file(exact ? "resize-exact.h264" : "resize-plain.h264");
    {
      std::ofstream out(h264, std::ios::binary);
      for (auto& r : got)
        out.write(reinterpret_cast<const char*>(r.frame.data.data()), std::streamsize(r.frame.data.size()));
    }
    auto sizes = picture_sizes(display, h264);
    EXPECT_EQ(sizes.size(), got.size()) << "every access unit decodes to a picture";
    const std::string small = exact ? "1920x1080" : "1280x720";
    std::size_t i = 0;
    for (auto& r : got) {
      if (i >= sizes.size()) break;
      const bool shrunk = r.at > changed_at[0] + 1.0 && r.at < changed_at[1];
      const bool whole = r.at < changed_at[0] || r.at > changed_at[1] + 1.0;
      if (shrunk) EXPECT_EQ(sizes[i], small) << "frame at " << r.at;
      if (whole) EXPECT_EQ(sizes[i], "1920x1080") << "frame at " << r.at;
      ++i;
    }
    // The white window covers half of the smaller screen's width and height: so it does in the
    // shrunk pictures, scaled to the exact size or not.
    auto pictures = decode_gray(h264);
    std::filesystem::remove(h264);
    ASSERT_EQ(pictures.size(), got.size());
    auto luma = [](const std::vector<std::uint8_t>& p, int x, int y) { return p[std::size_t(y) * 240 + x]; };
    for (std::size_t k = 0; k < got.size(); ++k) {
      if (!(got[k].at > changed_at[0] + 1.0 && got[k].at < changed_at[1])) continue;
      EXPECT_GT(luma(pictures[k], 60, 30), 200) << "inside the window, frame at " << got[k].at;
      EXPECT_LT(luma(pictures[k], 160, 100), 60) << "beside it, frame at " << got[k].at;
    }
  }
}

}  // namespace
}  // namespace direct_capture
