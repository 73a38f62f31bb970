// The H.264 encoder: VAAPI first when a render node takes the configuration, else libx264. Frames
// come in as RGB32 (B, G, R, X) and are converted before they reach the encoder.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include "codec/codec.h"
#include "lib/log.h"

namespace velmora_native::codec {
namespace {

struct Config {
  std::uint32_t width, height, fps, bitrate_kbps, keyframe_interval;
};

const char* kRenderNode = "/dev/dri/renderD128";

class Encoder {
 public:
  ~Encoder() {
    std::lock_guard g(mu_);
    if (ctx_) {
      avcodec_send_frame(ctx_, nullptr);  // end of stream; no output is collected
    }
    sws_freeContext(sws_);
    av_frame_free(&sw_);
    av_frame_free(&hw_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
    av_buffer_unref(&device_);
  }

  base::Status configure(const Config& c) {
    std::lock_guard g(mu_);
    cfg_ = c;
    base::Status hw = base::Err("no render node");
    if (std::filesystem::exists(kRenderNode)) hw = open(true);
    if (hw.ok()) {
      hardware_ = true;
    } else {
      reset();
      VR_TRY_STATUS(open(false));
      hardware_ = false;
    }
    log::info(log::kCodec, "Created FFmpeg encoder (hardware: {})", hardware_ ? "true" : "false");
    started_ = true;
    log::info(log::kCodecImpl, "FFmpeg H.264 encoder initialized: {}x{} @ {} fps, {} kbps, hardware: {}", c.width,
              c.height, c.fps, c.bitrate_kbps, hardware_ ? "true" : "false");
    return base::ok();
  }

  bool is_hardware() const { return hardware_; }

  base::Result<std::vector<std::uint8_t>> encode(const std::uint8_t* data, std::uint32_t len, std::uint64_t ts) {
    std::lock_guard g(mu_);
    if (!started_ || !ctx_) return base::Err(std::string(kNotInitialized));
    const std::uint64_t need = std::uint64_t(cfg_.width) * cfg_.height * 4;
    if (len < need)
      return base::Err(encoding_failed(
          fmt::format("RGB32 frame of {} bytes is smaller than {}x{} pixels", len, cfg_.width, cfg_.height)));
    if (av_frame_make_writable(sw_) < 0)
      return base::Err(encoding_failed("av_frame_make_writable failed: out of memory"));
    const std::uint8_t* src[4] = {data, nullptr, nullptr, nullptr};
    int src_lines[4] = {static_cast<int>(cfg_.width * 4), 0, 0, 0};
    sws_scale(sws_, src, src_lines, 0, static_cast<int>(cfg_.height), sw_->data, sw_->linesize);
    AVFrame* in = sw_;
    sw_->pts = frames_in_++;
    if (hardware_) {
      av_frame_unref(hw_);
      int rc = av_hwframe_get_buffer(ctx_->hw_frames_ctx, hw_, 0);
      if (rc >= 0) rc = av_hwframe_transfer_data(hw_, sw_, 0);
      if (rc < 0) return base::Err(encoding_failed("ProcessInput failed: " + av_text(rc)));
      hw_->pts = sw_->pts;
      in = hw_;
    }
    (void)ts;
    int rc = avcodec_send_frame(ctx_, in);
    if (rc < 0 && rc != AVERROR(EAGAIN)) return base::Err(encoding_failed("ProcessInput failed: " + av_text(rc)));
    rc = avcodec_receive_packet(ctx_, pkt_);
    if (rc == AVERROR(EAGAIN)) {
      ++frames_out_;
      return std::vector<std::uint8_t>{};
    }
    if (rc < 0) return base::Err(encoding_failed("ProcessOutput failed: " + av_text(rc)));
    std::vector<std::uint8_t> out(pkt_->data, pkt_->data + pkt_->size);
    av_packet_unref(pkt_);
    ++frames_out_;
    return out;
  }

 private:
  void reset() {
    sws_freeContext(sws_);
    sws_ = nullptr;
    av_frame_free(&sw_);
    av_frame_free(&hw_);
    av_packet_free(&pkt_);
    avcodec_free_context(&ctx_);
    av_buffer_unref(&device_);
  }

  base::Status open(bool hardware) {
    const AVCodec* enc = avcodec_find_encoder_by_name(hardware ? "h264_vaapi" : "libx264");
    if (!enc && !hardware) enc = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!enc) return base::Err(init_failed("No H.264 encoder found"));
    ctx_ = avcodec_alloc_context3(enc);
    pkt_ = av_packet_alloc();
    sw_ = av_frame_alloc();
    if (!ctx_ || !pkt_ || !sw_) return base::Err(init_failed("FFmpeg encoder allocation failed: out of memory"));
    ctx_->width = static_cast<int>(cfg_.width);
    ctx_->height = static_cast<int>(cfg_.height);
    ctx_->time_base = AVRational{1, static_cast<int>(cfg_.fps)};
    ctx_->framerate = AVRational{static_cast<int>(cfg_.fps), 1};
    ctx_->bit_rate = std::int64_t(cfg_.bitrate_kbps) * 1000;
    ctx_->gop_size = static_cast<int>(cfg_.keyframe_interval);
    ctx_->max_b_frames = 0;
    ctx_->profile = FF_PROFILE_H264_MAIN;
    AVPixelFormat sw_fmt = hardware ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    if (hardware) {
      int rc = av_hwdevice_ctx_create(&device_, AV_HWDEVICE_TYPE_VAAPI, kRenderNode, nullptr, 0);
      if (rc < 0) return base::Err(init_failed("ActivateObject failed: " + av_text(rc)));
      AVBufferRef* frames = av_hwframe_ctx_alloc(device_);
      if (!frames) return base::Err(init_failed("SetOutputType failed: out of memory"));
      auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
      fc->format = AV_PIX_FMT_VAAPI;
      fc->sw_format = AV_PIX_FMT_NV12;
      fc->width = ctx_->width;
      fc->height = ctx_->height;
      fc->initial_pool_size = 4;
      rc = av_hwframe_ctx_init(frames);
      if (rc < 0) {
        av_buffer_unref(&frames);
        return base::Err(init_failed("SetInputType failed: " + av_text(rc)));
      }
      ctx_->hw_frames_ctx = frames;
      ctx_->pix_fmt = AV_PIX_FMT_VAAPI;
      hw_ = av_frame_alloc();
    } else {
      ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
      av_opt_set(ctx_->priv_data, "preset", "veryfast", 0);
      av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
    }
    int rc = avcodec_open2(ctx_, enc, nullptr);
    if (rc < 0) return base::Err(init_failed("SetOutputType failed: " + av_text(rc)));
    sw_->format = sw_fmt;
    sw_->width = ctx_->width;
    sw_->height = ctx_->height;
    if ((rc = av_frame_get_buffer(sw_, 0)) < 0) return base::Err(init_failed("SetInputType failed: " + av_text(rc)));
    sws_ = sws_getContext(ctx_->width, ctx_->height, AV_PIX_FMT_BGR0, ctx_->width, ctx_->height, sw_fmt, SWS_BILINEAR,
                          nullptr, nullptr, nullptr);
    if (!sws_) return base::Err(init_failed("SetInputType failed: no RGB32 conversion"));
    return base::ok();
  }

