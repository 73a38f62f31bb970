// GameStream playback against an output facility of the test: the device's formats, the data
// callback's silence and channel layout, and the shutdown window of destroy.

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "audio/playback.h"

namespace au = velmora_native::audio;
namespace pa = platform::audio;
using namespace std::chrono_literals;

namespace {

struct Shared {
  std::mutex mu;
  std::vector<pa::SupportedOutputConfig> configs;
  pa::OutputCallbacks callbacks;
  pa::StreamConfig built{};
  std::chrono::milliseconds close_delay{0};
  bool open = false;
};

class FakeStream final : public pa::OutputStream {
 public:
  explicit FakeStream(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ~FakeStream() override {
    std::this_thread::sleep_for(s_->close_delay);  // a device that takes its time to close
    std::lock_guard g(s_->mu);
    s_->open = false;
    s_->callbacks = {};
  }
  base::Status play() override { return base::ok(); }

 private:
  std::shared_ptr<Shared> s_;
};

class FakeDevice final : public pa::OutputDevice {
 public:
  explicit FakeDevice(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  base::Result<std::string> name() const override { return std::string("fake"); }
  base::Result<pa::StreamConfig> default_output_config() const override { return pa::StreamConfig{48000, 2}; }
  base::Result<std::unique_ptr<pa::InputStream>> build_loopback_stream(const pa::StreamConfig&,
                                                                       pa::InputCallbacks) override {
    return base::Err("no loopback");
  }
  base::Result<std::vector<pa::SupportedOutputConfig>> supported_output_configs() const override {
    std::lock_guard g(s_->mu);
    return s_->configs;
  }
  base::Result<std::unique_ptr<pa::OutputStream>> build_output_stream(const pa::StreamConfig& c,
                                                                      pa::OutputCallbacks cb) override {
    std::lock_guard g(s_->mu);
    s_->built = c;
    s_->callbacks = std::move(cb);
    s_->open = true;
    return std::unique_ptr<pa::OutputStream>(std::make_unique<FakeStream>(s_));
  }

 private:
  std::shared_ptr<Shared> s_;
};

class FakeHost final : public pa::AudioHost {
 public:
  explicit FakeHost(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::unique_ptr<pa::OutputDevice> default_output_device() override { return std::make_unique<FakeDevice>(s_); }

 private:
  std::shared_ptr<Shared> s_;
};

class Playback : public ::testing::Test {
 protected:
  void SetUp() override { au::set_audio_host_for_test(std::make_shared<FakeHost>(shared)); }
  void TearDown() override {
    au::destroy();
    for (int i = 0; i < 200 && au::initialize() != 0; ++i) std::this_thread::sleep_for(10ms);
    au::destroy();
    std::this_thread::sleep_for(shared->close_delay + 50ms);
  }
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

}  // namespace

TEST_F(Playback, ChoosesTheFirstStereo48kFormatElseTheFirstUsable) {
  using F = pa::SampleFormat;
  struct Case {
    std::vector<pa::SupportedOutputConfig> configs;
    int result;
    std::uint16_t channels;
    F format;
  } cases[] = {
      {{{2, 8000, 44100, F::I16}, {6, 48000, 48000, F::F32}, {2, 48000, 48000, F::U16}, {2, 1, 96000, F::I16}},
       0, 2, F::U16},
      {{{1, 48000, 48000, F::I32}, {6, 1, 192000, F::F32}, {1, 1, 192000, F::I16}}, 0, 6, F::F32},
      {{{2, 1, 44100, F::I16}, {2, 1, 192000, F::I32}}, -1, 0, F::I16},
  };
  for (const auto& c : cases) {
    shared->configs = c.configs;
    ASSERT_EQ(au::initialize(), c.result);
    if (c.result == 0) {
      EXPECT_EQ(shared->built.channels, c.channels);
      EXPECT_EQ(shared->built.format, c.format);
      EXPECT_EQ(shared->built.sample_rate, 48000u);
    }
    au::destroy();
    for (int i = 0; i < 100 && shared->open; ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(20ms);
  }
}

TEST_F(Playback, SilenceOnEveryFormatAndChannelLayout) {
  using F = pa::SampleFormat;
  shared->configs = {{6, 48000, 48000, F::U16}};
  ASSERT_EQ(au::initialize(), 0);
  std::vector<std::uint16_t> u(60, 1);
  {
    std::lock_guard g(shared->mu);
    ASSERT_TRUE(shared->callbacks.u16);
    shared->callbacks.u16(u);
  }
  for (auto v : u) EXPECT_EQ(v, 32768);
  au::destroy();
  for (int i = 0; i < 100 && shared->open; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(20ms);
  shared->configs = {{1, 48000, 48000, F::F32}};
  ASSERT_EQ(au::initialize(), 0);
  std::vector<float> f(10, 1.0f);
  {
    std::lock_guard g(shared->mu);
    shared->callbacks.f32(f);
  }
  for (auto v : f) EXPECT_EQ(v, 0.0f);
}

TEST_F(Playback, DestroyReturnsAtOnceAndInitializeWaitsForTheReaper) {
  shared->configs = {{2, 48000, 48000, pa::SampleFormat::I16}};
  shared->close_delay = 400ms;
  ASSERT_EQ(au::initialize(), 0);
  EXPECT_EQ(au::initialize(), -1);  // already initialized
  EXPECT_EQ(au::dropped_packets(), 0u);
  auto t0 = std::chrono::steady_clock::now();
  au::destroy();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_EQ(au::initialize(), -1);  // still shutting down: the old stream is closing
  EXPECT_EQ(au::dropped_packets(), 0u);
  const std::uint8_t p[1] = {0};
  EXPECT_EQ(au::submit(p, 1), -1);  // nothing to submit to
  std::this_thread::sleep_for(600ms);
  shared->close_delay = 0ms;
  EXPECT_EQ(au::initialize(), 0);
  au::destroy();
  au::destroy();  // nothing left: returns at once
}

TEST_F(Playback, StreamErrorEndsThePlayback) {
  shared->configs = {{2, 48000, 48000, pa::SampleFormat::I16}};
  ASSERT_EQ(au::initialize(), 0);
  {
    std::lock_guard g(shared->mu);
    shared->callbacks.error("device unplugged");
  }
  const std::uint8_t p[1] = {0xF8};
  EXPECT_EQ(au::submit(p, 1), -1);  // "GameStream audio output device failed"
}
