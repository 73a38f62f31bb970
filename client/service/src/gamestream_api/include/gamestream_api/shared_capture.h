#pragma once
// The capture a WebRTC run shares with the GameStream sessions: what the sessions demand of it,
// the state the run publishes, and the lease a registered run publishes its frames and audio
// through. The GameStream host implements the lease; a run without GameStream has none.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "video_codec/video_codec.h"

namespace capture_receiver {
struct EncodedFrame;
}

namespace gamestream_host {

// One Opus packet, shared by reference between every consumer.
using AudioPacket = std::shared_ptr<const std::vector<std::uint8_t>>;
// One encoded access unit, shared by reference between every consumer.
using VideoFrame = std::shared_ptr<const capture_receiver::EncodedFrame>;

inline constexpr std::uint32_t kAudioSamplesPerPacket = 960;

enum class CaptureState : std::uint8_t { Stopped, Running, RunningExact, RestartPending };

// What the active GameStream sessions need of the shared capture; no sessions: all absent.
struct CaptureDemand {
  std::uint64_t sessions = 0;
  std::optional<gpu_pipeline::VideoCodec> codec;
  bool codec_conflict = false;
  std::optional<std::uint32_t> exact_width;
  std::optional<std::uint32_t> exact_height;
  std::optional<std::uint32_t> fps;
  std::optional<std::uint32_t> bitrate_kbps;
};

// The audio half of a lease: what the audio task publishes through.
class SharedCaptureLease {
 public:
  virtual ~SharedCaptureLease() = default;
  // Forwards the packet with its timestamp (µs on the capture stream's clock) while the lease's
  // generation is the current one, else drops it. Never waits, never fails.
  virtual void publish_audio(AudioPacket packet, std::uint64_t timestamp_us) = 0;
};

// The lease a registered capture run publishes through.
class CaptureLease : public SharedCaptureLease {
 public:
  // The same rule for frames.
  virtual void publish_frame(VideoFrame frame) = 0;
};

}  // namespace gamestream_host
