// System audio capture against the scripted facility: conversions, the queue, the restart and
// retry rules and their lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "audio_capture/audio_capture.h"
#include "fake_audio.h"
#include "logging/setup.h"
#include "test_support/eventually.h"

namespace {

using namespace std::chrono_literals;
using audio_capture::AudioCapture;
using audio_testing::FakeAudioHost;
using audio_testing::FakeDevice;
using platform::audio::SampleFormat;
using test_support::eventually;

std::size_t count_lines(logging::ScopedCapture& log, const std::string& text) {
  auto lines = log.short_lines();
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

struct AudioCaptureFake : ::testing::Test {
  logging::ScopedCapture log{"velmora_host::audio_capture=info"};
  std::shared_ptr<FakeAudioHost> fake = std::make_shared<FakeAudioHost>();
  AudioCapture capture{fake};
};

TEST(AudioConversion, TableOfEachSampleType) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(audio_capture::convert_f32(std::vector<float>{1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.5f, nan, 0.0f}),
            (std::vector<std::int16_t>{32767, -32767, 32767, -32767, 16383, -16383, 0, 0}));
  EXPECT_EQ(audio_capture::convert_u16(std::vector<std::uint16_t>{0, 32768, 65535, 1}),
            (std::vector<std::int16_t>{-32768, 0, 32767, -32767}));
  EXPECT_EQ(audio_capture::convert_i16(std::vector<std::int16_t>{-32768, 0, 32767}),
            (std::vector<std::int16_t>{-32768, 0, 32767}));
  EXPECT_TRUE(audio_capture::convert_f32({}).empty());
}

TEST_F(AudioCaptureFake, ChunksCarryTheStreamFormatAndStartNearZero) {
  FakeDevice d;
  d.config = {44100, 6, SampleFormat::F32};
  fake->set_device(d);
  auto rx = capture.start();
  ASSERT_TRUE(rx) << rx.error();
  ASSERT_TRUE(eventually([&] { return fake->playing(); }));
  EXPECT_EQ(count_lines(log, "Audio capture config: sample_rate=44100, channels=6, format=F32"), 1u);
  EXPECT_EQ(count_lines(log, "Audio capture started on device: Fake Speakers"), 1u);
  ASSERT_TRUE(fake->deliver_f32({1.0f, -1.0f, 0.5f, 0.0f, 0.0f, 0.0f}));
  ASSERT_TRUE(fake->deliver_f32({}));
  auto c1 = rx->try_recv();
  ASSERT_TRUE(c1);
  EXPECT_EQ(c1->samples, (std::vector<std::int16_t>{32767, -32767, 16383, 0, 0, 0}));
  EXPECT_EQ(c1->sample_rate, 44100u);
  EXPECT_EQ(c1->channels, 6);
  EXPECT_LT(c1->timestamp_us, 1'000'000u);
  auto c2 = rx->try_recv();
  ASSERT_TRUE(c2);
  EXPECT_TRUE(c2->samples.empty());
  EXPECT_GE(c2->timestamp_us, c1->timestamp_us);
  // The handle still reports the nominal format.
  EXPECT_EQ(capture.sample_rate, 48000u);
  EXPECT_EQ(capture.channels, 2);
}

TEST_F(AudioCaptureFake, FullQueueDropsTheFifthChunkAndKeepsTheFour) {
  FakeDevice d;
  d.config = {48000, 2, SampleFormat::U16};
  fake->set_device(d);
  auto rx = capture.start();
  ASSERT_TRUE(rx);
  ASSERT_TRUE(eventually([&] { return fake->playing(); }));
  for (std::uint16_t i = 1; i <= 5; ++i) ASSERT_TRUE(fake->deliver_u16({static_cast<std::uint16_t>(32768 + i)}));
  EXPECT_EQ(rx->len(), 4u);
  for (std::int16_t i = 1; i <= 4; ++i) {
    auto c = rx->try_recv();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->samples, std::vector<std::int16_t>{i});
  }
  EXPECT_FALSE(rx->try_recv());
  // A reader that went away does not stop the capture.
  rx = base::Err("dropped");
  EXPECT_TRUE(fake->deliver_u16({1}));
  EXPECT_TRUE(fake->playing());
}

TEST_F(AudioCaptureFake, StartStopRules) {
  capture.stop();  // before any start: nothing
  auto first = capture.start();
  ASSERT_TRUE(first);
  ASSERT_TRUE(eventually([&] { return fake->playing(); }));
  auto second = capture.start();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Audio capture is already running");
  EXPECT_TRUE(fake->deliver_i16({7}));  // the first capture is untouched

  capture.stop();
  EXPECT_FALSE(fake->playing());
  EXPECT_EQ(count_lines(log, "Audio capture stopped normally"), 1u);
  EXPECT_EQ(count_lines(log, "INFO velmora_host::audio_capture: Audio capture stopped"), 2u);
  // The earlier queue is closed after what it held.
  EXPECT_EQ(first->try_recv()->samples, std::vector<std::int16_t>{7});
  auto end = first->try_recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), "channel closed");
  capture.stop();

  auto third = capture.start();
  ASSERT_TRUE(third);
  ASSERT_TRUE(eventually([&] { return fake->playing(); }));
  EXPECT_TRUE(fake->deliver_i16({9}));
  EXPECT_EQ(third->try_recv()->samples, std::vector<std::int16_t>{9});
}

