#include "gamestream_host/audio_encoding.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>

namespace gamestream_audio {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::string GameStreamAudioError::text() const {
  switch (kind) {
    case Kind::EmptyPcm: return "GameStream PCM frame is empty";
    case Kind::InvalidSampleRate: return fmt::format("GameStream PCM must be 48 kHz, got {} Hz", value);
    case Kind::InvalidChannelCount: return fmt::format("GameStream PCM must be stereo, got {} channel(s)", value);
    case Kind::IncompleteInterleavedFrame:
      return fmt::format("GameStream PCM has {} sample(s), not whole {}-channel frames", value, channels);
    case Kind::Encoder: return fmt::format("GameStream Opus encoder error: {}", codec_text);
  }
  return {};
}

GameStreamOpusEncoder::GameStreamOpusEncoder(std::unique_ptr<audio_capture::AudioEncoder> encoder)
    : frame_(kFrameSamples, 0), packet_(kPacketBuffer, 0), encoder_(std::move(encoder)) {
  pending_.reserve(2 * kFrameSamples);
  channels_ = encoder_ ? encoder_->channels() : 2;
}

void GameStreamOpusEncoder::reset() {
  pending_.clear();
  next_packet_time_.reset();
  expected_chunk_time_.reset();
}

std::optional<GameStreamAudioError> GameStreamOpusEncoder::accept(std::span<const std::int16_t> samples,
                                                                  std::uint32_t sample_rate, std::uint16_t channels,
                                                                  std::uint64_t capture_us) {
  using K = GameStreamAudioError::Kind;
  std::optional<GameStreamAudioError> refused;
  if (samples.empty())
    refused = GameStreamAudioError{K::EmptyPcm};
  else if (sample_rate != kSampleRate)
    refused = GameStreamAudioError{K::InvalidSampleRate, sample_rate};
  else if (channels != 2)
    refused = GameStreamAudioError{K::InvalidChannelCount, channels};
  else if (samples.size() % 2 != 0)
    refused = GameStreamAudioError{K::IncompleteInterleavedFrame, samples.size(), 2};
  if (refused) {
    reset();
    return refused;
  }
  const std::uint64_t duration = (samples.size() / 2) * 1000000 / kSampleRate;
  if (pending_.empty()) {
    next_packet_time_ = capture_us;
  } else if (expected_chunk_time_ && distance(capture_us, *expected_chunk_time_) > kContinuityUs) {
    pending_.clear();
    next_packet_time_ = capture_us;
  }
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  expected_chunk_time_ = saturating_add(capture_us, duration);
  return std::nullopt;
}

GameStreamOpusEncoder::EncodeResult GameStreamOpusEncoder::encode_one(std::uint64_t chunk_time) {
  const std::uint64_t t = next_packet_time_.value_or(chunk_time);
  std::memcpy(frame_.data(), pending_.data(), kFrameSamples * sizeof(std::int16_t));
  // The limit keeps every packet within one audio datagram; the encoder fits its packet to it.
  const int n = encoder_->encode(frame_.data(), static_cast<int>(kFrameSamples / 2), packet_.data(),
                                 std::min<int>(kMaxPacketBytes, static_cast<int>(packet_.size())));
  if (n < 0) {
    std::string text = encoder_->error_text(n);
    reset();
    return EncodeResult{GameStreamAudioError{GameStreamAudioError::Kind::Encoder, 0, 0, std::move(text)}};
  }
  pending_.erase(pending_.begin(), pending_.begin() + kFrameSamples);
  next_packet_time_ = saturating_add(t, kPacketDurationUs);
  if (pending_.empty()) next_packet_time_.reset();
  return EncodeResult{Encoded{t, static_cast<std::size_t>(n)}};
}

void mono_to_stereo(std::span<const std::int16_t> mono, std::vector<std::int16_t>& out) {
  out.resize(mono.size() * 2);
  for (std::size_t i = 0; i < mono.size(); ++i) out[2 * i] = out[2 * i + 1] = mono[i];
}

base::Result<std::unique_ptr<audio_capture::OpusEncoder>> create_shared_encoder() {
  return audio_capture::OpusEncoder::create(audio_capture::OpusApplication::Audio, kSharedBitrate);
}

}  // namespace gamestream_audio
