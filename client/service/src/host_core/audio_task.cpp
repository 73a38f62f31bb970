#include "host_core/audio_task.h"

#include <algorithm>
#include <limits>

#include "audio_capture/resample.h"
#include "logging/log.h"

namespace host {
namespace {

constexpr std::string_view kTarget = "velmora_host::host";
constexpr int kMaxPacket = 4000;

// Counted over the life of the process; a failure is logged when the count before it is a
// multiple of 100.
std::atomic<std::uint64_t> g_encode_failures{0};
std::atomic<std::uint64_t> g_resample_failures{0};

// Appends the chunk to the PCM buffer as 48 kHz stereo. Mono at 48 kHz is widened in place;
// any other rate or channel count goes through the resampler, so the encoder never takes
// foreign audio for 48 kHz stereo.
void append_stereo(const audio_capture::AudioChunk& chunk, std::vector<std::int16_t>& pcm,
                   std::vector<std::int16_t>& mono, audio_capture::StereoResampler& resampler) {
  if (chunk.sample_rate == 48000 && chunk.channels == 2) {
    pcm.insert(pcm.end(), chunk.samples.begin(), chunk.samples.end());
    return;
  }
  if (chunk.sample_rate == 48000 && chunk.channels == 1) {
    mono.clear();
    for (std::int16_t s : chunk.samples) {
      mono.push_back(s);
      mono.push_back(s);
    }
    pcm.insert(pcm.end(), mono.begin(), mono.end());
    return;
  }
  if (auto s = resampler.convert(chunk.samples, chunk.sample_rate, chunk.channels, pcm); !s) {
    std::uint64_t before = g_resample_failures.fetch_add(1);
    if (before % 100 == 0) VLOG_WARN(kTarget, "Audio resample error #{}: {}", before, s.error());
  }
}

}  // namespace

AudioOutputs AudioOutputs::create(std::unique_ptr<audio_capture::AudioEncoder> encoder) {
  auto [tx, rx] = runtime::broadcast::channel<AudioPacket>(kAudioBroadcastCapacity);
  rx.reset();  // only viewers' track writers subscribe
  std::vector<std::int16_t> pcm;
  pcm.reserve(kPcmBufferReserve);
  return AudioOutputs{std::move(tx), std::make_shared<EncoderSlot>(std::move(encoder)),
                      std::make_shared<PcmBuffer>(std::move(pcm))};
}

runtime::Task<void> run_audio_task(AudioTaskInputs in) {
  VLOG_INFO(kTarget, "Audio task started (independent from video loop)");
  std::vector<std::uint8_t> out(kMaxPacket, 0);
  std::vector<std::int16_t> frame(kFrameSamples, 0);
  std::vector<std::int16_t> mono;
  mono.reserve(kPcmBufferReserve);
  audio_capture::StereoResampler resampler;

  for (;;) {
    if (!in.audio_running->load() || in.capture_stop->load()) break;
    std::optional<audio_capture::AudioChunk> chunk = co_await in.chunks.recv();
    if (!chunk) {
      VLOG_INFO(kTarget, "Audio channel closed");
      break;
    }
    auto encoder = co_await in.outputs.encoder->lock();
    if (!*encoder) continue;  // no encoder: the chunk is discarded
    auto pcm = co_await in.outputs.pcm->lock();
    append_stereo(*chunk, *pcm, mono, resampler);

    std::uint64_t t = chunk->timestamp_us;
    const int per_channel = static_cast<int>(kFrameSamples) / std::max(1, (*encoder)->channels());
    while (pcm->size() >= kFrameSamples) {
      std::copy_n(pcm->begin(), kFrameSamples, frame.begin());
      pcm->erase(pcm->begin(), pcm->begin() + kFrameSamples);
      const int n = (*encoder)->encode(frame.data(), per_channel, out.data(), kMaxPacket);
      if (n < 0) {
        std::uint64_t before = g_encode_failures.fetch_add(1);
        if (before % 100 == 0) VLOG_WARN(kTarget, "Audio Opus encode error #{}: {}", before, (*encoder)->error_text(n));
        continue;  // the frame is lost and t stays
      }
      auto packet = std::make_shared<const std::vector<std::uint8_t>>(out.begin(), out.begin() + n);
      (void)in.outputs.audio_packets.send(packet);  // nobody subscribed: dropped
      if (in.lease) in.lease->publish_audio(packet, t);
      in.audio_frames->fetch_add(1);
      t = t > std::numeric_limits<std::uint64_t>::max() - kFrameDurationUs ? std::numeric_limits<std::uint64_t>::max()
                                                                           : t + kFrameDurationUs;
    }
    pcm.release();
    encoder.release();
  }
  VLOG_INFO(kTarget, "Audio task ended");
}

}  // namespace host
