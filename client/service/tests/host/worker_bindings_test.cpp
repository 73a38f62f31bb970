// The real in-process source behind the worker's seams on a private Xvfb: a capture session
// streams encoded frames of the screen to the video broadcast and stops in order, and the
// monitor keeper on XRandR ends when its flag is raised; the capture's input senders are the ones
// the viewers' input channels drive.

#include <gtest/gtest.h>

#include <filesystem>

#include <thread>

#include "host/capture_session.h"
#include "host/main_task.h"
#include "host/worker_bindings.h"
#include "input_channels/input_channels.h"
#include "logging/setup.h"
#include "runtime/runtime.h"
#include "streaming/service.h"
#include "test_support/eventually.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"
#include "xvfb.h"

namespace {

using namespace std::chrono_literals;

TEST(WorkerBindings, InProcessCaptureOfXvfbReachesTheVideoBroadcast) {
  auto x = capture_testing::Xvfb::start(640, 480);
  if (!x) GTEST_SKIP() << "no Xvfb: " << x.error();
  test_support::ScopedEnv display("DISPLAY", (*x)->display());
  test_support::TempDir data;
  test_support::ScopedEnv program_data("ProgramData", data.path.string());
  logging::ScopedCapture capture{"info"};
  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 4}};

  auto seams = std::make_shared<host::WorkerSeams>(host::real_worker_seams(nullptr));
  seams->capture.new_audio_capture = [] { return std::unique_ptr<audio_capture::AudioCapture>(); };
  auto service = host::make_streaming_service(host::WebRtcHost{}, nullptr);
  auto frames = service->media.video_frames.subscribe();

  host::CaptureSessionInputs in;
  in.profile.codec = gpu_pipeline::VideoCodec::H264;
  in.profile.fps = 30;
  in.profile.bitrate_kbps = 2000;
  in.direct_capture = true;
  in.running = std::make_shared<std::atomic<bool>>(true);
  in.stop = std::make_shared<std::atomic<bool>>(false);
  in.service = service;
  in.seams = seams;
  auto stop = in.stop;
  auto task = rt.spawn(host::capture_session_body(std::move(in)));

  int with_data = 0;
  bool annex_b = false;
  for (int i = 0; i < 200 && with_data < 5; ++i) {
    auto got = rt.block_on(runtime::timeout(100ms, frames.recv()));
    if (!got.ok() || !got->ok()) continue;
    const auto& f = **got->value;
    if (f.data.empty()) continue;
    if (++with_data == 1) annex_b = f.data.size() > 4 && f.data[0] == 0 && f.data[1] == 0;
  }
  stop->store(true);
  auto st = rt.block_on(task.join());
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(st->ok()) << st->error();
  EXPECT_GE(with_data, 5);
  EXPECT_TRUE(annex_b) << "H.264 access units in Annex B form";
  auto lines = capture.short_lines();
  auto has = [&](std::string_view s) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != l.npos; });
  };
  EXPECT_TRUE(has("Privileged input helper unavailable; falling back to direct input"));
  EXPECT_TRUE(has("Capture stopped by flag"));
  EXPECT_TRUE(has("Streaming stopped after "));
}

TEST(WorkerBindings, MonitorKeeperOnXvfbEndsWhenItsFlagIsRaised) {
  logging::ScopedCapture capture{"debug"};
  auto x = capture_testing::Xvfb::start(640, 480);
  if (!x) GTEST_SKIP() << "no Xvfb: " << x.error();
  test_support::ScopedEnv display("DISPLAY", (*x)->display());
  test_support::TempDir data;
  test_support::ScopedEnv program_data("ProgramData", data.path.string());
  auto seams = host::real_worker_seams(nullptr);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> ended{false};
  std::thread job([&] {
    seams.virtual_display_job(flag);
    ended = true;
  });
  // Its first pass has counted the monitors and tried to set the count; it goes on until the flag.
  ASSERT_TRUE(test_support::eventually(
      [&] {
        for (auto& line : capture.lines())
          if (line.find("VDD set count") != std::string::npos || line.find("VDD monitor count ->") != std::string::npos)
            return true;
        return false;
      },
      10s));
  EXPECT_FALSE(ended.load());
  flag->store(true);
  job.join();
  EXPECT_TRUE(ended.load());
}

// The input handlers only use a sender of their own kind; any other in the slot counts as none.
// Both senders the capture session can install are such senders, and a viewer's quality request
// through either lands in the in-process capture's cells.
TEST(WorkerBindings, CaptureInputSendersAreTheInputChannelsSendersAndSteerTheCells) {
  auto seams = host::real_worker_seams(nullptr);
  ASSERT_TRUE(seams.capture.new_direct_sender && seams.capture.new_pipe_sender);
  auto cell = [](std::uint32_t v) { return std::make_shared<std::atomic<std::uint32_t>>(v); };
  host::QualityCells cells{cell(1000), cell(30), nullptr, cell(0)};
  auto quality = [](input_channels::ChannelInputSender& s, std::int32_t kbps, std::int32_t fps) {
    std::lock_guard l(s.mu);
    return s.with([&](input_sender::InputSender& in) { return in.send_quality(kbps, fps); });
  };

  auto direct = std::dynamic_pointer_cast<input_channels::ChannelInputSender>(seams.capture.new_direct_sender(cells));
  ASSERT_TRUE(direct);
  EXPECT_TRUE(quality(*direct, 5000, 45).ok());
  EXPECT_EQ(cells.bitrate_kbps->load(), 5000u);
  EXPECT_EQ(cells.fps->load(), 45u);

  auto pipe = seams.capture.new_pipe_sender(cells);
  ASSERT_TRUE(pipe);
  auto shared = std::dynamic_pointer_cast<input_channels::ChannelInputSender>(pipe->into_shared());
  ASSERT_TRUE(shared);
  EXPECT_TRUE(quality(*shared, 7000, 60).ok());
  EXPECT_EQ(cells.bitrate_kbps->load(), 7000u);
  EXPECT_EQ(cells.fps->load(), 60u);
}

}  // namespace
