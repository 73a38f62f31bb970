// The shared audio's framing of PCM chunks into 20 ms Opus packets: the time line, continuity,
// refusals and the encoder's output limit, with the real Opus encoder behind a recorder.

#include <gtest/gtest.h>

#include "gamestream_host/audio_encoding.h"

namespace gamestream_audio {
namespace {

// The real encoder, recording what it is asked; optionally failing once.
class Recorder final : public audio_capture::AudioEncoder {
 public:
  explicit Recorder(bool fail = false) : real_(std::move(*create_shared_encoder())), fail_(fail) {}
  int channels() const override { return 2; }
  int encode(const std::int16_t* pcm, int samples_per_channel, std::uint8_t* out, int out_size) override {
    frames.emplace_back(pcm, pcm + samples_per_channel * 2);
    limits.push_back(out_size);
    if (fail_) return -3;
    return real_->encode(pcm, samples_per_channel, out, out_size);
  }
  std::string error_text(int code) const override { return real_->error_text(code); }
  std::vector<std::vector<std::int16_t>> frames;
  std::vector<int> limits;

 private:
  std::unique_ptr<audio_capture::OpusEncoder> real_;
  bool fail_;
};

std::vector<std::int16_t> tone(std::size_t samples, int seed = 0) {
  std::vector<std::int16_t> s(samples);
  for (std::size_t i = 0; i < samples; ++i) s[i] = static_cast<std::int16_t>((i * 37 + seed) % 2000 - 1000);
  return s;
}

struct Framer {
  Recorder* rec;
  GameStreamOpusEncoder enc;
  std::vector<std::pair<std::uint64_t, std::size_t>> packets;  // time, bytes
  explicit Framer(bool fail = false) : Framer(std::make_unique<Recorder>(fail)) {}
  explicit Framer(std::unique_ptr<Recorder> r) : rec(r.get()), enc(std::move(r)) {}
  std::optional<std::string> push(const std::vector<std::int16_t>& s, std::uint64_t t, std::uint32_t rate = 48000,
                                  std::uint16_t ch = 2) {
    auto e = enc.push(s, rate, ch, t, [&](std::uint64_t time, std::span<const std::uint8_t> p) {
      packets.emplace_back(time, p.size());
    });
    if (e) return e->text();
    return std::nullopt;
  }
  std::vector<std::uint64_t> times() const {
    std::vector<std::uint64_t> t;
    for (auto& p : packets) t.push_back(p.first);
    return t;
  }
};

TEST(SharedAudioFraming, TimeLineAndContinuity) {
  struct Chunk {
    std::size_t samples;
    std::uint64_t t;
  };
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    std::vector<std::uint64_t> packet_times;
    std::size_t pending_after;
  } cases[] = {
      {"480 per channel twice", {{960, 1000}, {960, 11000}}, {1000}, 0},
      {"1000 per channel, then contiguous", {{2000, 5000}, {2000, 5000 + 20833}}, {5000, 25000}, 160},
      {"5,000 us off continues", {{960, 0}, {960, 10000 + 5000}}, {0}, 0},
      {"5,001 us off starts anew", {{960, 0}, {960, 10000 + 5001}, {960, 25001}}, {15001}, 0},
      {"earlier by 5,001 us starts anew", {{960, 100000}, {960, 110000 - 5001}}, {}, 960},
      {"a whole run of packets", {{3840 * 2, 7}}, {7, 20007, 40007, 60007}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Framer f;
    for (const auto& ch : c.chunks) ASSERT_FALSE(f.push(tone(ch.samples), ch.t));
    EXPECT_EQ(f.times(), c.packet_times);
    EXPECT_EQ(f.enc.pending_samples(), c.pending_after);
    for (auto& p : f.packets) EXPECT_GT(p.second, 0u);
    // The limit asked of the encoder keeps each packet within one audio datagram.
    for (int l : f.rec->limits) EXPECT_EQ(l, 1168);
  }
}

TEST(SharedAudioFraming, RefusalsResetTheState) {
  struct Case {
    std::vector<std::int16_t> samples;
    std::uint32_t rate;
    std::uint16_t channels;
    const char* text;
  } cases[] = {
      {{}, 48000, 2, "GameStream PCM frame is empty"},
      {tone(960), 44100, 2, "GameStream PCM must be 48 kHz, got 44100 Hz"},
      {tone(1001), 48000, 2, "GameStream PCM has 1001 sample(s), not whole 2-channel frames"},
      {tone(960), 48000, 6, "GameStream PCM must be stereo, got 6 channel(s)"},
  };
  for (const auto& c : cases) {
    Framer f;
    ASSERT_FALSE(f.push(tone(960), 0));
    EXPECT_EQ(f.enc.pending_samples(), 960u);
    EXPECT_EQ(f.push(c.samples, 10000, c.rate, c.channels), c.text);
    EXPECT_EQ(f.enc.pending_samples(), 0u);
    EXPECT_FALSE(f.enc.next_packet_time());
    // The next chunk starts a new time line.
    ASSERT_FALSE(f.push(tone(1920), 500000));
    EXPECT_EQ(f.times(), std::vector<std::uint64_t>{500000});
  }
  Framer failing(true);
  auto e = failing.push(tone(1920 * 2), 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->rfind("GameStream Opus encoder error: ", 0), 0u) << *e;
  EXPECT_EQ(failing.rec->frames.size(), 1u);  // the rest of the chunk is lost
  EXPECT_EQ(failing.enc.pending_samples(), 0u);
  EXPECT_TRUE(failing.packets.empty());
}

TEST(SharedAudioFraming, MonoBecomesOnePacketOfEqualChannels) {
  Framer f;
  std::vector<std::int16_t> stereo;
  mono_to_stereo(tone(960, 5), stereo);
  ASSERT_EQ(stereo.size(), 1920u);
  ASSERT_FALSE(f.push(stereo, 42));
  ASSERT_EQ(f.packets.size(), 1u);
  ASSERT_EQ(f.rec->frames.size(), 1u);
  const auto& frame = f.rec->frames[0];
  for (std::size_t i = 0; i < frame.size(); i += 2) ASSERT_EQ(frame[i], frame[i + 1]) << i;
}

}  // namespace
}  // namespace gamestream_audio