TEST_F(AudioCaptureFake, UnsupportedFormatFailsEveryTwoSecondsWithoutChunks) {
  FakeDevice d;
  d.config = {48000, 2, SampleFormat::I32};
  fake->set_device(d);
  auto rx = capture.start();
  ASSERT_TRUE(rx);
  const std::string line =
      "ERROR velmora_host::audio_capture: Audio capture error: Unsupported sample format: I32, retrying in 2s...";
  ASSERT_TRUE(eventually([&] { return count_lines(log, line) == 1; }, 1s));
  auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return count_lines(log, line) == 2; }, 3s));
  auto gap = std::chrono::steady_clock::now() - first;
  EXPECT_GT(gap, 1900ms);
  EXPECT_LT(gap, 3000ms);
  EXPECT_EQ(fake->streams_built(), 0);
  EXPECT_EQ(rx->len(), 0u);
}

TEST_F(AudioCaptureFake, NoDeviceRetriesAndStopWaitsOutTheBackOff) {
  fake->set_device(std::nullopt);
  auto rx = capture.start();
  ASSERT_TRUE(rx);
  ASSERT_TRUE(eventually(
      [&] { return count_lines(log, "Audio capture error: No default output device found, retrying in 2s...") == 1; },
      1s));
  auto before = std::chrono::steady_clock::now();
  capture.stop();
  EXPECT_GT(std::chrono::steady_clock::now() - before, 1500ms);
  EXPECT_EQ(count_lines(log, "Audio capture stopped normally"), 0u);
  EXPECT_FALSE(rx->try_recv());
}

TEST_F(AudioCaptureFake, OpenFailuresCarryTheirTexts) {
  FakeDevice d;
  d.config_error = std::string(platform::audio::kDeviceNotAvailable);
  fake->set_device(d);
  auto rx = capture.start();
  ASSERT_TRUE(rx);
  ASSERT_TRUE(eventually(
      [&] {
        return count_lines(log, std::string("Audio capture error: Failed to get default output config: ") +
                                    std::string(platform::audio::kDeviceNotAvailable)) == 1;
      },
      1s));
  capture.stop();

  d.config_error.reset();
  d.play_error = std::string(platform::audio::kStreamDeviceGone);
  fake->set_device(d);
  rx = capture.start();
  ASSERT_TRUE(eventually(
      [&] {
        return count_lines(log,
                           "Audio capture error: Failed to start audio stream: the device associated with the stream "
                           "is no longer available, retrying") == 1;
      },
      1s));
  capture.stop();
}

// An unreadable name is "Unknown" at open and at every check alike: no restart every 2 s.
TEST_F(AudioCaptureFake, UnreadableDeviceNameDoesNotRestartTheCapture) {
  FakeDevice d;
  d.name.reset();
  fake->set_device(d);
  auto rx = capture.start();
  ASSERT_TRUE(rx);
  ASSERT_TRUE(eventually([&] { return fake->playing(); }));
  EXPECT_EQ(count_lines(log, "Using audio device for loopback: Unknown"), 1u);
  std::this_thread::sleep_for(2600ms);  // past the first device check
  EXPECT_EQ(count_lines(log, "Audio device changed"), 0u);
  EXPECT_EQ(fake->streams_built(), 1);
  EXPECT_TRUE(fake->playing());
}

TEST_F(AudioCaptureFake, StreamErrorAndDeviceChangeRestartOnTheSameQueue) {
  auto rx = capture.start();
  ASSERT_TRUE(rx);
  ASSERT_TRUE(eventually([&] { return fake->playing(); }));
  ASSERT_TRUE(fake->fail_stream("gone"));
  ASSERT_TRUE(eventually([&] { return fake->streams_built() == 2 && fake->playing(); }, 2s));
  auto lines = log.short_lines();
  auto at = [&](const std::string& text) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  auto e1 = at("ERROR velmora_host::audio_capture: Audio stream error: gone");
  auto e2 = at("Audio stream error detected (device change?), restarting...");
  auto e3 = at("Audio device changed, restarting capture on new device...");
  ASSERT_NE(e3, lines.end());
  EXPECT_LT(e1, e2);
  EXPECT_LT(e2, e3);

  FakeDevice other;
  other.name = "Other Speakers";
  fake->set_device(other);
  ASSERT_TRUE(eventually(
      [&] { return count_lines(log, "Audio device changed: 'Fake Speakers' -> 'Other Speakers'") == 1; }, 3s));
  ASSERT_TRUE(eventually([&] { return count_lines(log, "Audio capture started on device: Other Speakers") == 1; }, 2s));
  ASSERT_TRUE(fake->deliver_i16({5, 5}));
  auto c = rx->try_recv();
  ASSERT_TRUE(c);
  EXPECT_LT(c->timestamp_us, 200'000u);
}

}  // namespace
