// System audio capture through libpulse, against a private PulseAudio daemon with two null
// sinks: what plays into the default sink arrives, a change of default sink moves the capture,
// and a sink that goes away restarts it.
//
// The daemon is the test support's private one, which PULSE_SERVER names for every client
// (ours, pactl, paplay).

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <thread>

#include "audio_capture/audio_capture.h"
#include "logging/setup.h"
#include "platform/audio/pulse.h"
#include "test_support/child_process.h"
#include "test_support/eventually.h"
#include "test_support/pulse_server.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChildOptions;
using test_support::ChildProcess;
using test_support::eventually;

constexpr const char* kPactl = "/usr/bin/pactl";
constexpr const char* kPaplay = "/usr/bin/paplay";

// Runs a program to its end; its first line of output, or nullopt when it failed.
std::optional<std::string> run(std::vector<std::string> argv) {
  ChildOptions o;
  o.pipe_stdin = false;
  o.terminate = true;
  ChildProcess p(std::move(argv), o);
  std::optional<std::string> first = p.read_line(5s);
  auto status = p.wait(5s);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) return std::nullopt;
  return first.value_or("");
}

// A 16-bit stereo WAV of a sine.
void write_tone(const std::filesystem::path& path, std::uint32_t rate, double hz, double amplitude, int seconds) {
  const std::uint32_t frames = rate * seconds;
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  u32(36 + frames * 4);
  f.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(2);
  u32(rate);
  u32(rate * 4);
  u16(4);
  u16(16);
  f.write("data", 4);
  u32(frames * 4);
  for (std::uint32_t i = 0; i < frames; ++i) {
    auto s =
        static_cast<std::int16_t>(std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * hz * i / rate)));
    u16(static_cast<std::uint16_t>(s));
    u16(static_cast<std::uint16_t>(s));
  }
}

// Amplitude (full scale 1.0) of one frequency in the left channel of 48 kHz stereo chunks, over
// 20 ms windows, each measured with a Hann window so that the other sink's tone does not leak
// in. A starved player leaves gaps in its stream, at times in nearly every window, and a gap
// only lowers a window's figure: a tone that must be there is read in its loudest window, one
// that must not at the median.
enum class Tone { present, absent };
double amplitude_at(const std::vector<audio_capture::AudioChunk>& chunks, double hz, Tone tone) {
  // Over 20 ms windows of the joined stream, not per chunk: chunks can be a few ms long, and so
  // short a window lets one tone's energy into another's bin 500 Hz away (a's player may have
  // followed the default to b).
  std::vector<double> left;
  for (const auto& c : chunks)
    for (std::size_t i = 0; c.channels && i + c.channels <= c.samples.size(); i += c.channels)
      left.push_back(c.samples[i]);
  constexpr std::size_t kWindow = 960;
  std::vector<double> per_window;
  for (std::size_t start = 0; start + kWindow <= left.size(); start += kWindow) {
    const std::size_t frames = kWindow;
    double re = 0, im = 0, gain = 0;
    for (std::size_t n = 0; n < frames; ++n) {
      double win =
          0.5 * (1 - std::cos(2 * std::numbers::pi * static_cast<double>(n) / static_cast<double>(frames - 1)));
      double w = 2 * std::numbers::pi * hz * static_cast<double>(n) / 48000.0;
      double x = left[start + n] * win;
      re += x * std::cos(w);
      im += x * std::sin(w);
      gain += win;
    }
    per_window.push_back(2 * std::hypot(re, im) / gain / 32767.0);
  }
  if (per_window.empty()) return 0;
  if (tone == Tone::present) return *std::max_element(per_window.begin(), per_window.end());
  const auto mid = per_window.begin() + per_window.size() / 2;
  std::nth_element(per_window.begin(), mid, per_window.end());
  return *mid;
}

