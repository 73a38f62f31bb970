#pragma once
// The shared-capture lease as a capture run's producers use it: what a run publishes for the
// GameStream sessions. The GameStream host implements it; a run without GameStream has none.

#include <cstdint>
#include <memory>
#include <vector>

namespace gamestream_host {

// One Opus packet, shared by reference between every consumer.
using AudioPacket = std::shared_ptr<const std::vector<std::uint8_t>>;

inline constexpr std::uint32_t kAudioSamplesPerPacket = 960;

class SharedCaptureLease {
 public:
  virtual ~SharedCaptureLease() = default;
  // Forwards the packet with its timestamp (µs on the capture stream's clock) while the lease's
  // generation is the current one, else drops it. Never waits, never fails.
  virtual void publish_audio(AudioPacket packet, std::uint64_t timestamp_us) = 0;
};

}  // namespace gamestream_host
