#pragma once
// The audio task: PCM chunks of the system-audio capture become 20 ms Opus packets, published
// on the audio broadcast and, when the capture is shared with GameStream, through the lease.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audio_capture/audio_capture.h"
#include "audio_capture/opus.h"
#include "gamestream_api/shared_capture.h"
#include "runtime/async_mutex.h"
#include "runtime/broadcast.h"
#include "runtime/core.h"

namespace host {

using AudioPacket = gamestream_host::AudioPacket;

inline constexpr std::size_t kAudioBroadcastCapacity = 4;
inline constexpr std::size_t kPcmBufferReserve = 4096;
inline constexpr std::size_t kFrameSamples = 1920;  // 960 stereo pairs, 20 ms at 48 kHz
inline constexpr std::uint64_t kFrameDurationUs = 20000;

using EncoderSlot = runtime::AsyncMutex<std::unique_ptr<audio_capture::AudioEncoder>>;
using PcmBuffer = runtime::AsyncMutex<std::vector<std::int16_t>>;

// The audio members of the streaming service; they outlive any one audio task. Copies share them.
struct AudioOutputs {
  // Keeps the 4 newest packets; a packet sent with nobody subscribed is dropped.
  runtime::broadcast::Sender<AudioPacket> audio_packets;
  // Empty when the encoder could not be created.
  std::shared_ptr<EncoderSlot> encoder;
  // Interleaved stereo samples that do not fill a frame yet.
  std::shared_ptr<PcmBuffer> pcm;

  static AudioOutputs create(std::unique_ptr<audio_capture::AudioEncoder> encoder);
};

struct AudioTaskInputs {
  std::shared_ptr<std::atomic<bool>> audio_running;  // cleared by the capture session at stop
  std::shared_ptr<std::atomic<bool>> capture_stop;   // the capture run's stop flag
  audio_capture::ChunkReceiver chunks;
  AudioOutputs outputs;
  std::shared_ptr<std::atomic<std::uint64_t>> audio_frames;    // packets encoded by this task
  std::shared_ptr<gamestream_host::SharedCaptureLease> lease;  // may be null
};

// Runs until a flag says stop (checked between chunks) or the audio queue closes; cancelling it
// at an await is the capture session's other way to end it.
runtime::Task<void> run_audio_task(AudioTaskInputs inputs);

}  // namespace host
