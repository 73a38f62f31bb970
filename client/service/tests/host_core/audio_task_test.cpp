// The audio task: framing of PCM chunks into 20 ms packets, their timestamps, the encoder's
// failure rule, and what a decoder makes of the packets.

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>

#include "host_core/audio_task.h"
#include "logging/setup.h"
#include "runtime/runtime.h"

namespace {

using audio_capture::AudioChunk;
using host::AudioPacket;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

struct RecordingLease final : gamestream_host::SharedCaptureLease {
  void publish_audio(AudioPacket packet, std::uint64_t timestamp_us) override {
    std::lock_guard l(mu);
    packets.push_back(std::move(packet));
    timestamps.push_back(timestamp_us);
  }
  std::mutex mu;
  std::vector<AudioPacket> packets;
  std::vector<std::uint64_t> timestamps;
};

// Fails its first `failures` calls, then encodes with libopus.
struct FlakyEncoder final : audio_capture::AudioEncoder {
  explicit FlakyEncoder(int failures) : left(failures), real(std::move(*audio_capture::OpusEncoder::create())) {}
  int channels() const override { return real->channels(); }
  int encode(const std::int16_t* pcm, int n, std::uint8_t* out, int size) override {
    if (left > 0) {
      --left;
      return OPUS_INTERNAL_ERROR;
    }
    return real->encode(pcm, n, out, size);
  }
  std::string error_text(int code) const override { return real->error_text(code); }
  int left;
  std::unique_ptr<audio_capture::OpusEncoder> real;
};

std::vector<std::int16_t> sine(double hz, double amplitude, std::uint32_t rate, int channels, int frames,
                               int start = 0) {
  std::vector<std::int16_t> out;
  out.reserve(static_cast<std::size_t>(frames) * channels);
  for (int i = start; i < start + frames; ++i) {
    auto s = static_cast<std::int16_t>(std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * hz * i / rate)));
    for (int c = 0; c < channels; ++c) out.push_back(s);
  }
  return out;
}

// Decodes every packet; each must give 960 stereo frames.
std::vector<std::int16_t> decode(const std::vector<AudioPacket>& packets) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
  EXPECT_EQ(err, OPUS_OK);
  std::vector<std::int16_t> pcm;
  std::vector<std::int16_t> frame(5760 * 2);
  for (const auto& p : packets) {
    int n = opus_decode(dec, p->data(), static_cast<opus_int32>(p->size()), frame.data(), 5760, 0);
    EXPECT_EQ(n, 960);
    if (n > 0) pcm.insert(pcm.end(), frame.begin(), frame.begin() + n * 2);
  }
  opus_decoder_destroy(dec);
  return pcm;
}

// Energy of one frequency relative to the whole signal (Goertzel on the left channel).
double share_at(const std::vector<std::int16_t>& stereo, double hz, std::size_t skip_frames) {
  double re = 0, im = 0, total = 0;
  std::size_t n = 0;
  for (std::size_t i = skip_frames; 2 * i < stereo.size(); ++i, ++n) {
    double x = stereo[2 * i];
    re += x * std::cos(2 * std::numbers::pi * hz * i / 48000);
    im += x * std::sin(2 * std::numbers::pi * hz * i / 48000);
    total += x * x;
  }
  if (total == 0 || n == 0) return 0;
  return 2 * (re * re + im * im) / (static_cast<double>(n) * total);
}

class AudioTask : public ::testing::Test {
 protected:
  // Runs one task over `chunks` (sent in order; the queue closes after them) to its end.
  void run(std::vector<AudioChunk> chunks) {
    auto [tx, rx] = runtime::mpsc::channel<AudioChunk>(audio_capture::kQueueCapacity);
    host::AudioTaskInputs in{running, stop, std::move(rx), outputs, frames, lease};
    auto task = rt.spawn(host::run_audio_task(std::move(in)));
    rt.block_on([](audio_capture::ChunkSender tx, std::vector<AudioChunk> chunks) -> runtime::Task<void> {
      for (auto& c : chunks) (void)co_await tx.send(std::move(c));
    }(std::move(tx), std::move(chunks)));
    auto joined = rt.block_on(task.join());
    ASSERT_TRUE(joined) << joined.error();
  }