class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::PulseServer::available()) GTEST_SKIP() << "PulseAudio is not installed";
    pulse = std::make_unique<test_support::PulseServer>("a");
    ASSERT_TRUE(pulse->ready()) << "PulseAudio did not come up";
    // Sink a (the default) runs at 48 kHz, b at 44.1 kHz: the monitor is read at 48 kHz from both.
    auto b = run({kPactl, "load-module", "module-null-sink", "sink_name=b", "rate=44100", "channels=2"});
    ASSERT_TRUE(b);
    module_b = *b;
    // A tone of its own on each sink tells them apart in the captured audio. (Setting a new
    // default may move a's player along to b; b's tone is only ever on b.)
    // b is fed at its own rate, so that it stays at 44.1 kHz.
    write_tone(pulse->folder() / "a.wav", 48000, 1000, 0.5, 30);
    write_tone(pulse->folder() / "b.wav", 44100, 1500, 0.25, 30);
    ChildOptions quiet;
    quiet.pipe_stdin = false;
    quiet.pipe_stdout = false;
    quiet.quiet_stdout = true;
    players.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{kPaplay, "--latency-msec=20", "-d", "a", (pulse->folder() / "a.wav").string()},
        quiet));
    players.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{kPaplay, "--latency-msec=20", "-d", "b", (pulse->folder() / "b.wav").string()},
        quiet));
  }

  void TearDown() override {
    players.clear();
    pulse.reset();
  }

  // The next chunk, or nullopt after `limit`.
  static std::optional<audio_capture::AudioChunk> next(audio_capture::ChunkReceiver& rx,
                                                       std::chrono::milliseconds limit) {
    std::optional<audio_capture::AudioChunk> got;
    eventually(
        [&] {
          auto r = rx.try_recv();
          if (r) got = std::move(*r);
          return got.has_value();
        },
        limit, 1ms);
    return got;
  }

  // `want` chunks that carry sound, skipping the silence of a sink that is starting; fewer when
  // the limit passes first (a loaded machine delivers in bursts).
  static std::vector<audio_capture::AudioChunk> sound(audio_capture::ChunkReceiver& rx, std::size_t want,
                                                      std::chrono::milliseconds limit = 5s) {
    std::vector<audio_capture::AudioChunk> out;
    std::size_t frames = 0;  // at least 200 ms of sound besides the count: chunks can be short
    auto end = std::chrono::steady_clock::now() + limit;
    while ((out.size() < want || frames < 9600) && std::chrono::steady_clock::now() < end) {
      auto c = next(rx, 50ms);
      if (!c) continue;
      bool loud = std::any_of(c->samples.begin(), c->samples.end(), [](std::int16_t s) { return std::abs(s) > 1000; });
      if (loud || !out.empty()) {
        frames += c->channels ? c->samples.size() / c->channels : 0;
        out.push_back(std::move(*c));
      }
    }
    return out;
  }

  std::size_t count(const std::string& text) {
    auto lines = log.short_lines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }

  std::unique_ptr<test_support::PulseServer> pulse;
  std::string module_b;
  std::vector<std::unique_ptr<ChildProcess>> players;
  logging::ScopedCapture log{"velmora_host::audio_capture=info"};
};