  std::mutex mu_;
  Config cfg_{};
  AVCodecContext* ctx_ = nullptr;
  AVBufferRef* device_ = nullptr;
  AVFrame* sw_ = nullptr;
  AVFrame* hw_ = nullptr;
  AVPacket* pkt_ = nullptr;
  SwsContext* sws_ = nullptr;
  std::int64_t frames_in_ = 0;
  std::uint64_t frames_out_ = 0;
  bool started_ = false;
  bool hardware_ = false;
};

std::mutex g_slot_mu;
std::unique_ptr<Encoder> g_slot;

}  // namespace

std::uint32_t available_encoders() {
  return avcodec_find_encoder_by_name("libx264") || avcodec_find_encoder_by_name("h264_vaapi") ? 1u : 0u;
}

base::Status create_encoder(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t kbps) {
  Config c{width, height, fps, kbps, 2 * fps};
  std::unique_ptr<Encoder> enc;
  if (available_encoders() & 1) {
    auto e = std::make_unique<Encoder>();
    if (e->configure(c).ok()) enc = std::move(e);
  }
  if (!enc) return base::Err(std::string(kHardwareEncoderNotAvailable));
  log::info(log::kCodec, "Using FFmpeg H.264 encoder ({})", enc->is_hardware() ? "hardware" : "software");
  std::unique_ptr<Encoder> old;
  std::lock_guard g(g_slot_mu);
  old = std::move(g_slot);
  old.reset();
  g_slot = std::move(enc);
  return base::ok();
}

base::Result<std::vector<std::uint8_t>> encode(const std::uint8_t* data, std::uint32_t len, std::uint64_t ts_us) {
  std::lock_guard g(g_slot_mu);
  if (!g_slot) return base::Err(std::string(kNotInitialized));
  return g_slot->encode(data, len, ts_us);
}

void destroy_encoder() {
  std::lock_guard g(g_slot_mu);
  g_slot.reset();
}

}  // namespace velmora_native::codec
