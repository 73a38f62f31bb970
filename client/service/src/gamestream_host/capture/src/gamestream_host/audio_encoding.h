#pragma once
// The shared GameStream audio's framing: 48 kHz stereo PCM chunks into 20 ms Opus packets, each
// stamped with the capture time of its first sample. A chunk that does not continue the buffered
// audio (more than 5 ms off) starts a new time line; refused PCM resets the state.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "audio_capture/opus.h"

namespace gamestream_audio {

inline constexpr std::uint32_t kSampleRate = 48000;
inline constexpr std::size_t kFrameSamples = 1920;  // 960 per channel: 20 ms of stereo
inline constexpr std::uint64_t kPacketDurationUs = 20000;
inline constexpr std::uint64_t kContinuityUs = 5000;
inline constexpr int kSharedBitrate = 192000;
inline constexpr std::size_t kPacketBuffer = 4000;
// No packet may outgrow an audio datagram's payload.
inline constexpr int kMaxPacketBytes = 1168;

struct GameStreamAudioError {
  enum class Kind { EmptyPcm, InvalidSampleRate, InvalidChannelCount, IncompleteInterleavedFrame, Encoder };
  Kind kind;
  std::uint64_t value = 0;  // the sample rate, channel count or sample count
  std::uint16_t channels = 0;
  std::string codec_text;
  std::string text() const;
};

class GameStreamOpusEncoder {
 public:
  explicit GameStreamOpusEncoder(std::unique_ptr<audio_capture::AudioEncoder> encoder);

  // Frames interleaved PCM of `channels` channels at `sample_rate` captured at `capture_us`;
  // calls emit(time_us, packet bytes) for each packet before going on. An error resets the state
  // (for an encoder error the rest of the chunk is lost).
  template <class Emit>
  std::optional<GameStreamAudioError> push(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                           std::uint16_t channels, std::uint64_t capture_us, Emit&& emit) {
    if (auto refused = accept(samples, sample_rate, channels, capture_us)) return refused;
    while (pending_.size() >= kFrameSamples) {
      auto packet = encode_one(capture_us);
      if (!packet) return std::move(packet).error_value();
      emit(packet->time, std::span<const std::uint8_t>(packet_.data(), packet->bytes));
    }
    return std::nullopt;
  }

  void reset();
  std::size_t pending_samples() const { return pending_.size(); }
  std::optional<std::uint64_t> next_packet_time() const { return next_packet_time_; }

 private:
  struct Encoded {
    std::uint64_t time;
    std::size_t bytes;
  };
  struct EncodeResult {
    std::variant<Encoded, GameStreamAudioError> v;
    explicit operator bool() const { return v.index() == 0; }
    const Encoded* operator->() const { return &std::get<0>(v); }
    GameStreamAudioError error_value() && { return std::get<1>(std::move(v)); }
  };
  std::optional<GameStreamAudioError> accept(std::span<const std::int16_t> samples, std::uint32_t sample_rate,
                                             std::uint16_t channels, std::uint64_t capture_us);
  EncodeResult encode_one(std::uint64_t chunk_time);

  std::optional<std::uint64_t> next_packet_time_;
  std::optional<std::uint64_t> expected_chunk_time_;
  std::vector<std::int16_t> pending_;
  std::vector<std::int16_t> frame_;
  std::vector<std::uint8_t> packet_;
  std::unique_ptr<audio_capture::AudioEncoder> encoder_;
  int channels_ = 2;
};

// Mono to stereo (each sample twice) into `out`, which keeps its room from chunk to chunk.
void mono_to_stereo(std::span<const std::int16_t> mono, std::vector<std::int16_t>& out);

// The shared encoder: 48 kHz stereo, general audio, 192 kbit/s. Error: libopus's description.
base::Result<std::unique_ptr<audio_capture::OpusEncoder>> create_shared_encoder();

}  // namespace gamestream_audio
