// The shared session quality applied to a real exact in-process capture on Xvfb: after a v2
// commit of 1280x720 the pictures ffprobe reads have that size and the capture's bitrate
// control holds the shared bitrate; a capture without adaptive output keeps its size.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "direct_capture/direct_capture.h"
#include "gamestream_host/session_quality.h"
#include "gpu_pipeline/codec_probe.h"
#include "input_sender/direct_input.h"
#include "logging/setup.h"
#include "packets.h"
#include "platform/input/recording.h"
#include "runtime/runtime.h"
#include "xvfb.h"

namespace {

using namespace gamestream_host;
using namespace gs_test;
namespace pi = platform::input;

// Width and height of every picture of an H.264 stream, as ffprobe decodes them.
std::vector<std::string> picture_sizes(const std::vector<capture_receiver::EncodedFrame>& frames) {
  auto path = std::filesystem::temp_directory_path() / fmt::format("velmora_gs_quality_{}.h264", getpid());
  {
    std::ofstream out(path, std::ios::binary);
    for (const auto& f : frames) out.write(reinterpret_cast<const char*>(f.data.data()), std::streamsize(f.data.size()));
  }
  auto probe = capture_testing::run(":0", {"ffprobe", "-v", "error", "-f", "h264", "-show_entries", "frame=width,height",
                                           "-of", "csv=p=0", path.string()});
  std::filesystem::remove(path);
  std::vector<std::string> sizes;
  std::istringstream lines(probe.out);
  for (std::string l; std::getline(lines, l);) {
    while (!l.empty() && (l.back() == ',' || l.back() == '\r')) l.pop_back();
    if (!l.empty()) sizes.push_back(l);
  }
  return sizes;
}

TEST(X11SessionQuality, AV2CommitResizesTheExactCaptureAndHoldsTheSharedBitrate) {
  logging::ScopedCapture log("warn");
  auto x = capture_testing::Xvfb::start(1920, 1080);
  if (!x) GTEST_SKIP() << "no Xvfb: " << x.error();
  const std::string display = (*x)->display();
  ASSERT_TRUE(capture_testing::paint_root_noise(display));

  auto capture = direct_capture::DirectCapture::new_exact(gpu_pipeline::system_encoders(),
                                                          gpu_pipeline::VideoCodec::H264, 1920, 1080);
  ASSERT_TRUE(capture) << capture.error();
  auto& cap = **capture;
  cap.backend_factory = [display] {
    return direct_capture::make_x11_backend(gpu_pipeline::system_encoders(), display);
  };
  auto system = pi::open_xtest(display);
  ASSERT_TRUE(system) << system.error();
  auto direct = std::make_shared<input_sender::DirectInput>(std::shared_ptr<pi::SystemInput>(std::move(*system)), nullptr);
  auto sender = std::make_shared<input_sender::SharedInputSender>(input_sender::InputSender::new_direct_exact(
      cap.bitrate_kbps, cap.fps, cap.output_width, cap.output_height, {direct, nullptr}));

  InputRegistry input;
  QualityRegistry quality;
  ASSERT_TRUE(register_input_sender(input, 1, 1, sender));
  const LaunchParameters launch{1920, 1080, 15, 8000, 2};
  quality.entries[1] = {launch.bitrate_kbps, launch.fps, 1920, 1080, 1920, 1080, 2};
  auto joined = apply_session_quality(quality, input, "session joined");
  ASSERT_TRUE(joined) << joined.error();
  EXPECT_EQ(cap.bitrate_kbps->load(), 8000u);

  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  auto rx = cap.start(15);
  ASSERT_TRUE(rx) << rx.error();
  std::vector<capture_receiver::EncodedFrame> frames;
  auto take = [&](std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      auto f = rt.block_on(rx->recv());
      ASSERT_TRUE(f) << "the capture ended early";
      frames.push_back(std::move(*f));
    }
  };
  take(3);

  auto shared = handle_quality_v2_request(quality_v2(1, 3000, 15, 1280, 720), 1, launch, input, quality);
  ASSERT_TRUE(shared) << shared.error();
  EXPECT_EQ(shared->width, 1280u);
  EXPECT_EQ(shared->height, 720u);
  EXPECT_EQ(shared_dimensions(quality, 1920, 1080), (Dimensions{1280, 720})) << "what a commit would carry";
  take(30);
  cap.stop();

  EXPECT_EQ(cap.bitrate_kbps->load(), 3000u);
  EXPECT_EQ(cap.fps->load(), 15u);
  auto sizes = picture_sizes(frames);
  ASSERT_EQ(sizes.size(), frames.size()) << "every access unit decodes to a picture";
  EXPECT_EQ(sizes.front(), "1920,1080");
  EXPECT_EQ(sizes.back(), "1280,720");
  // Once resized, it stays resized.
  auto first_small = std::find(sizes.begin(), sizes.end(), "1280,720");
  ASSERT_NE(first_small, sizes.end());
  EXPECT_TRUE(std::all_of(first_small, sizes.end(), [](const std::string& s) { return s == "1280,720"; }));
  std::string keys;
  for (const auto& f : frames) keys += f.is_keyframe ? 'K' : '.';
  EXPECT_EQ(keys[static_cast<std::size_t>(first_small - sizes.begin())], 'K')
      << "a new size starts with a key frame: " << keys << " " << ::testing::PrintToString(sizes);
}

TEST(X11SessionQuality, ACaptureWithoutAdaptiveOutputKeepsItsSize) {
  logging::ScopedCapture log("debug");
  direct_capture::DirectCapture cap(
      gpu_pipeline::system_encoders());  // an ordinary in-process capture: no exact-output controls
  auto system = std::make_shared<pi::RecordingSystemInput>();
  auto direct = std::make_shared<input_sender::DirectInput>(system, nullptr);
  auto sender = std::make_shared<input_sender::SharedInputSender>(
      input_sender::InputSender::new_direct(cap.bitrate_kbps, cap.fps, cap.output_height, {direct, nullptr}));
  InputRegistry input;
  QualityRegistry quality;
  ASSERT_TRUE(register_input_sender(input, 1, 1, sender));
  quality.entries[1] = {6000, 30, 1920, 1080, 1920, 1080, 1};
  auto applied = apply_session_quality(quality, input, "session launch");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(cap.bitrate_kbps->load(), 6000u);
  EXPECT_THAT(log.short_lines(),
              ::testing::Contains("DEBUG velmora_host::gamestream_host: GameStream shared dimensions remain fixed at "
                                  "1920x1080: Adaptive output dimensions are unavailable for this capture"));
  quality.entries[2] = {5000, 30, 1280, 720, 1920, 1080, 2};
  quality.entries.erase(1);
  EXPECT_EQ(apply_session_quality(quality, input, "session left").error(),
            "Negotiated GameStream quality v2 capture cannot apply 1280x720: Adaptive output dimensions are "
            "unavailable for this capture");
  EXPECT_EQ(cap.bitrate_kbps->load(), 5000u);
  EXPECT_EQ(cap.output_height->load(), 0u) << "no size was asked of the capture";
}

}  // namespace
