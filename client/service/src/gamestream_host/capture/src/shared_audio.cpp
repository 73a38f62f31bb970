#include "gamestream_host/shared_audio.h"

#include "gamestream_host/stun.h"
#include "logging/log.h"

namespace gamestream_host {

inline constexpr std::size_t kConversionRoom = 4096;

SharedAudioLease::~SharedAudioLease() {
  stop_->store(true);
  capture_->stop();
  task_.abort();
  VLOG_INFO(kGameStreamLogTarget, "Stopped shared GameStream audio capture (last holder released)");
}

std::unique_ptr<SharedAudioLease> start_shared_audio(const runtime::Executor& ex, SharedRegistration registration,
                                                     std::shared_ptr<std::atomic<bool>> host_running,
                                                     std::shared_ptr<platform::audio::AudioHost> facility) {
  auto opus = gamestream_audio::create_shared_encoder();
  if (!opus) {
    VLOG_WARN(kGameStreamLogTarget, "GameStream shared Opus encoder unavailable: {}", opus.error());
    return nullptr;
  }
  gamestream_audio::GameStreamOpusEncoder encoder(std::move(*opus));
  std::vector<std::int16_t> conversion;
  conversion.reserve(kConversionRoom);
  auto capture = facility ? std::make_unique<audio_capture::AudioCapture>(std::move(facility))
                          : std::make_unique<audio_capture::AudioCapture>();
  auto chunks = capture->start();
  if (!chunks) {
    VLOG_WARN(kGameStreamLogTarget, "GameStream shared audio capture unavailable: {}", chunks.error());
    return nullptr;
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto task = runtime::spawn(ex, run_shared_audio_encoder(std::move(encoder), std::move(conversion), std::move(*chunks),
                                                          stop, std::move(host_running), std::move(registration)));
  VLOG_INFO(kGameStreamLogTarget, "Started shared GameStream audio capture + Opus encode (one for all sessions)");
  return std::make_unique<SharedAudioLease>(std::move(capture), std::move(stop), std::move(task));
}

runtime::Task<void> run_shared_audio_encoder(gamestream_audio::GameStreamOpusEncoder encoder,
                                             std::vector<std::int16_t> conversion, audio_capture::ChunkReceiver chunks,
                                             std::shared_ptr<std::atomic<bool>> stop,
                                             std::shared_ptr<std::atomic<bool>> host_running,
                                             SharedRegistration registration) {
  if (!host_running->load()) co_return;
  while (!stop->load()) {
    auto chunk = co_await chunks.recv();
    if (!chunk) co_return;
    std::span<const std::int16_t> stereo;
    if (chunk->channels == 1) {
      gamestream_audio::mono_to_stereo(chunk->samples, conversion);
      stereo = conversion;
    } else if (chunk->channels == 2) {
      stereo = chunk->samples;
    } else {
      VLOG_WARN(kGameStreamLogTarget, "Dropping GameStream audio with unsupported channel count {}", chunk->channels);
      encoder.reset();
      if (!host_running->load()) co_return;
      continue;
    }
    auto refused = encoder.push(stereo, chunk->sample_rate, 2, chunk->timestamp_us,
                                [&](std::uint64_t time, std::span<const std::uint8_t> bytes) {
                                  publish_shared_audio(
                                      *registration, time,
                                      std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()));
                                });
    if (refused) VLOG_WARN(kGameStreamLogTarget, "Dropping invalid GameStream shared audio: {}", refused->text());
    if (!host_running->load()) co_return;
  }
}

}  // namespace gamestream_host
