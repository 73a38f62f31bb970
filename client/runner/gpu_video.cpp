#include "gpu_video.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <span>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "media/video_decoder.h"

namespace runner {

namespace {

std::atomic<int> g_injected_losses{0};
std::atomic<std::uint64_t> g_next_handle{1};

bool dims_ok(std::uint32_t w, std::uint32_t h) { return w >= 1 && w <= 16384 && h >= 1 && h <= 16384; }

// A start code at p: its length (3 or 4), else 0.
std::size_t start_code_at(const std::uint8_t* b, std::size_t n, std::size_t p) {
  if (p + 4 <= n && b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 0 && b[p + 3] == 1) return 4;
  if (p + 3 <= n && b[p] == 0 && b[p + 1] == 0 && b[p + 2] == 1) return 3;
  return 0;
}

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
  switch (codec) {
    case 1: return "h264";
    case 256: return "h265";
    case 512: return "av1";
    default: return "unknown";
  }
}

bool SoftwareBackendSelected() {
  const char* v = std::getenv("VELMORA_GS_SOFTWARE_DECODER");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

void InjectDeviceLoss(int count) { g_injected_losses.store(count); }

AnnexBSummary InspectAnnexB(const std::uint8_t* b, std::size_t n, std::uint32_t codec) {
  AnnexBSummary s;
  if (b == nullptr || n == 0 || (codec != 1 && codec != 256)) return s;
  std::size_t p = 0, code = 0;
  for (; p + 3 <= n; ++p)
    if ((code = start_code_at(b, n, p)) != 0) break;
  if (code == 0) return s;
  s.annex_b = true;
  s.leading_bytes = p;
  std::size_t header = p + code;
  while (header < n) {
    std::size_t next = header + 1, next_code = 0;
    for (; next + 3 <= n; ++next)
      if ((next_code = start_code_at(b, n, next)) != 0) break;
    if (next_code == 0) next = n;
    ++s.nal_units;
    std::uint8_t h = b[header];
    if (codec == 1) {
      int type = h & 0x1F;
      if (type == 7) s.sps = true;
      if (type == 8) s.pps = true;
      if (type == 5) s.idr = true;
      if (type >= 1 && type <= 5) s.vcl = true;
    } else if (next > header + 1) {
      int type = (h >> 1) & 0x3F;
      if (type == 32) s.vps = true;
      if (type == 33) s.sps = true;
      if (type == 34) s.pps = true;
      if (type >= 19 && type <= 21) s.idr = true;
      if (type < 32) s.vcl = true;
    }
    if (next_code == 0) break;
    header = next + next_code;
  }
  return s;
}

std::vector<UnitRange> SplitAccessUnits(const std::uint8_t* b, std::size_t n, std::uint32_t codec) {
  std::vector<UnitRange> units;
  std::vector<std::pair<std::size_t, std::size_t>> nals;  // start code offset, header offset
  for (std::size_t p = 0; p + 3 <= n;) {
    std::size_t code = start_code_at(b, n, p);
    if (code == 0) {
      ++p;
      continue;
    }
    nals.emplace_back(p, p + code);
    p += code;
  }
  bool seen_vcl = false;
  std::size_t unit_start = nals.empty() ? 0 : nals.front().first;
  for (auto [start, header] : nals) {
    if (header >= n) break;
    bool starts_unit = false, vcl = false;
    if (codec == 1) {
      int type = b[header] & 0x1F;
      vcl = type >= 1 && type <= 5;
      // first_mb_in_slice 0 is the one-bit ue(v) code "1".
      bool first_slice = vcl && header + 1 < n && (b[header + 1] & 0x80) != 0;
      starts_unit = seen_vcl && (type == 9 || type == 7 || type == 8 || type == 6 || first_slice);
    } else {
      int type = (b[header] >> 1) & 0x3F;
      vcl = type < 32;
      bool first_slice = vcl && header + 2 < n && (b[header + 2] & 0x80) != 0;
      starts_unit = seen_vcl && ((type >= 32 && type <= 35) || type == 39 || first_slice);
    }
    if (starts_unit) {
      units.push_back({unit_start, start - unit_start});
      unit_start = start;
      seen_vcl = false;
    }
    seen_vcl = seen_vcl || vcl;
  }
  if (!nals.empty() && n > unit_start) units.push_back({unit_start, n - unit_start});
  return units;
}

// ---- decoder ----

GpuDecoder::GpuDecoder(FramePresenter& presenter) : presenter_(presenter) {}
GpuDecoder::~GpuDecoder() { ShutdownDecoder(); }

void GpuDecoder::ShutdownDecoder() {
  decoder_.reset();
  backend_.clear();
  codec_ = 0;
  next_sample_time_ = 0;
  awaiting_first_unit_ = true;
  last_result_ = 0;
  output_calls_ = 0;
}

void GpuDecoder::SetFrameRate(std::uint32_t fps) { fps_ = fps < 1 ? 1 : fps > 240 ? 240 : fps; }

bool GpuDecoder::InitGpuDecoder(std::uint32_t codec, std::string& error) {
  ShutdownDecoder();
  media::Codec c;
  if (codec == 1) c = media::Codec::H264;
  else if (codec == 256) c = media::Codec::H265;
  else if (codec == 512) c = media::Codec::AV1;
  else {
    error = "Unsupported GPU decoder codec";
    return false;
  }
  bool software = SoftwareBackendSelected();
  media::DecoderOptions options;
  options.codec = c;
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

DecodeResult GpuDecoder::SubmitAccessUnit(const std::uint8_t* bytes, std::size_t length, bool key_frame) {
  if (!decoder_) return {DecodeStatus::kError, nullptr, "GPU decoder is not initialized"};
  if (bytes == nullptr || length < 1 || length > 33554432) return {DecodeStatus::kError, nullptr, "Invalid compressed access unit"};
  if (awaiting_first_unit_ && (codec_ == 1 || codec_ == 256)) {
    AnnexBSummary s = InspectAnnexB(bytes, length, codec_);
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
      last = self.presenter_.ConvertPicture(picture.av_frame());
    }
  } sink(*this);
  auto decoded = decoder_->decode(std::span<const std::uint8_t>(bytes, length), pts, duration, sink);
  if (!decoded.ok()) {
    last_result_ = -1;
    const std::string& text = decoded.error().text;
    // FFmpeg's VAAPI hwaccel reports a failing VA display or context as an I/O error.
    if (backend_ == "VAAPI" && text.find("(-5)") != std::string::npos)
      return {DecodeStatus::kDeviceLost, nullptr, "VAAPI device lost: " + text};
    return {DecodeStatus::kError, nullptr, "FFmpeg decode failed: " + text};
  }
  last_result_ = 0;
  awaiting_first_unit_ = false;
  return sink.last;
}

std::string GpuDecoder::FirstUnitLine(DecodeStatus status) const {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(last_result_));
  return std::string("[GameStreamVideo] first_submit ") + (backend_ == "SOFTWARE" ? "software" : "vaapi") +
         " status=" + DecodeStatusWord(status) + " low_latency=true process_input=0x" + hex +
         " process_output=0x0 output_calls=" + std::to_string(output_calls_);
}

// ---- presenter ----

std::unique_ptr<FramePresenter> FramePresenter::Create(std::uint32_t width, std::uint32_t height, std::string& error,
                                                       int fps) {
  std::unique_ptr<FramePresenter> p(new FramePresenter());
  p->decoder_.SetFrameRate(fps < 1 ? 1 : static_cast<std::uint32_t>(fps));
  if (!dims_ok(width, height)) {
    error = "Invalid frame presenter dimensions";
    return nullptr;
  }
  p->decoder_width_ = width;
  p->decoder_height_ = height;
  if (!p->EnsureSharedTexture(width, height, error)) return nullptr;
  return p;
}

FramePresenter::FramePresenter() : decoder_(*this) {}

FramePresenter::~FramePresenter() {
  decoder_.ShutdownDecoder();
  sws_freeContext(sws_);
}

bool FramePresenter::EnsureSharedTexture(std::uint32_t w, std::uint32_t h, std::string& error) {
  if (shared_handle_ != 0 && shared_width_ == w && shared_height_ == h) return true;
  if (!dims_ok(w, h)) {
    error = "Invalid shared texture dimensions";
    return false;
  }
  pool_.clear();
  current_.reset();
  shared_width_ = w;
  shared_height_ = h;
  shared_handle_ = g_next_handle.fetch_add(1);
  try {
    FreeSurface();
  } catch (const std::bad_alloc&) {
    shared_handle_ = 0;
    error = "Shared BGRA surface allocation failed";
    return false;
  }
  return true;
}

BgraSurface& FramePresenter::FreeSurface() {
  // Frames hold their surface; only one nobody else holds is written over.
  for (auto& s : pool_)
    if (s.use_count() == 1) return *s;
  if (pool_.size() >= 8) {
    for (auto& s : pool_)
      if (s != current_) return *s;
  }
  auto s = std::make_shared<BgraSurface>();
  s->width = shared_width_;
  s->height = shared_height_;
  s->stride = static_cast<int>(shared_width_) * 4;
  s->pixels.resize(static_cast<std::size_t>(s->stride) * shared_height_);
  pool_.push_back(s);
  return *pool_.back();
}

DecodeResult FramePresenter::ConvertPicture(const AVFrame* f) {
  if (f == nullptr || f->width < 1 || f->height < 1) return {DecodeStatus::kError, nullptr, "Decoder returned an empty picture"};
  auto w = static_cast<std::uint32_t>(f->width), h = static_cast<std::uint32_t>(f->height);
  std::string error;
  if (!EnsureSharedTexture(w, h, error)) return {DecodeStatus::kError, nullptr, error};
  decoder_width_ = w;
  decoder_height_ = h;
  SwsContext* ctx = sws_getCachedContext(sws_, f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width,
                                         f->height, AV_PIX_FMT_BGRA,
                                         SWS_BILINEAR | SWS_ACCURATE_RND, nullptr, nullptr, nullptr);
  if (ctx == nullptr) return {DecodeStatus::kError, nullptr, "Decoder picture format has no BGRA conversion"};
  // The stream's matrix and range; our host sends BT.709 studio range and says so.
  int matrix = f->colorspace == AVCOL_SPC_BT470BG || f->colorspace == AVCOL_SPC_SMPTE170M ? SWS_CS_ITU601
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
  BgraSurface* target;
  try {
    target = &FreeSurface();
  } catch (const std::bad_alloc&) {
    return {DecodeStatus::kError, nullptr, "Shared BGRA surface allocation failed"};
  }
  std::uint8_t* dst[4] = {target->pixels.data(), nullptr, nullptr, nullptr};
  int dst_stride[4] = {target->stride, 0, 0, 0};
  sws_scale(ctx, f->data, f->linesize, 0, f->height, dst, dst_stride);
  for (auto& s : pool_)
    if (s.get() == target) current_ = s;
  return {DecodeStatus::kFrame, MakeGpuFrame(), {}};
}

DecodeResult FramePresenter::UploadBgra(const std::uint8_t* bytes, std::size_t length, std::uint32_t w,
                                        std::uint32_t h) {
  if (bytes == nullptr || !dims_ok(w, h) || length != static_cast<std::size_t>(w) * h * 4 || length >= 4294967295u)
    return {DecodeStatus::kError, nullptr, "Invalid CPU fallback BGRA frame"};
  std::string error;
  if (!EnsureSharedTexture(w, h, error)) return {DecodeStatus::kError, nullptr, error};
  BgraSurface* target;
  try {
    target = &FreeSurface();
  } catch (const std::bad_alloc&) {
    return {DecodeStatus::kError, nullptr, "Shared BGRA surface allocation failed"};
  }
  std::memcpy(target->pixels.data(), bytes, length);
  for (auto& s : pool_)
    if (s.get() == target) current_ = s;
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