  std::size_t pcm_left() {
    return rt.block_on([](std::shared_ptr<host::PcmBuffer> pcm) -> runtime::Task<std::size_t> {
      auto g = co_await pcm->lock();
      co_return g->size();
    }(outputs.pcm));
  }

  runtime::Runtime rt{runtime::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1}};
  logging::ScopedCapture log{"velmora_host::host=info"};
  host::AudioOutputs outputs = host::AudioOutputs::create(std::move(*audio_capture::OpusEncoder::create()));
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> frames = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<RecordingLease> lease = std::make_shared<RecordingLease>();
};

AudioChunk chunk(std::vector<std::int16_t> s, std::uint64_t ts, std::uint32_t rate = 48000, std::uint16_t ch = 2) {
  return AudioChunk{std::move(s), ts, rate, ch};
}

TEST_F(AudioTask, FramingTable) {
  struct Case {
    const char* what;
    std::vector<AudioChunk> chunks;
    std::vector<std::uint64_t> timestamps;
    std::size_t left;
  };
  std::vector<Case> cases;
  cases.push_back({"1000 + 1000 stereo",
                   {chunk(sine(440, .3, 48000, 2, 500), 100), chunk(sine(440, .3, 48000, 2, 500, 500), 10'100)},
                   {10'100},
                   80});
  cases.push_back({"5760 stereo: three frames", {chunk(sine(440, .3, 48000, 2, 2880), 7)}, {7, 20'007, 40'007}, 0});
  cases.push_back({"mono 960 widened", {chunk(sine(440, .3, 48000, 1, 960), 5, 48000, 1)}, {5}, 0});
  cases.push_back({"empty chunk", {chunk({}, 9)}, {}, 0});
  cases.push_back(
      {"saturating timestamp", {chunk(sine(440, .3, 48000, 2, 2880), kMax - 10'000)}, {kMax - 10'000, kMax, kMax}, 0});
  // Foreign formats reach the encoder as 48 kHz stereo: 40 ms of six channels is two frames,
  // not six; 100 ms at 44.1 kHz is about five frames, not four and a half.
  cases.push_back({"6 channels downmixed", {chunk(sine(440, .3, 48000, 6, 1920), 0, 48000, 6)}, {0, 20'000}, 0});

  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    outputs = host::AudioOutputs::create(std::move(*audio_capture::OpusEncoder::create()));
    lease = std::make_shared<RecordingLease>();
    frames->store(0);
    run(std::move(c.chunks));
    EXPECT_EQ(lease->timestamps, c.timestamps);
    EXPECT_EQ(frames->load(), c.timestamps.size()) << "counted with nobody subscribed";
    EXPECT_EQ(pcm_left(), c.left);
    auto pcm = decode(lease->packets);
    EXPECT_EQ(pcm.size(), c.timestamps.size() * 1920);
  }
}

TEST_F(AudioTask, MonoChunkDecodesWithEqualChannels) {
  auto sub = outputs.audio_packets.subscribe();
  run({chunk(sine(1000, .4, 48000, 1, 960), 0, 48000, 1), chunk(sine(1000, .4, 48000, 1, 960, 960), 20'000, 48000, 1),
       chunk(sine(1000, .4, 48000, 1, 960, 1920), 40'000, 48000, 1)});
  std::vector<AudioPacket> got;
  for (auto r = sub.try_recv(); r.ok(); r = sub.try_recv()) got.push_back(*r.value);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], lease->packets[0]) << "one buffer shared by the broadcast and the lease";
  auto pcm = decode(got);
  double diff = 0, energy = 0;
  for (std::size_t i = 960 * 2; i + 1 < pcm.size(); i += 2) {
    diff += std::abs(pcm[i] - pcm[i + 1]);
    energy += std::abs(pcm[i]);
  }
  EXPECT_GT(energy, 0);
  EXPECT_LT(diff, energy * 0.02);
}

TEST_F(AudioTask, SineSurvivesTheRoundTripAtTheRightPitch) {
  struct Case {
    std::uint32_t rate;
    int frames_per_chunk;
  };
  // 44.1 kHz input must keep its pitch: taken as 48 kHz it would come out at 1088 Hz.
  for (Case c : {Case{48000, 480}, Case{44100, 441}}) {
    SCOPED_TRACE(c.rate);
    outputs = host::AudioOutputs::create(std::move(*audio_capture::OpusEncoder::create()));
    lease = std::make_shared<RecordingLease>();
    std::vector<AudioChunk> chunks;
    for (int i = 0; i < 100; ++i)
      chunks.push_back(
          chunk(sine(1000, .5, c.rate, 2, c.frames_per_chunk, i * c.frames_per_chunk), i * 10'000ull, c.rate));
    run(std::move(chunks));
    EXPECT_GE(lease->packets.size(), 49u);
    auto pcm = decode(lease->packets);
    EXPECT_GT(share_at(pcm, 1000, 960), 0.9);
    EXPECT_LT(share_at(pcm, 1088, 960), 0.05);
    double sum = 0;
    for (std::size_t i = 960 * 2; i < pcm.size(); ++i) sum += static_cast<double>(pcm[i]) * pcm[i];
    double rms = std::sqrt(sum / static_cast<double>(pcm.size() - 960 * 2));
    EXPECT_NEAR(rms, 0.5 * 32767 / std::sqrt(2.0), 0.1 * 11585);
  }
}

// The only test here whose encoder fails: the process-wide count starts at 0 for it.
TEST_F(AudioTask, EncoderFailuresAreLoggedEveryHundredAndDoNotAdvanceTime) {
  outputs = host::AudioOutputs::create(std::make_unique<FlakyEncoder>(202));
  std::vector<AudioChunk> chunks;
  for (int i = 0; i < 68; ++i) chunks.push_back(chunk(sine(440, .3, 48000, 2, 2880), 1'000'000ull * i));
  run(std::move(chunks));
  std::vector<std::string> warns;
  for (const auto& l : log.short_lines())
    if (l.rfind("WARN", 0) == 0) warns.push_back(l);
  EXPECT_EQ(warns, (std::vector<std::string>{"WARN velmora_host::host: Audio Opus encode error #0: internal error",
                                             "WARN velmora_host::host: Audio Opus encode error #100: internal error",
                                             "WARN velmora_host::host: Audio Opus encode error #200: internal error"}));
  // Chunk 68: its first frame fails, the other two keep its timestamp and the next.
  EXPECT_EQ(lease->timestamps, (std::vector<std::uint64_t>{67'000'000, 67'020'000}));
  EXPECT_EQ(frames->load(), 2u);
}

TEST_F(AudioTask, LinesAndEndings) {
  // The queue closes: both end lines; the remainder stays for the next task.
  run({chunk(std::vector<std::int16_t>(1000, 1), 0)});
  EXPECT_EQ(log.short_lines(),
            (std::vector<std::string>{"INFO velmora_host::host: Audio task started (independent from video loop)",
                                      "INFO velmora_host::host: Audio channel closed",
                                      "INFO velmora_host::host: Audio task ended"}));
  run({chunk(std::vector<std::int16_t>(920, 1), 50)});
  EXPECT_EQ(lease->timestamps, std::vector<std::uint64_t>{50});
  EXPECT_EQ(pcm_left(), 0u);

  // No encoder: chunks are consumed and nothing else happens.
  log.sink().clear();
  outputs = host::AudioOutputs::create(nullptr);
  run({chunk(std::vector<std::int16_t>(5760, 1), 0), chunk(std::vector<std::int16_t>(5760, 1), 1)});
  EXPECT_EQ(frames->load(), 1u);
  EXPECT_EQ(pcm_left(), 0u);
  EXPECT_EQ(log.short_lines().size(), 3u);

  // A flag found set ends the task before it reads anything.
  log.sink().clear();
  stop->store(true);
  run({});
  EXPECT_EQ(log.short_lines(),
            (std::vector<std::string>{"INFO velmora_host::host: Audio task started (independent from video loop)",
                                      "INFO velmora_host::host: Audio task ended"}));
}

}  // namespace
