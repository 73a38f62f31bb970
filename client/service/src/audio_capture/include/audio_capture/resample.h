#pragma once
// Brings PCM of any rate and channel count to 48 kHz interleaved stereo (libswresample), for
// chunks the facility delivered in another format. State is kept from chunk to chunk of one
// format and started afresh when the format changes.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

struct SwrContext;

namespace audio_capture {

class StereoResampler {
 public:
  StereoResampler() = default;
  ~StereoResampler();
  StereoResampler(const StereoResampler&) = delete;
  StereoResampler& operator=(const StereoResampler&) = delete;

  // Appends the converted samples of `in` (interleaved, `channels` per frame) to out.
  base::Status convert(std::span<const std::int16_t> in, std::uint32_t sample_rate, std::uint16_t channels,
                       std::vector<std::int16_t>& out);

 private:
  base::Status configure(std::uint32_t sample_rate, std::uint16_t channels);
  SwrContext* swr_ = nullptr;
  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
};

}  // namespace audio_capture
