#include "gpu_video.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <span>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "media/video_decoder.h"

namespace runner {

namespace {

std::atomic<int> g_injected_losses{0};
std::atomic<std::uint64_t> g_next_handle{1};

}  // namespace

const char* DecodeStatusWord(DecodeStatus status) {
  switch (status) {
    case DecodeStatus::kFrame: return "frame";
    case DecodeStatus::kNeedMoreInput: return "need_more_input";
    case DecodeStatus::kStreamChanged: return "stream_changed";
    case DecodeStatus::kDeviceLost: return "device_lost";
    case DecodeStatus::kError: return "error";
  }
  return "unknown";
}

const char* CodecName(std::uint32_t codec) {
  auto c = media::codec_from_number(codec);
  return c ? media::lower_text(*c).data() : "unknown";
}

bool SoftwareBackendSelected() {
  const char* v = std::getenv("VELMORA_GS_SOFTWARE_DECODER");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void InjectDeviceLoss(int count) { g_injected_losses.store(count); }

// ---- decoder ----

GpuDecoder::GpuDecoder(FramePresenter& presenter) : presenter_(presenter) {}
GpuDecoder::~GpuDecoder() { ShutdownDecoder(); }

void GpuDecoder::ShutdownDecoder() {
  decoder_.reset();
  backend_.clear();
  codec_ = 0;
  next_sample_time_ = 0;
  awaiting_first_unit_ = true;
  output_calls_ = 0;
}

void GpuDecoder::SetFrameRate(std::uint32_t fps) { fps_ = fps < 1 ? 1 : fps > 240 ? 240 : fps; }

bool GpuDecoder::InitGpuDecoder(std::uint32_t codec, std::string& error) {
  ShutdownDecoder();
  auto c = media::codec_from_number(codec);
  if (!c) {
    error = "Unsupported GPU decoder codec";
    return false;
  }
  bool software = SoftwareBackendSelected();
  media::DecoderOptions options;
  options.codec = *c;
  options.max_width = presenter_.limit_width_;
  options.max_height = presenter_.limit_height_;
  options.acceleration = software ? media::Acceleration::Software : media::Acceleration::Auto;
  options.threads = 1;
  auto opened = media::VideoDecoder::open(std::move(options));
  if (!opened.ok()) {
    error = "FFmpeg " + std::string(CodecName(codec)) + " decoder could not be opened: " + opened.error();
    return false;
  }
  if (!software && (*opened)->implementation() != "VAAPI") {
    error = std::string("No VAAPI render node decodes ") + CodecName(codec) + "; CPU fallback required";
    return false;
  }
  decoder_ = std::move(*opened);
  backend_ = software ? "SOFTWARE" : "VAAPI";
  codec_ = codec;
  return true;
}

DecodeResult GpuDecoder::SubmitAccessUnit(const std::uint8_t* bytes, std::size_t length, bool key_frame,
                                          const AnnexBSummary* summary) {
  if (!decoder_) return {DecodeStatus::kError, nullptr, "GPU decoder is not initialized"};
  if (bytes == nullptr || length < 1 || length > kMaxAccessUnitBytes)
    return {DecodeStatus::kError, nullptr, "Invalid compressed access unit"};
  if (awaiting_first_unit_ && (codec_ == 1 || codec_ == 256)) {
    AnnexBSummary s = summary != nullptr ? *summary : InspectAnnexB(bytes, length, codec_);
    if (!s.annex_b) return {DecodeStatus::kError, nullptr, "Initial H.26x access unit is not Annex-B with start codes"};
    if (key_frame && (!s.idr || !s.sps || !s.pps || (codec_ == 256 && !s.vps)))
      return {DecodeStatus::kError, nullptr, "Initial H.26x keyframe lacks complete parameter sets and IDR"};
  }
  if (g_injected_losses.load() > 0 && g_injected_losses.fetch_sub(1) > 0)
    return {DecodeStatus::kDeviceLost, nullptr, "VAAPI device lost: injected"};

  std::int64_t duration = 10'000'000 / fps_;
  if (duration < 1) duration = 1;
  std::int64_t pts = next_sample_time_;
  next_sample_time_ = next_sample_time_ > std::numeric_limits<std::int64_t>::max() - duration
                          ? std::numeric_limits<std::int64_t>::max()
                          : next_sample_time_ + duration;

  // Only the unit's last picture is kept; each one is converted as it comes.
  struct Sink final : media::PictureSink {
    GpuDecoder& self;
    DecodeResult last{DecodeStatus::kNeedMoreInput, nullptr, {}};
    explicit Sink(GpuDecoder& d) : self(d) {}
    void picture(media::Picture& picture) override {
      ++self.output_calls_;
      if (last.status == DecodeStatus::kError || last.status == DecodeStatus::kDeviceLost) return;
      DecodeResult r = self.presenter_.ConvertPicture(picture.av_frame());
      // A dropped picture leaves the unit's earlier one as its frame.
      if (r.status != DecodeStatus::kNeedMoreInput || last.status != DecodeStatus::kFrame) last = std::move(r);
    }
  } sink(*this);
  auto decoded = decoder_->decode(std::span<const std::uint8_t>(bytes, length), pts, duration, sink);
  if (!decoded.ok()) {
    // Larger than the session's size: refused before the decoder allocated anything of it.
    if (decoded.error().refused)
      return {DecodeStatus::kError, nullptr, "FFmpeg returned invalid output dimensions", true};
    const std::string& text = decoded.error().text;
    // FFmpeg's VAAPI hwaccel reports a failing VA display or context as an I/O error.
    if (backend_ == "VAAPI" && decoded.error().av_error == AVERROR(EIO))
      return {DecodeStatus::kDeviceLost, nullptr, "VAAPI device lost: " + text};
    return {DecodeStatus::kError, nullptr, "FFmpeg decode failed: " + text, true};
  }
  awaiting_first_unit_ = false;
  return sink.last;
}

std::string GpuDecoder::FirstUnitLine(DecodeStatus status) const {
  std::string line = std::string("[GameStreamVideo] first_submit ") + (backend_ == "SOFTWARE" ? "software" : "vaapi") +
                     " status=" + DecodeStatusWord(status);
  // What the decoder reports; without one there is nothing to tell.
  if (decoder_) {
    char results[64];
    std::snprintf(results, sizeof results, " process_input=0x%X process_output=0x%X",
                  static_cast<unsigned>(decoder_->last_input_result()),
                  static_cast<unsigned>(decoder_->last_output_result()));
    line += std::string(" low_latency=") + (decoder_->low_delay() ? "true" : "false") + results;
  }
  return line + " output_calls=" + std::to_string(output_calls_);
}

// ---- presenter ----

std::unique_ptr<FramePresenter> FramePresenter::Create(std::uint32_t width, std::uint32_t height, std::string& error,
                                                       int fps, bool limit_to_size) {
  std::unique_ptr<FramePresenter> p(new FramePresenter());
  p->decoder_.SetFrameRate(fps < 1 ? 1 : static_cast<std::uint32_t>(fps));
  if (!PictureSizeOk(width, height)) {
    error = "Invalid frame presenter dimensions";
    return nullptr;
  }
  p->decoder_width_ = width;
  p->decoder_height_ = height;
  if (limit_to_size) {
    p->limit_width_ = width;
    p->limit_height_ = height;
  }
  if (!p->EnsureSharedTexture(width, height, error)) return nullptr;
  return p;
}

FramePresenter::FramePresenter() : decoder_(*this) {}

FramePresenter::~FramePresenter() {
  decoder_.ShutdownDecoder();
  sws_freeContext(sws_);
}

// Surfaces are made as pictures need them; frames handed out keep theirs after a size change.
bool FramePresenter::EnsureSharedTexture(std::uint32_t w, std::uint32_t h, std::string& error) {
  if (shared_handle_ != 0 && shared_width_ == w && shared_height_ == h) return true;
  if (!PictureSizeOk(w, h)) {
    error = "Invalid shared texture dimensions";
    return false;
  }
  pool_.clear();
  current_.reset();
  shared_width_ = w;
  shared_height_ = h;
  shared_handle_ = g_next_handle.fetch_add(1);
  return true;
}

std::shared_ptr<BgraSurface> FramePresenter::FreeSurface() {
  // A surface someone else holds (a published frame, the picture on screen, a texture upload
  // still reading it) is never written over.
  for (auto& s : pool_)
    if (s.use_count() == 1) return s;
  if (pool_.size() >= kPoolSize) return nullptr;
  auto s = std::make_shared<BgraSurface>();
  s->width = shared_width_;
  s->height = shared_height_;
  s->stride = static_cast<int>(shared_width_) * 4;
  s->size = static_cast<std::size_t>(s->stride) * shared_height_;
  s->pixels.reset(new (std::nothrow) std::uint8_t[s->size]);
  if (!s->pixels) return nullptr;
  pool_.push_back(s);
  return s;
}

DecodeResult FramePresenter::ConvertPicture(const AVFrame* f) {
  if (f == nullptr || f->width < 1 || f->height < 1)
    return {DecodeStatus::kError, nullptr, "Decoder returned an empty picture"};
  auto w = static_cast<std::uint32_t>(f->width), h = static_cast<std::uint32_t>(f->height);
  std::string error;
  if (!EnsureSharedTexture(w, h, error)) return {DecodeStatus::kError, nullptr, error};
  decoder_width_ = w;
  decoder_height_ = h;
  std::shared_ptr<BgraSurface> target = FreeSurface();
  if (!target) {
    if (pool_.size() < kPoolSize) return {DecodeStatus::kError, nullptr, "Shared BGRA surface allocation failed"};
    // Every surface is held: the picture is dropped, as a full queue refuses rather than waits;
    // the decoder keeps its references, so the next picture decodes as usual.
    return {DecodeStatus::kNeedMoreInput, nullptr, {}};
  }
  SwsContext* ctx =
      sws_getCachedContext(sws_, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width, f->height,
                           AV_PIX_FMT_BGRA, SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  if (ctx == nullptr) return {DecodeStatus::kError, nullptr, "Decoder picture format has no BGRA conversion"};
  // The stream's matrix and range; our host sends BT.709 studio range and says so.
  int matrix = f->colorspace == AVCOL_SPC_BT470BG || f->colorspace == AVCOL_SPC_SMPTE170M      ? SWS_CS_ITU601
               : f->colorspace == AVCOL_SPC_BT2020_NCL || f->colorspace == AVCOL_SPC_BT2020_CL ? SWS_CS_BT2020
                                                                                               : SWS_CS_ITU709;
  int range = f->color_range == AVCOL_RANGE_JPEG ? 1 : 0;
  bool fresh = ctx != sws_ || f->format != sws_format_ || f->width != sws_w_ || f->height != sws_h_;
  if (fresh || matrix != sws_matrix_ || range != sws_range_) {
    sws_setColorspaceDetails(ctx, sws_getCoefficients(matrix), range, sws_getCoefficients(SWS_CS_DEFAULT), 1, 0,
                             1 << 16, 1 << 16);
    sws_matrix_ = matrix;
    sws_range_ = range;
  }
  sws_ = ctx;
  sws_format_ = f->format;
  sws_w_ = f->width;
  sws_h_ = f->height;
  std::uint8_t* dst[4] = {target->pixels.get(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {target->stride, 0, 0, 0};
  sws_scale(ctx, f->data, f->linesize, 0, f->height, dst, dst_stride);
  current_ = std::move(target);
  return {DecodeStatus::kFrame, MakeGpuFrame(), {}};
}

DecodeResult FramePresenter::UploadBgra(std::shared_ptr<std::uint8_t[]> bytes, std::size_t length, std::uint32_t w,
                                        std::uint32_t h) {
  if (!bytes || !PictureSizeOk(w, h) || length != static_cast<std::size_t>(w) * h * 4 || length >= 4294967295u)
    return {DecodeStatus::kError, nullptr, "Invalid CPU fallback BGRA frame"};
  std::string error;
  if (!EnsureSharedTexture(w, h, error)) return {DecodeStatus::kError, nullptr, error};
  auto s = std::make_shared<BgraSurface>();
  s->pixels = std::move(bytes);
  s->size = length;
  s->width = w;
  s->height = h;
  s->stride = static_cast<int>(w) * 4;
  current_ = std::move(s);
  return {DecodeStatus::kFrame, MakeGpuFrame(), {}};
}

std::shared_ptr<GameStreamGpuFrame> FramePresenter::MakeGpuFrame() {
  if (!current_) return nullptr;
  auto frame = std::make_shared<GameStreamGpuFrame>();
  frame->surface = current_;
  frame->shared_handle = shared_handle_;
  frame->width = shared_width_;
  frame->height = shared_height_;
  return frame;
}

}  // namespace runner