TEST_F(PulseCapture, FollowsTheDefaultSinkAndRestartsWhenItGoesAway) {
  audio_capture::AudioCapture capture(platform::audio::pulse_host());
  auto rx = capture.start();
  ASSERT_TRUE(rx) << rx.error();

  // The tone on sink a, as 10 ms chunks of 48 kHz stereo.
  ASSERT_TRUE(eventually([&] { return count("Audio capture started on device: a") == 1; }, 5s));
  EXPECT_EQ(count("Audio capture config: sample_rate=48000, channels=2, format=I16"), 1u);
  auto on_a = sound(*rx, 30);
  ASSERT_GE(on_a.size(), 30u);
  on_a.erase(on_a.begin());  // may start mid-way into the tone
  for (const auto& c : on_a) {
    EXPECT_EQ(c.sample_rate, 48000u);
    EXPECT_EQ(c.channels, 2);
    EXPECT_FALSE(c.samples.empty());
  }
  EXPECT_NEAR(amplitude_at(on_a, 1000, Tone::present), 0.5, 0.05) << "the tone of a";
  EXPECT_LT(amplitude_at(on_a, 1500, Tone::absent), 0.03) << "nothing of b";

  // A new default sink: the change line within about 2 s, then capture of b on the same queue
  // with timestamps from 0 again, still 48 kHz although b runs at 44.1 kHz.
  // The queue is kept drained meanwhile, so the last chunk of a carries the seconds a has run
  // and the first of b, stamped from its own start, falls below it.
  auto switched = std::chrono::steady_clock::now();
  ASSERT_TRUE(run({kPactl, "set-default-sink", "b"}));
  std::optional<audio_capture::AudioChunk> first_b;
  std::uint64_t last_a = on_a.back().timestamp_us;
  std::optional<std::chrono::steady_clock::duration> b_started_after;
  while (!first_b && std::chrono::steady_clock::now() - switched < 8s) {
    if (!b_started_after && count("Audio capture started on device: b") == 1)
      b_started_after = std::chrono::steady_clock::now() - switched;
    auto c = next(*rx, 50ms);
    if (!c) continue;
    if (c->timestamp_us < last_a)
      first_b = std::move(c);
    else
      last_a = c->timestamp_us;
  }
  EXPECT_EQ(count("Audio device changed: 'a' -> 'b'"), 1u);
  // The stream delivers from play() on, so b's first chunk can come before its started line.
  ASSERT_TRUE(b_started_after || eventually([&] { return count("Audio capture started on device: b") == 1; }, 2s));
  if (b_started_after) {
    EXPECT_LT(*b_started_after, 3500ms);  // about 2.5 s, with room for a loaded machine
  }
  ASSERT_TRUE(first_b) << "no chunk after the restart";
  EXPECT_LT(first_b->timestamp_us, 1'500'000u) << "b's timeline starts again near 0";
  auto on_b = sound(*rx, 30);
  ASSERT_GE(on_b.size(), 30u);
  on_b.erase(on_b.begin());
  EXPECT_EQ(on_b.front().sample_rate, 48000u);
  EXPECT_EQ(on_b.front().channels, 2);
  // A's tone (0.5) or none (0) stay far off; b's read at the wrong rate would lie 130 Hz away.
  EXPECT_NEAR(amplitude_at(on_b, 1500, Tone::present), 0.25, 0.07) << "the tone of b, converted from 44.1 kHz";

  // Sink b goes away under the stream: the stream error, then a restart on what is default now.
  ASSERT_TRUE(run({kPactl, "unload-module", module_b}));
  ASSERT_TRUE(eventually(
      [&] {
        return count("ERROR velmora_host::audio_capture: Audio stream error: " +
                     std::string(platform::audio::kDeviceNotAvailable)) == 1;
      },
      2s));
  ASSERT_TRUE(
      eventually([&] { return count("Audio stream error detected (device change?), restarting...") == 1; }, 1s));
  ASSERT_TRUE(eventually([&] { return count("Audio device changed, restarting capture on new device...") == 2; }, 1s));
  ASSERT_TRUE(eventually([&] { return count("Audio capture started on device: a") == 2; }, 3s));

  capture.stop();
  EXPECT_EQ(count("Audio capture stopped normally"), 1u);
}

TEST_F(PulseCapture, LostServerIsAStreamErrorThenRetries) {
  audio_capture::AudioCapture capture;
  auto rx = capture.start();
  ASSERT_TRUE(rx);
  ASSERT_TRUE(eventually([&] { return count("Audio capture started on device: a") == 1; }, 5s));
  pulse->stop();  // the server goes away
  ASSERT_TRUE(eventually([&] { return count("ERROR velmora_host::audio_capture: Audio stream error: ") == 1; }, 3s));
  ASSERT_TRUE(eventually(
      [&] { return count("Audio capture error: No default output device found, retrying in 2s...") >= 1; }, 3s));
  capture.stop();
  // The queue closes with the thread.
  while (rx->try_recv()) {
  }
  auto end = rx->try_recv();
  EXPECT_EQ(end.error(), "channel closed");
}

}  // namespace
