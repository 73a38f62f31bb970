#pragma once
// The host's audio encoder: libopus at 48 kHz in two channels; the worker's audio task uses
// restricted low delay at 128 kbit/s, the GameStream shared audio general audio at 192 kbit/s.
// Users see it through AudioEncoder so that their failure rules can be driven.

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

struct OpusEncoder;

namespace audio_capture {

class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;
  virtual int channels() const = 0;
  // Encodes `samples_per_channel` frames of interleaved PCM into out; the packet length, or a
  // negative error code.
  virtual int encode(const std::int16_t* pcm, int samples_per_channel, std::uint8_t* out, int out_size) = 0;
  // The description of an error code of encode().
  virtual std::string error_text(int code) const = 0;
};

inline constexpr int kOpusSampleRate = 48000;
inline constexpr int kOpusChannels = 2;
inline constexpr int kOpusBitrate = 128000;

enum class OpusApplication { Voip = 2048, Audio = 2049, RestrictedLowDelay = 2051 };

class OpusEncoder final : public AudioEncoder {
 public:
  // Errors: "Failed to create Opus encoder: {}" with libopus's description.
  static base::Result<std::unique_ptr<OpusEncoder>> create(
      OpusApplication application = OpusApplication::RestrictedLowDelay, int bitrate = kOpusBitrate);
  ~OpusEncoder() override;
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;

  int channels() const override { return channels_; }
  int encode(const std::int16_t* pcm, int samples_per_channel, std::uint8_t* out, int out_size) override;
  std::string error_text(int code) const override;

 private:
  OpusEncoder(::OpusEncoder* enc, int channels) : enc_(enc), channels_(channels) {}
  ::OpusEncoder* enc_;
  int channels_;
};

}  // namespace audio_capture
