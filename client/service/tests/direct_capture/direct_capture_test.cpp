#include "direct_capture/direct_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "capture_frames/frame_channel.h"
#include "fake_backend.h"
#include "test_support/eventually.h"
#include "logging/setup.h"

namespace direct_capture {
namespace {

TEST(ExactOutput, Validation) {
  struct Case {
    std::uint32_t w, h;
    const char* error;  // nullptr: valid
  } cases[] = {
      {1921, 1080, "exact output width and height must both be even"},
      {1, 1080, "output width must be in 2..=7680"},
      {7682, 1080, "output width must be in 2..=7680"},
      {1920, 4322, "output height must be in 2..=4320"},
      {0, 0, "output width must be in 2..=7680"},
      {2, 2, nullptr},
      {7680, 4320, nullptr},
  };
  for (auto c : cases) {
    auto r = validate_exact_output(c.w, c.h);
    if (c.error) {
      EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.w << "x" << c.h;
      EXPECT_FALSE(DirectCapture::new_exact({}, gpu_pipeline::VideoCodec::H264, c.w, c.h).ok());
    } else {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, (gpu_pipeline::Size{c.w, c.h}));
    }
  }
}

TEST(ExactOutput, AdaptiveRequestsWithinTheLaunchMaximum) {
  const gpu_pipeline::Size max{1920, 1080};
  struct Case {
    std::int32_t w, h;
    const char* error;
  } cases[] = {
      {1280, 720, nullptr},
      {1920, 1080, nullptr},
      {1280, 800, "adaptive exact output 1280x800 does not preserve launch aspect 1920x1080"},
      {2560, 1440, "adaptive exact output 2560x1440 exceeds launch maximum 1920x1080"},
      {1279, 720, "exact output width and height must both be even"},
      {0, 720, "adaptive exact output dimensions must be positive"},
      {-2, 720, "adaptive exact output dimensions must be positive"},
  };
  for (auto c : cases) {
    auto r = adaptive_output_allowed(c.w, c.h, max);
    if (c.error)
      EXPECT_EQ(r.ok() ? "" : r.error(), c.error) << c.w << "x" << c.h;
    else
      EXPECT_TRUE(r.ok()) << r.error();
  }
}

TEST(DirectCaptureHandle, CellsAndExactHandles) {
  DirectCapture plain({});
  EXPECT_EQ(plain.bitrate_kbps->load(), 20000u);
  EXPECT_EQ(plain.fps->load(), 60u);
  EXPECT_EQ(plain.output_width->load(), 0u);
  EXPECT_FALSE(plain.running->load());
  EXPECT_FALSE(plain.pinned_codec);
  plain.stop();  // before any start, twice
  plain.stop();

  auto exact = DirectCapture::new_exact({}, gpu_pipeline::VideoCodec::AV1, 1280, 720);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ((*exact)->output_width->load(), 1280u);
  EXPECT_EQ((*exact)->output_height->load(), 720u);
  EXPECT_TRUE((*exact)->adaptive_exact);
  EXPECT_EQ((*exact)->pinned_codec, gpu_pipeline::VideoCodec::AV1);
  EXPECT_EQ((*exact)->exact_output, (gpu_pipeline::Size{1280, 720}));
}

// The thread runs the loop on the scripted platform; its sleeps advance the paused clock.
struct Handle {
  testing::World world;
  DirectCapture capture{{}};
  std::atomic<int> ticks{0};  // turns of the loop thread
  Handle() {
    world.tick = [this] {
      ticks.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    };
    capture.backend_factory = [this] { return std::make_unique<testing::FakeBackend>(world); };
  }
};

TEST(DirectCaptureHandle, StartStopAndChannelCapacity) {
  logging::ScopedCapture quiet("error");
  for (bool pinned : {false, true}) {
    Handle h;
    if (pinned) h.capture.pinned_codec = gpu_pipeline::VideoCodec::H264;
    auto rx = h.capture.start(30);
    ASSERT_TRUE(rx.ok()) << rx.error();
    EXPECT_TRUE(h.capture.running->load());
    EXPECT_EQ(h.capture.start(30).error(), "Direct capture is already running");
    const std::size_t cap =
        pinned ? capture_receiver::kPinnedDirectChannelCapacity : capture_receiver::kDirectChannelCapacity;
    ASSERT_TRUE(test_support::eventually([&] { return rx->len() >= cap; }));
    // The loop goes on making frames; the channel keeps only its capacity.
    const int full_at = h.ticks.load();
    ASSERT_TRUE(test_support::eventually([&] { return h.ticks.load() > full_at + 20; }));
    EXPECT_EQ(rx->len(), cap) << "pinned " << pinned;
    h.capture.stop();
    EXPECT_FALSE(h.capture.running->load());
    h.capture.stop();
  }
}

TEST(DirectCaptureHandle, RestartsAfterTheLoopEndedByItself) {
  logging::ScopedCapture log("velmora_host::direct_capture=warn");
  Handle h;
  {
    auto rx = h.capture.start(30);
    ASSERT_TRUE(rx.ok());
  }  // the receiver is gone: the loop ends at its next send
  // The new run's receiver is kept, so that run does not end by itself as well.
  std::optional<capture_receiver::FrameReceiver> again;
  ASSERT_TRUE(test_support::eventually([&] {
    auto rx = h.capture.start(30);
    if (rx.ok()) again.emplace(std::move(*rx));
    return again.has_value();
  })) << "the ended capture could not be started again";
  EXPECT_TRUE(log.lines().empty()) << "reaping an ended thread logs nothing";
  h.capture.stop();
}

TEST(DirectCaptureHandle, CellsWrittenBetweenStartsReachTheNextPipeline) {
  logging::ScopedCapture quiet("error");
  Handle h;
  h.capture.bitrate_kbps->store(8000);
  auto rx = h.capture.start(24);
  ASSERT_TRUE(rx.ok());
  EXPECT_TRUE(test_support::eventually([&] { return rx->len() > 0; }));
  h.capture.stop();
  ASSERT_FALSE(h.world.created.empty());
  EXPECT_EQ(h.world.created[0].options.bitrate_kbps, 8000u);
  EXPECT_EQ(h.world.created[0].options.fps, 24u);
}

}  // namespace
}  // namespace direct_capture
