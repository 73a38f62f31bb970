// GameStream playback against an output facility of the test: the device's formats, the data
// callback's silence and channel layout, and the shutdown window of destroy.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/playback.h"
#include "test_support/eventually.h"

namespace au = velmora_native::audio;
namespace pa = platform::audio;
using namespace std::chrono_literals;
using test_support::eventually;

namespace {

struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<pa::SupportedOutputConfig> configs;
  pa::OutputCallbacks callbacks;
  pa::StreamConfig built{};
  // While set, a closing stream waits until it is cleared: a device that takes its time to close.
  bool hold_close = false;
  bool closing = false;
  bool open = false;

  void release_close() {
    {
      std::lock_guard g(mu);
      hold_close = false;
    }
    cv.notify_all();
  }
  bool is_closing() {
    std::lock_guard g(mu);
    return closing;
  }
};

class FakeStream final : public pa::OutputStream {
 public:
  explicit FakeStream(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ~FakeStream() override {
    std::unique_lock g(s_->mu);
    s_->closing = true;
    s_->cv.wait(g, [&] { return !s_->hold_close; });
    s_->closing = false;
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
    shared->release_close();
    destroy_and_wait();
  }
  // Destroys and waits until the stream is closed and the playback may start again.
  static void destroy_and_wait() {
    au::destroy();
    EXPECT_TRUE(eventually([] { return !au::stopping(); }));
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
       0,
       2,
       F::U16},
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
    destroy_and_wait();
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
  destroy_and_wait();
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
  shared->hold_close = true;
  ASSERT_EQ(au::initialize(), 0);
  EXPECT_EQ(au::initialize(), -1);  // already initialized
  EXPECT_EQ(au::dropped_packets(), 0u);
  au::destroy();
  // destroy has returned while the device is still closing (and stays so until released).
  ASSERT_TRUE(eventually([&] { return shared->is_closing(); }));
  EXPECT_TRUE(au::stopping());
  EXPECT_EQ(au::initialize(), -1);  // still shutting down: the old stream is closing
  EXPECT_EQ(au::dropped_packets(), 0u);
  const std::uint8_t p[1] = {0};
  EXPECT_EQ(au::submit(p, 1), -1);  // nothing to submit to
  shared->release_close();
  ASSERT_TRUE(eventually([] { return !au::stopping(); }));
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
