#include "gpu_pipeline/encoder_config.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

#include "video_codec/log_target.h"
#include "logging/log.h"

namespace gpu_pipeline {
namespace {

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::uint32_t saturating_add_half(std::uint32_t mean) {
  const std::uint64_t peak = std::uint64_t(mean) + mean / 2;
  return peak > kU32Max ? kU32Max : std::uint32_t(peak);
}

bool supports(const AVCodec* codec, AVPixelFormat format) {
  if (!codec->pix_fmts) return false;
  for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p) {
    if (*p == format) return true;
  }
  return false;
}

bool is(const AVCodec* codec, const char* name) { return std::strcmp(codec->name, name) == 0; }

// The VBV buffer holds half a second at the peak rate, so a lowered target shows within a second.
std::int64_t vbv_buffer(std::uint32_t peak) { return std::int64_t(peak) / 2; }

}  // namespace

int encoder_threads_for(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
  // One libx264 ultrafast thread encodes about 380 million pixels a second here (1080p in 5.4 ms,
  // 1440p in 9 ms). While that keeps a picture within half its frame interval, one thread it is:
  // libavcodec's default (a slice thread per core) costs 2 to 3 times its CPU for 1.5 ms less at
  // 1080p, and every session on the host would take every core. Past that, four: two and four
  // threads cost the same CPU, and four halve the time again (README, "Encoders").
  constexpr double kOneThreadPixelsPerSecond = 175e6;  // half of what one thread manages
  const double rate = double(width) * double(height) * double(std::max<std::uint32_t>(fps, 1));
  return rate <= kOneThreadPixelsPerSecond ? 1 : 4;
}

std::uint32_t gop_length(std::uint32_t fps) {
  const std::uint64_t gop = std::uint64_t(std::max<std::uint32_t>(fps, 1)) * 20;
  return gop > kU32Max ? kU32Max : std::uint32_t(gop);
}

base::Result<encoder::FfmpegEncoder> configure_async_encoder(const EncoderActivate& activate, std::string_view name,
                                                             const encoder::GpuDevice& device,
                                                             std::uint32_t bitrate_kbps, std::uint32_t fps,
                                                             VideoSubtype subtype, std::uint32_t width,
                                                             std::uint32_t height, VideoCodec codec) {
  const std::string& target = log_target();
  const std::string label(name);

  // 1. Activate.
  auto activated = activate.activate();
  if (!activated.ok()) return base::Err("Activate: " + activated.error());
  const AVCodec* av = activated->codec;
  if (!av) return base::Err("Activate: no encoder");

  // NV12 needs even dimensions; an odd last column or row is left out rather than refused.
  const std::uint32_t w = width & ~1u;
  const std::uint32_t h = height & ~1u;
  if (w < 2 || h < 2 || w > INT_MAX || h > INT_MAX) {
    return base::Err(fmt::format("Unsupported frame size {}x{}", width, height));
  }

  auto transform = std::make_unique<encoder::Transform>();
  encoder::ContextSettings& settings = transform->settings;
  settings.codec = av;
  settings.width = w;
  settings.height = h;
  settings.fps = std::max<std::uint32_t>(fps, 1);

  // 2-5. GPU surfaces: VAAPI encoders read uploaded surfaces of the render device.
  bool surface_input = false;
  if (activated->hardware && !device.empty()) {
    AVBufferRef* frames = av_hwframe_ctx_alloc(device.ref());
    if (frames) {
      auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
      fc->format = AV_PIX_FMT_VAAPI;
      fc->sw_format = AV_PIX_FMT_NV12;
      fc->width = int(w);
      fc->height = int(h);
      fc->initial_pool_size = 20;
      int ret = av_hwframe_ctx_init(frames);
      if (ret >= 0) {
        transform->hw_frames = frames;
        surface_input = true;
      } else {
        VLOG_DEBUG(target, "Encoder {} GPU surface setup failed: {}", label,
                   encoder::av_error_text("av_hwframe_ctx_init", ret));
        av_buffer_unref(&frames);
      }
    }
  }
  if (!surface_input) {
    for (const char* vendor : {"NVIDIA", "AMD", "Intel"}) {
      if (label.find(vendor) != std::string::npos) {
        return base::Err(fmt::format("Hardware encoder {} requires GPU surface input", label));
      }
    }
  }

  // 6. Low-latency settings: no B-frames, no look-ahead, the fastest preset, key frames only at
  // the interval or on request.
  const std::uint32_t gop = gop_length(fps);
  const std::uint32_t mean = bitrate_kbps * 1000u;  // kbit/s × 1000 in 32 bits
  const std::uint32_t peak = saturating_add_half(mean);
  auto& opts = settings.options;
  if (is(av, "libx264")) {
    opts = {{"preset", "ultrafast"},
            {"tune", "zerolatency"},
            {"forced-idr", "1"},
            // Scene cuts would add key frames; the 8x8 transform keeps the stream High profile.
            {"x264-params", "scenecut=0:8x8dct=1"}};
    settings.threads = encoder_threads_for(w, h, fps);
    transform->runtime_bitrate = true;
  } else if (is(av, "libx265")) {
    opts = {{"preset", "ultrafast"},
            {"tune", "zerolatency"},
            {"forced-idr", "1"},
            {"x265-params",
             "bframes=0:scenecut=0:open-gop=0:log-level=error:"
             // Each picture comes out before the next goes in.
             "frame-threads=1:rc-lookahead=0"}};
  } else if (is(av, "libsvtav1")) {
    // Low delay has no reordering; it cannot force key frames, so a request reopens it. It still
    // gathers a mini-GOP of pictures (three held before the first output in version 1.4: its
    // hierarchical levels are forced to 3 in this mode); no look-ahead or scene detection adds
    // to that.
    opts = {{"preset", "12"}, {"svtav1-params", "pred-struct=1:scd=0:lookahead=0"}};
    transform->reopen_for_key_frame = true;
    transform->picture_before_close = true;
  } else if (activated->hardware) {
    opts = {{"rc_mode", "VBR"}, {"async_depth", "1"}};
  }
  settings.gop_size = int(std::min<std::uint32_t>(gop, INT_MAX));
  VLOG_DEBUG(target, "Encoder: low-latency mode = TRUE");
  VLOG_DEBUG(target, "Encoder: B-frames = 0 (no B-frames)");
  VLOG_DEBUG(target, "Encoder: rate control = LowDelayVBR");
  VLOG_DEBUG(target, "Encoder: max bitrate = {} bps (1.5x avg)", peak);
  VLOG_DEBUG(target, "Encoder: GOP size = {} ({}s)", gop, 20);
  VLOG_DEBUG(target, "Encoder: quality vs speed = 0 (fastest)");

  // 7. Output: bitrate with its peak, H.264 High (progressive BT.709 limited range is set for
  // every context).
  settings.bit_rate = mean;
  settings.max_rate = peak;
  settings.buffer_size = int(std::min<std::int64_t>(vbv_buffer(peak), INT_MAX));
  if (codec == VideoCodec::H264) {
    settings.profile = FF_PROFILE_H264_HIGH;
    if (is(av, "libx264")) opts.emplace_back("profile", "high");
  }

  // 8. Input: NV12 as it is, or split into planes for encoders that only take planar 4:2:0.
  if (surface_input) {
    settings.pix_fmt = AV_PIX_FMT_VAAPI;
    transform->input = encoder::InputPath::GpuSurface;
  } else if (supports(av, AV_PIX_FMT_NV12)) {
    settings.pix_fmt = AV_PIX_FMT_NV12;
    transform->input = encoder::InputPath::Nv12;
  } else if (supports(av, AV_PIX_FMT_YUV420P)) {
    settings.pix_fmt = AV_PIX_FMT_YUV420P;
    transform->input = encoder::InputPath::Yuv420p;
  } else {
    return base::Err(fmt::format("Encoder {} does not support NV12 input", label));
  }

  // 9. Start.
  VR_TRY_STATUS(encoder::open_context(*transform));

  // 10.
  VLOG_INFO(target, "{} encoder initialized successfully: {} (GPU input: {}, async: {})", display_name(codec), label,
            surface_input, false);
  encoder::FfmpegEncoder out(label, std::move(transform), surface_input ? device : encoder::GpuDevice{}, surface_input,
                             codec);
  return out;
}

