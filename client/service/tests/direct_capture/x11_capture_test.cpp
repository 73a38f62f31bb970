// The in-process capture end to end on a private Xvfb: real duplication, conversion and the
// machine's software H.264 encoder, checked with ffprobe and ffmpeg.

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
  capture_testing::run(":0", {"ffmpeg", "-v", "error", "-y", "-f", "h264", "-i", h264.string(), "-vf",
                              "scale=240:135", "-f", "rawvideo", "-pix_fmt", "gray", raw.string()});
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
    for (auto& r : got) out.write(reinterpret_cast<const char*>(r.frame.data.data()), std::streamsize(r.frame.data.size()));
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

}  // namespace
}  // namespace direct_capture
