#pragma once
// The shared audio of a standalone capture: one loopback capture and one Opus encoder task for
// every session of the host, publishing 20 ms packets under the capture's registration, so they
// stop reaching the sessions once another generation is registered.

#include <atomic>
#include <memory>
#include <vector>

#include "audio_capture/audio_capture.h"
#include "gamestream_host/audio_encoding.h"
#include "gamestream_host/capture_registry.h"
#include "runtime/core.h"
#include "runtime/task.h"

namespace gamestream_host {

// Dropping it stops the capture (waiting for its thread, so it blocks its caller), then the
// encoder task.
class SharedAudioLease {
 public:
  SharedAudioLease(std::unique_ptr<audio_capture::AudioCapture> capture, std::shared_ptr<std::atomic<bool>> stop,
                   runtime::JoinHandle<void> task)
      : capture_(std::move(capture)), stop_(std::move(stop)), task_(std::move(task)) {}
  SharedAudioLease(const SharedAudioLease&) = delete;
  SharedAudioLease& operator=(const SharedAudioLease&) = delete;
  ~SharedAudioLease();

 private:
  std::unique_ptr<audio_capture::AudioCapture> capture_;
  std::shared_ptr<std::atomic<bool>> stop_;
  runtime::JoinHandle<void> task_;
};

// None when the encoder cannot be made or the capture cannot start (each WARNs). `facility`
// null: the system's audio.
std::unique_ptr<SharedAudioLease> start_shared_audio(const runtime::Executor& ex, SharedRegistration registration,
                                                     std::shared_ptr<std::atomic<bool>> host_running,
                                                     std::shared_ptr<platform::audio::AudioHost> facility = nullptr);

// Frames the chunks into packets and publishes each under the registration; ends when the host
// stops (checked at start and after each chunk), at the stop flag (checked before each wait) or
// when the chunks end. Refused PCM WARNs and resets the framing.
runtime::Task<void> run_shared_audio_encoder(gamestream_audio::GameStreamOpusEncoder encoder,
                                             std::vector<std::int16_t> conversion, audio_capture::ChunkReceiver chunks,
                                             std::shared_ptr<std::atomic<bool>> stop,
                                             std::shared_ptr<std::atomic<bool>> host_running,
                                             SharedRegistration registration);

}  // namespace gamestream_host
