#include "audio_capture/opus.h"

#include <fmt/format.h>
#include <opus.h>

namespace audio_capture {

static_assert(static_cast<int>(OpusApplication::Voip) == OPUS_APPLICATION_VOIP);
static_assert(static_cast<int>(OpusApplication::Audio) == OPUS_APPLICATION_AUDIO);
static_assert(static_cast<int>(OpusApplication::RestrictedLowDelay) == OPUS_APPLICATION_RESTRICTED_LOWDELAY);

base::Result<std::unique_ptr<OpusEncoder>> OpusEncoder::create(OpusApplication application, int bitrate) {
  int err = OPUS_OK;
  ::OpusEncoder* enc = opus_encoder_create(kOpusSampleRate, kOpusChannels, static_cast<int>(application), &err);
  if (!enc || err != OPUS_OK) return base::Err(fmt::format("Failed to create Opus encoder: {}", opus_strerror(err)));
  // A refused bitrate leaves the library's default: audio still works.
  (void)opus_encoder_ctl(enc, OPUS_SET_BITRATE(bitrate));
  return std::unique_ptr<OpusEncoder>(new OpusEncoder(enc, kOpusChannels));
}

OpusEncoder::~OpusEncoder() { opus_encoder_destroy(enc_); }

int OpusEncoder::encode(const std::int16_t* pcm, int samples_per_channel, std::uint8_t* out, int out_size) {
  return opus_encode(enc_, pcm, samples_per_channel, out, out_size);
}

std::string OpusEncoder::error_text(int code) const { return opus_strerror(code); }

}  // namespace audio_capture
