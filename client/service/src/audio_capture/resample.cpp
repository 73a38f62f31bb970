#include "audio_capture/resample.h"

#include <fmt/format.h>

#include "media/av_error.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

namespace audio_capture {

StereoResampler::~StereoResampler() { swr_free(&swr_); }

base::Status StereoResampler::configure(std::uint32_t sample_rate, std::uint16_t channels) {
  if (swr_ && rate_ == sample_rate && channels_ == channels) return base::ok();
  swr_free(&swr_);
  rate_ = 0;
  channels_ = 0;
  if (sample_rate == 0 || channels == 0)
    return base::Err(fmt::format("unusable format {} Hz, {} channels", sample_rate, channels));
  AVChannelLayout in_layout{};
  av_channel_layout_default(&in_layout, channels);
  AVChannelLayout out_layout = AV_CHANNEL_LAYOUT_STEREO;
  int r = swr_alloc_set_opts2(&swr_, &out_layout, AV_SAMPLE_FMT_S16, 48000, &in_layout, AV_SAMPLE_FMT_S16,
                              static_cast<int>(sample_rate), 0, nullptr);
  av_channel_layout_uninit(&in_layout);
  if (r >= 0) r = swr_init(swr_);
  if (r < 0) {
    swr_free(&swr_);
    return base::Err(
        fmt::format("resampler for {} Hz, {} channels: {}", sample_rate, channels, media::av_error_text(r)));
  }
  rate_ = sample_rate;
  channels_ = channels;
  return base::ok();
}

base::Status StereoResampler::convert(std::span<const std::int16_t> in, std::uint32_t sample_rate,
                                      std::uint16_t channels, std::vector<std::int16_t>& out) {
  if (auto s = configure(sample_rate, channels); !s) return s;
  const int in_frames = static_cast<int>(in.size() / channels);
  if (in_frames == 0) return base::ok();
  const int room = swr_get_out_samples(swr_, in_frames);
  if (room < 0) return base::Err(media::av_error_text(room));
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(room) * 2);
  const auto* src = reinterpret_cast<const std::uint8_t*>(in.data());
  auto* dst = reinterpret_cast<std::uint8_t*>(out.data() + at);
  const int got = swr_convert(swr_, &dst, room, &src, in_frames);
  if (got < 0) {
    out.resize(at);
    return base::Err(media::av_error_text(got));
  }
  out.resize(at + static_cast<std::size_t>(got) * 2);
  return base::ok();
}

}  // namespace audio_capture