base::Status set_bitrate(encoder::FfmpegEncoder& encoder, std::uint32_t bitrate_kbps, bool log_refusal) {
  const std::string& target = log_target();
  if (!encoder.transform || !encoder.transform->opened()) {
    const std::string err = "encoder has been shut down";
    if (log_refusal) VLOG_WARN(target, "Encoder controls not available for dynamic bitrate: {}", err);
    return base::Err("Encoder controls not available: " + err);
  }
  encoder::Transform& t = *encoder.transform;
  if (!t.runtime_bitrate) {
    const std::string err = fmt::format("{} keeps the bitrate it was opened with", encoder.name);
    if (log_refusal) VLOG_WARN(target, "Dynamic bitrate change not supported: {}", err);
    return base::Err("Dynamic bitrate change not supported: " + err);
  }
  const std::uint32_t mean = bitrate_kbps * 1000u;  // kbit/s × 1000 in 32 bits
  const std::uint32_t peak = saturating_add_half(mean);
  t.settings.bit_rate = mean;
  t.settings.max_rate = peak;
  t.settings.buffer_size = int(std::min<std::int64_t>(vbv_buffer(peak), INT_MAX));
  if (auto applied = encoder::apply_rate(t); !applied.ok()) {
    if (log_refusal) VLOG_WARN(target, "Dynamic bitrate change not supported: {}", applied.error());
    return base::Err("Dynamic bitrate change not supported: " + applied.error());
  }
  VLOG_DEBUG(target, "Encoder bitrate set to {}kbps (peak {}kbps) via {}", bitrate_kbps, peak / 1000,
             t.x264 ? "libx264" : "libavcodec");
  return base::ok();
}

FrameRateUpdate update_frame_rate(encoder::FfmpegEncoder& encoder, std::uint32_t fps) {
  FrameRateUpdate update;
  update.fps = std::max<std::uint32_t>(fps, 1);
  update.gop_frames = gop_length(fps);
  if (!encoder.transform || !encoder.transform->opened()) return update;
  // Time stamps carry the new rate to rate control; the key-frame interval is fixed when a
  // libavcodec encoder opens.
  VLOG_DEBUG(log_target(), "Encoder did not accept the runtime GOP update for {} FPS: {}", update.fps,
             fmt::format("{} keeps the key-frame interval it was opened with", encoder.name));
  return update;
}

}  // namespace gpu_pipeline
