#include "encoder/encoder.h"

#include "encoder/h264_repeat.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
#include <libavutil/log.h>
#include <x264.h>
}

#include <fmt/format.h>

#include "media/av_error.h"

namespace encoder {

std::string av_error_text(std::string_view call, int code) {
  return fmt::format("{}: {} ({})", call, media::av_error_text(code), code);
}

bool h264_has_idr(const std::uint8_t* data, std::size_t size) {
  // A four-byte start code 00 00 00 01 contains the three-byte one. memchr finds the 01 bytes
  // (rare in coded data) a word at a time; each is checked for the two zeros before it.
  std::size_t i = 2;
  while (i + 1 < size) {
    const void* hit = std::memchr(data + i, 1, size - 1 - i);
    if (!hit) return false;
    i = std::size_t(static_cast<const std::uint8_t*>(hit) - data);
    if (data[i - 1] == 0 && data[i - 2] == 0 && (data[i + 1] & 0x1F) == 5) return true;
    ++i;
  }
  return false;
}

// ---- GpuDevice ----

base::Result<GpuDevice> GpuDevice::open(const std::string& render_node) {
  AVBufferRef* ref = nullptr;
  int ret = av_hwdevice_ctx_create(&ref, AV_HWDEVICE_TYPE_VAAPI, render_node.c_str(), nullptr, 0);
  if (ret < 0 || !ref) return base::Err(av_error_text(fmt::format("av_hwdevice_ctx_create({})", render_node), ret));
  GpuDevice device;
  device.ref_ = std::shared_ptr<AVBufferRef>(ref, [](AVBufferRef* r) { av_buffer_unref(&r); });
  device.render_node_ = render_node;
  auto* hw = reinterpret_cast<AVHWDeviceContext*>(ref->data);
  auto* va = static_cast<AVVAAPIDeviceContext*>(hw->hwctx);
  if (const char* vendor = vaQueryVendorString(va->display)) device.vendor_ = vendor;
  return device;
}

base::Result<GpuDevice> GpuDevice::open_default() {
  std::string last = "No VAAPI render node found";
  for (int minor = 128; minor < 192; ++minor) {
    std::string node = fmt::format("/dev/dri/renderD{}", minor);
    std::error_code ec;
    if (!std::filesystem::exists(node, ec)) continue;
    auto device = open(node);
    if (device.ok()) return device;
    last = device.error();
  }
  return base::Err(last);
}

// ---- libx264 ----

struct X264Session {
  x264_t* handle = nullptr;
  x264_picture_t picture{};
  std::vector<std::uint8_t> blocks;  // the flags handed over with each picture
  // Off once the encoder holds a picture past its call: it would read the next picture's flags.
  bool pass_blocks = true;
  // Pictures that are the one before again are written here instead of by libx264.
  H264Repeats repeats;
  // Pictures still to be looked at whole after a key frame, flags or not: a key frame is coded
  // coarser than the pictures after it, and a block flagged unchanged (or a repeat) would keep
  // that quality for as long as the block stays still. Half a second of pictures codes it again.
  std::uint32_t refine = 0;
  // Blocks changed since a still screen was last refined: a moving picture's blocks get the
  // quality its budget allows, and a repeat would keep it for as long as nothing moves. Once the
  // whole screen has been still for a quarter second and enough such blocks are left, the still
  // picture goes to libx264 again, flags and all: every picture for a second, then ten a second
  // for two more (repeats in between), each at a quantizer a few steps finer than the one before,
  // from rate control's last, down to its floor, until a picture at the floor is as small as an
  // empty one; then only repeats. Rate control sees no change in a still picture and lowers its
  // quantizer a step or two a second, so its pictures, flagged unchanged, would code next to
  // nothing. Its buffer still bounds each picture's bits, coding rows coarser when a picture would
  // take more than the buffer holds: a refining picture waits until our model of the buffer is
  // half full. A few blocks (a caret, a typed letter) changed on a refined screen are coded at the
  // refining's finest quantizer at once: rate control would give them its own, as coarse as before
  // the refining.
  std::vector<std::uint8_t> coarse;
  std::size_t coarse_count = 0;
  std::size_t polish_min = 1;   // coarse blocks worth a refinement
  std::uint32_t still = 0;      // pictures in a row with every block unchanged
  std::uint32_t polished = 0;   // refining pictures since as many blocks last changed at once
  int polish_qp = -1;           // the last refining picture's quantizer; -1 before the first
  int coded_qp = 0;             // the quantizer of the last picture libx264 coded
  int fine_qp = -1;             // the finest refining quantizer since many blocks changed; -1: none
  int qp_floor = 0;             // rate control's lowest quantizer
  std::size_t empty_size = 64;  // the smallest picture libx264 has coded, bytes
  // Rate control's buffer as libx264 models it, in bits: filled at the peak rate, emptied by
  // each picture libx264 coded.
  std::int64_t buffer_fill = 0;
  std::uint64_t buffer_time = 0;  // of the picture it was last filled to, µs

  void restart_polish() {
    polished = 0;
    polish_qp = -1;
  }
  void set_coarse(bool all) {
    std::fill(coarse.begin(), coarse.end(), std::uint8_t(all));
    coarse_count = all ? coarse.size() : 0;
    restart_polish();
  }

  X264Session() = default;
  X264Session(const X264Session&) = delete;
  X264Session& operator=(const X264Session&) = delete;
  ~X264Session() {
    if (handle) x264_encoder_close(handle);
  }
};

namespace {

bool is_libx264(const AVCodec* codec) { return codec && std::strcmp(codec->name, "libx264") == 0; }

// libx264's lines go where libavcodec's go, so the process's FFmpeg log routing takes them.
void x264_log(void*, int level, const char* format, va_list args) {
  const int av_level = level <= X264_LOG_ERROR     ? AV_LOG_ERROR
                       : level == X264_LOG_WARNING ? AV_LOG_WARNING
                       : level == X264_LOG_INFO    ? AV_LOG_INFO
                                                   : AV_LOG_DEBUG;
  av_vlog(nullptr, av_level, format, args);
}

// libx264 rate control in kbit/s, from the settings' bit/s.
void set_x264_rate(x264_param_t& p, const ContextSettings& s) {
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = int(std::min<std::int64_t>(s.bit_rate / 1000, INT32_MAX));
  p.rc.i_vbv_max_bitrate = int(std::min<std::int64_t>(s.max_rate / 1000, INT32_MAX));
  p.rc.i_vbv_buffer_size = s.buffer_size / 1000;
}

// The same stream libavcodec's wrapper would open from these settings and options, with the
// unchanged-block flags switched on.
base::Status open_x264(Transform& t) {
  const ContextSettings& s = t.settings;
  std::string preset = "medium", tune, profile;
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& [key, value] : s.options) {
    if (key == "preset") {
      preset = value;
    } else if (key == "tune") {
      tune = value;
    } else if (key == "profile") {
      profile = value;
    } else if (key == "forced-idr") {
      // Requested key frames are always IDR pictures here.
    } else if (key == "x264-params") {
      std::string_view rest(value);
      while (!rest.empty()) {
        const auto colon = rest.find(':');
        const std::string_view item = rest.substr(0, colon);
        const auto eq = item.find('=');
        params.emplace_back(std::string(item.substr(0, eq)),
                            eq == std::string_view::npos ? std::string("1") : std::string(item.substr(eq + 1)));
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      }
    } else {
      return base::Err(fmt::format("libx264: unknown option {}", key));
    }
  }
  x264_param_t p;
  if (x264_param_default_preset(&p, preset.c_str(), tune.empty() ? nullptr : tune.c_str()) < 0)
    return base::Err(fmt::format("libx264: unknown preset {} or tune {}", preset, tune));
  p.pf_log = x264_log;
  p.i_log_level = X264_LOG_WARNING;
  p.i_width = int(s.width);
  p.i_height = int(s.height);
  p.i_csp = X264_CSP_NV12;
  p.i_fps_num = std::min<std::uint32_t>(s.fps, 1u << 30);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 10'000'000;  // 100 ns, as the libavcodec contexts
  p.i_bframe = 0;
  if (s.gop_size > 0) p.i_keyint_max = s.gop_size;
  if (s.threads > 0) {
    p.i_threads = s.threads;
    p.b_sliced_threads = 1;
  }
  set_x264_rate(p, s);
  p.vui.i_colorprim = 1;  // BT.709
  p.vui.i_transfer = 1;
  p.vui.i_colmatrix = 1;
  p.vui.b_fullrange = 0;
  p.b_annexb = 1;
  p.b_repeat_headers = 1;  // SPS and PPS before every IDR picture
  p.analyse.b_mb_info = 1;
  for (const auto& [key, value] : params) {
    if (x264_param_parse(&p, key.c_str(), value.c_str()) != 0)
      return base::Err(fmt::format("libx264: bad parameter {}={}", key, value));
  }
  if (!profile.empty() && x264_param_apply_profile(&p, profile.c_str()) < 0)
    return base::Err(fmt::format("libx264: cannot apply profile {}", profile));
  auto session = std::make_unique<X264Session>();
  session->handle = x264_encoder_open(&p);
  if (!session->handle) return base::Err(fmt::format("x264_encoder_open failed for {}x{}", s.width, s.height));
  x264_picture_init(&session->picture);
  session->picture.img.i_csp = X264_CSP_NV12;
  session->picture.img.i_plane = 2;
  session->blocks.resize(macroblock_columns(s.width) * macroblock_rows(s.height));
  session->coarse.resize(session->blocks.size());
  session->polish_min = std::max<std::size_t>(session->blocks.size() / 64, 1);
  x264_param_t opened;
  x264_encoder_parameters(session->handle, &opened);
  session->qp_floor = opened.rc.i_qp_min;
  session->buffer_fill = std::int64_t(s.buffer_size) * 9 / 10;  // where libx264 starts it
  avcodec_free_context(&t.context);
  t.x264 = std::move(session);
  return base::ok();
}

}  // namespace

base::Status apply_rate(Transform& t) {
  if (t.x264) {
    x264_param_t p;
    x264_encoder_parameters(t.x264->handle, &p);
    set_x264_rate(p, t.settings);
    if (x264_encoder_reconfig(t.x264->handle, &p) < 0) return base::Err("x264_encoder_reconfig refused the bitrate");
    return base::ok();
  }
  if (!t.context) return base::Err("encoder has been shut down");
  // libx264 behind libavcodec compares these with its own settings before each picture.
  t.context->bit_rate = t.settings.bit_rate;
  t.context->rc_max_rate = t.settings.max_rate;
  t.context->rc_buffer_size = t.settings.buffer_size;
  return base::ok();
}

int opened_threads(const Transform& t) {
  if (t.x264) {
    x264_param_t p;
    x264_encoder_parameters(t.x264->handle, &p);
    return p.i_threads;
  }
  return t.context ? t.context->thread_count : 0;
}

// ---- Transform ----

Transform::Transform() = default;

Transform::~Transform() {
  if (frame) {
    frame->buf[0] = nullptr;  // plane_owner is released below, not by the frame
    av_frame_free(&frame);
  }
  av_frame_free(&hw_frame);
  av_packet_free(&packet);
  avcodec_free_context(&context);
  av_buffer_unref(&hw_frames);
  av_buffer_unref(&plane_owner);
}

base::Status open_context(Transform& t) {
  const ContextSettings& s = t.settings;
  if (!s.codec) return base::Err("avcodec_alloc_context3: no encoder");
  if (is_libx264(s.codec) && s.pix_fmt == AV_PIX_FMT_NV12) return open_x264(t);
  AVCodecContext* ctx = avcodec_alloc_context3(s.codec);
  if (!ctx) return base::Err("avcodec_alloc_context3: out of memory");
  ctx->width = int(s.width);
  ctx->height = int(s.height);
  ctx->time_base = AVRational{1, 10'000'000};  // 100 ns: time stamps are given in µs × 10
  ctx->framerate = AVRational{int(std::min<std::uint32_t>(s.fps, 1u << 30)), 1};
  ctx->bit_rate = s.bit_rate;
  ctx->rc_max_rate = s.max_rate;
  ctx->rc_buffer_size = s.buffer_size;
  ctx->gop_size = s.gop_size;
  ctx->max_b_frames = 0;
  ctx->field_order = AV_FIELD_PROGRESSIVE;
  ctx->color_range = AVCOL_RANGE_MPEG;
  ctx->colorspace = AVCOL_SPC_BT709;
  ctx->color_primaries = AVCOL_PRI_BT709;
  ctx->color_trc = AVCOL_TRC_BT709;
  ctx->profile = s.profile;
  ctx->pix_fmt = AVPixelFormat(s.pix_fmt);
  if (s.threads > 0) {
    // Slice threads finish each picture before the next starts: more threads, no added delay.
    ctx->thread_count = s.threads;
    ctx->thread_type = FF_THREAD_SLICE;
  }
  if (t.hw_frames) ctx->hw_frames_ctx = av_buffer_ref(t.hw_frames);
  AVDictionary* opts = nullptr;
  for (const auto& [key, value] : s.options) av_dict_set(&opts, key.c_str(), value.c_str(), 0);
  int ret = avcodec_open2(ctx, s.codec, &opts);
  av_dict_free(&opts);
  if (ret < 0) {
    avcodec_free_context(&ctx);
    return base::Err(av_error_text("avcodec_open2", ret));
  }
  avcodec_free_context(&t.context);
  t.context = ctx;

  if (!t.frame) {
    t.frame = av_frame_alloc();
    t.packet = av_packet_alloc();
    if (t.input == InputPath::GpuSurface) t.hw_frame = av_frame_alloc();
    // A buffer reference marks the frame as reference-counted, so libavcodec takes the caller's
    // planes as they are instead of copying them; the encoder consumes each picture before
    // encode() returns (see collect_outputs).
    static std::uint8_t placeholder = 0;
    t.plane_owner = av_buffer_create(
        &placeholder, 1, [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
    if (!t.frame || !t.packet || !t.plane_owner || (t.input == InputPath::GpuSurface && !t.hw_frame)) {
      return base::Err("av_frame_alloc: out of memory");
    }
    AVFrame* f = t.frame;
    f->format = t.input == InputPath::Yuv420p ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
    f->width = int(s.width);
    f->height = int(s.height);
    f->buf[0] = t.plane_owner;
    f->color_range = AVCOL_RANGE_MPEG;
    f->colorspace = AVCOL_SPC_BT709;
    f->color_primaries = AVCOL_PRI_BT709;
    f->color_trc = AVCOL_TRC_BT709;
    if (t.input == InputPath::Yuv420p) t.chroma.resize(std::size_t(s.width / 2) * (s.height / 2) * 2);
  }
  return base::ok();
}

// ---- FfmpegEncoder ----

FfmpegEncoder::FfmpegEncoder(std::string name_, std::unique_ptr<Transform> transform_, GpuDevice device_manager_,
                             bool surface_input_, gpu_pipeline::VideoCodec codec_)
    : name(std::move(name_)),
      transform(std::move(transform_)),
      device_manager(std::move(device_manager_)),
      surface_input(surface_input_),
      codec(codec_) {}

FfmpegEncoder::FfmpegEncoder(FfmpegEncoder&& o) noexcept
    : name(std::move(o.name)),
      transform(std::move(o.transform)),
      device_manager(std::move(o.device_manager)),
      surface_input(o.surface_input),
      codec(o.codec),
      pending_frames_(std::move(o.pending_frames_)),
      key_frame_requested_(o.key_frame_requested_) {}

FfmpegEncoder& FfmpegEncoder::operator=(FfmpegEncoder&& o) noexcept {
  if (this != &o) {
    shutdown();
    name = std::move(o.name);
    transform = std::move(o.transform);
    device_manager = std::move(o.device_manager);
    surface_input = o.surface_input;
    codec = o.codec;
    pending_frames_ = std::move(o.pending_frames_);
    key_frame_requested_ = o.key_frame_requested_;
  }
  return *this;
}

FfmpegEncoder::~FfmpegEncoder() { shutdown(); }

void FfmpegEncoder::shutdown() {
  if (!transform) return;
  // End of stream first, while the device still exists; what the encoder still holds is
  // discarded with the context. Nothing here can fail the release.
  Transform& t = *transform;
  if (t.context && t.submitted == 0 && t.picture_before_close) {
    const std::uint32_t w = std::uint32_t(t.context->width);
    const std::uint32_t h = std::uint32_t(t.context->height);
    std::vector<std::uint8_t> blank(std::size_t(w) * h, 16);
    blank.resize(std::size_t(w) * h * 3 / 2, 128);
    Nv12Frame frame{blank.data(), std::ptrdiff_t(w), blank.data() + std::size_t(w) * h, std::ptrdiff_t(w), w, h};
    (void)submit(frame, 0);
  }
  if (t.context && t.submitted > 0) avcodec_send_frame(t.context, nullptr);
  transform.reset();
  pending_frames_.clear();
}

std::uint32_t FfmpegEncoder::width() const { return transform && transform->opened() ? transform->settings.width : 0; }
std::uint32_t FfmpegEncoder::height() const {
  return transform && transform->opened() ? transform->settings.height : 0;
}

base::Status FfmpegEncoder::request_key_frame() {
  if (!transform || !transform->opened()) return base::Err("Encoder has been shut down");
  key_frame_requested_ = true;
  return base::ok();
}

bool FfmpegEncoder::withdraw_repeat() {
  return transform && transform->x264 && pending_frames_.empty() && transform->x264->repeats.withdraw();
}

base::Result<std::optional<gpu_pipeline::EncodedOutput>> FfmpegEncoder::encode(const Nv12Frame& frame,
                                                                               std::uint64_t timestamp_us) {
  std::optional<gpu_pipeline::EncodedOutput> answer;
  if (!pending_frames_.empty()) {
    answer = std::move(pending_frames_.front());
    pending_frames_.pop_front();
  }
  auto submitted = submit(frame, timestamp_us);
  if (!submitted.ok()) {
    // The unit taken above was produced by an earlier picture; it stays first in line.
    if (answer) pending_frames_.push_front(std::move(*answer));
    return base::Err(submitted.error());
  }
  if (!answer && !pending_frames_.empty()) {
    answer = std::move(pending_frames_.front());
    pending_frames_.pop_front();
  }
  return answer;
}

base::Result<std::optional<gpu_pipeline::EncodedOutput>> FfmpegEncoder::drain_output() {
  if (pending_frames_.empty()) {
    if (!transform || !transform->opened()) return base::Err("Encoder has been shut down");
    auto got = receive_one();
    if (!got.ok()) return base::Err(got.error());
    if (!*got) return std::optional<gpu_pipeline::EncodedOutput>{};
  }
  std::optional<gpu_pipeline::EncodedOutput> out = std::move(pending_frames_.front());
  pending_frames_.pop_front();
  return out;
}

base::Result<bool> FfmpegEncoder::receive_one() {
  Transform& t = *transform;
  if (!t.context) return false;  // libx264's units come out of the call that gave the picture
  int ret = avcodec_receive_packet(t.context, t.packet);
  if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return false;
  if (ret < 0) return base::Err(av_error_text("avcodec_receive_packet", ret));
  gpu_pipeline::EncodedOutput out;
  out.data.assign(t.packet->data, t.packet->data + t.packet->size);
  // Time base is 100 ns; a missing or negative time gives 0.
  out.timestamp_us = (t.packet->pts == AV_NOPTS_VALUE || t.packet->pts < 0) ? 0 : std::uint64_t(t.packet->pts) / 10;
  if (codec == gpu_pipeline::VideoCodec::H264) {
    out.keyframe = h264_has_idr(out.data.data(), out.data.size());
  } else {
    out.keyframe = (t.packet->flags & AV_PKT_FLAG_KEY) != 0;
  }
  av_packet_unref(t.packet);
  pending_frames_.push_back(std::move(out));
  return true;
}

void FfmpegEncoder::collect_outputs() {
  // Receiving until the encoder wants more input also guarantees that it has taken the submitted
  // picture, so the caller's planes are free once encode() returns. Errors here are dropped;
  // the next submission reports a broken encoder.
  for (;;) {
    auto got = receive_one();
    if (!got.ok() || !*got) return;
  }
}

base::Status FfmpegEncoder::reopen() {
  Transform& t = *transform;
  // A context that has had no picture yet starts with a key frame anyway.
  if (t.submitted == 0) return base::ok();
  // Everything already given comes out of the old context first.
  if (avcodec_send_frame(t.context, nullptr) >= 0) collect_outputs();
  VR_TRY_STATUS(open_context(t));
  t.submitted = 0;
  return base::ok();
}

base::Status FfmpegEncoder::submit(const Nv12Frame& in, std::uint64_t timestamp_us) {
  if (!transform || !transform->opened()) return base::Err("Encoder has been shut down");
  Transform& t = *transform;
  const int w = int(t.settings.width);
  const int h = int(t.settings.height);
  if (int(in.width & ~1u) != w || int(in.height & ~1u) != h) {
    return base::Err(fmt::format("Frame size {}x{} does not match the encoder's {}x{}", in.width, in.height, w, h));
  }
  if (!in.y || !in.uv) return base::Err("NV12 frame without planes");
  if (in.y_stride < w || in.uv_stride < w) {
    return base::Err(fmt::format("Invalid NV12 pitch: y={}, uv={}, width={}", in.y_stride, in.uv_stride, w));
  }

  if (key_frame_requested_ && t.reopen_for_key_frame) {
    VR_TRY_STATUS(reopen());
    key_frame_requested_ = false;  // a fresh context starts with a key frame
  }

  if (t.x264) return submit_x264(in, timestamp_us);

  AVFrame* f = t.frame;
  f->data[0] = const_cast<std::uint8_t*>(in.y);
  f->linesize[0] = int(in.y_stride);
  if (t.input == InputPath::Yuv420p) {
    const int cw = w / 2;
    const int ch = h / 2;
    std::uint8_t* u = t.chroma.data();
    std::uint8_t* v = u + std::size_t(cw) * ch;
    for (int r = 0; r < ch; ++r) {
      const std::uint8_t* src = in.uv + std::ptrdiff_t(r) * in.uv_stride;
      std::uint8_t* ur = u + std::size_t(r) * cw;
      std::uint8_t* vr = v + std::size_t(r) * cw;
      for (int c = 0; c < cw; ++c) {
        ur[c] = src[2 * c];
        vr[c] = src[2 * c + 1];
      }
    }
    f->data[1] = u;
    f->linesize[1] = cw;
    f->data[2] = v;
    f->linesize[2] = cw;
  } else {
    f->data[1] = const_cast<std::uint8_t*>(in.uv);
    f->linesize[1] = int(in.uv_stride);
  }
  const std::int64_t pts = std::int64_t(timestamp_us) * 10;
  const AVPictureType type = key_frame_requested_ ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  f->pts = pts;
  f->pict_type = type;

  AVFrame* send = f;
  if (t.input == InputPath::GpuSurface) {
    av_frame_unref(t.hw_frame);
    int ret = av_hwframe_get_buffer(t.hw_frames, t.hw_frame, 0);
    if (ret < 0) return base::Err(av_error_text("av_hwframe_get_buffer", ret));
    ret = av_hwframe_transfer_data(t.hw_frame, f, 0);
    if (ret < 0) return base::Err(av_error_text("av_hwframe_transfer_data", ret));
    t.hw_frame->pts = pts;
    t.hw_frame->pict_type = type;
    send = t.hw_frame;
  }

  int ret = avcodec_send_frame(t.context, send);
  if (ret == AVERROR(EAGAIN)) {
    collect_outputs();
    ret = avcodec_send_frame(t.context, send);
    if (ret < 0) return base::Err(av_error_text("avcodec_send_frame after drain", ret));
  } else if (ret < 0) {
    return base::Err(av_error_text("avcodec_send_frame", ret));
  }
  ++t.submitted;
  if (send == t.hw_frame) av_frame_unref(t.hw_frame);
  key_frame_requested_ = false;
  collect_outputs();
  return base::ok();
}

base::Status FfmpegEncoder::submit_x264(const Nv12Frame& in, std::uint64_t timestamp_us) {
  Transform& t = *transform;
  X264Session& x = *t.x264;
  x264_picture_t& pic = x.picture;
  pic.img.plane[0] = const_cast<std::uint8_t*>(in.y);
  pic.img.i_stride[0] = int(in.y_stride);
  pic.img.plane[1] = const_cast<std::uint8_t*>(in.uv);
  pic.img.i_stride[1] = int(in.uv_stride);
  pic.i_pts = std::int64_t(timestamp_us) * 10;
  pic.i_type = key_frame_requested_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
  pic.prop.mb_info = nullptr;
  // Flags for another grid (a picture cut to even size across a macroblock edge) are not used.
  const bool flagged = in.unchanged_blocks && x.pass_blocks && t.submitted > 0 &&
                       macroblock_columns(in.width) * macroblock_rows(in.height) == x.blocks.size();
  bool polish = false;
  const ContextSettings& s = t.settings;
  if (s.max_rate > 0 && timestamp_us > x.buffer_time) {
    const std::uint64_t gap = std::min<std::uint64_t>(timestamp_us - x.buffer_time, 10'000'000);
    x.buffer_fill = std::min<std::int64_t>(s.buffer_size, x.buffer_fill + std::int64_t(gap) * s.max_rate / 1'000'000);
  }
  x.buffer_time = timestamp_us;
  const std::uint32_t polish_every = std::max<std::uint32_t>(t.settings.fps / 10, 1);
  if (flagged) {
    std::size_t changed = 0;
    // Most pictures of a still screen have no block changed: one memchr instead of the loop.
    if (std::memchr(in.unchanged_blocks, 0, x.blocks.size())) {
      for (std::size_t i = 0; i < x.blocks.size(); ++i) {
        if (in.unchanged_blocks[i]) continue;
        ++changed;
        x.coarse_count += !x.coarse[i];
        x.coarse[i] = 1;
      }
    }
    // A quarter second of stillness first: the pauses of a video, or of a screen that changes a
    // few times a second, are no stop.
    const std::uint32_t settle = std::max<std::uint32_t>(t.settings.fps / 4, 3);
    if (changed >= x.polish_min) {
      x.restart_polish();
      x.fine_qp = -1;
    } else if (changed && x.still >= settle && x.fine_qp >= 0 && x.refine == 0 && !key_frame_requested_) {
      pic.i_qpplus1 = x.fine_qp + 1;
    }
    x.still = changed ? 0 : x.still + 1;
    polish = x.refine == 0 && x.still >= settle &&
             (x.polished < t.settings.fps || (x.still - settle) % polish_every == 0) &&
             x.coarse_count >= x.polish_min && !key_frame_requested_ &&
             (s.max_rate <= 0 || x.buffer_fill >= s.buffer_size / 2);
  } else {
    x.still = 0;
    if (x.coarse_count < x.coarse.size()) x.set_coarse(true);  // every block coded as it moved
    x.restart_polish();
    x.fine_qp = -1;
  }
  if (flagged && x.refine == 0) {
    if (x.still > 0 && !polish && !key_frame_requested_ && x.repeats.ready()) {
      // The picture before again: a copy of it, without libx264.
      gpu_pipeline::EncodedOutput unit;
      unit.data = x.repeats.repeat();
      unit.timestamp_us = timestamp_us;
      unit.repeat = true;
      pending_frames_.push_back(std::move(unit));
      ++t.submitted;
      return base::ok();
    }
    // Refining pictures keep every block flagged: libx264 codes a flagged block again where its
    // reference was coded with a coarser quantizer than this picture's, and skips it otherwise.
    for (std::size_t i = 0; i < x.blocks.size(); ++i) x.blocks[i] = in.unchanged_blocks[i] ? X264_MBINFO_CONSTANT : 0;
    pic.prop.mb_info = x.blocks.data();
  }
  // Four steps a picture: as fast as rate control may move between two pictures.
  if (polish) pic.i_qpplus1 = std::clamp((x.polish_qp < 0 ? x.coded_qp : x.polish_qp) - 4, x.qp_floor, 51) + 1;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  const int size = x264_encoder_encode(x.handle, &nals, &count, &pic, &out);
  pic.i_qpplus1 = X264_QP_AUTO;
  if (size < 0) return base::Err("x264_encoder_encode failed");
  x.buffer_fill -= std::int64_t(size) * 8;
  ++t.submitted;
  key_frame_requested_ = false;
  if (x.refine) --x.refine;
  if (polish && ++x.polished >= t.settings.fps + 2 * t.settings.fps / polish_every) x.set_coarse(false);
  if (x264_encoder_delayed_frames(x.handle) > 0) x.pass_blocks = false;
  if (size > 0 && count > 0) {
    // The units' payloads lie one after another in memory.
    gpu_pipeline::EncodedOutput unit;
    unit.data.assign(nals[0].p_payload, nals[0].p_payload + size);
    unit.timestamp_us = out.i_pts < 0 ? 0 : std::uint64_t(out.i_pts) / 10;
    unit.keyframe = out.i_type == X264_TYPE_IDR;
    if (unit.keyframe) {
      x.refine = std::max<std::uint32_t>(t.settings.fps / 2, 1);
      x.set_coarse(true);
    }
    // x264.h calls i_qpplus1 an input, but libx264 also writes the picture's quantizer there on
    // output: rate control's choice (clipped to qpmin..qpmax, so above 51 when it wanted one),
    // or the one the picture forced.
    x.coded_qp = out.i_qpplus1 - 1;
    x.empty_size = std::min<std::size_t>(x.empty_size, unit.data.size());
    if (unit.keyframe) x.fine_qp = -1;
    if (polish) {
      x.polish_qp = x.coded_qp;
      x.fine_qp = x.fine_qp < 0 ? x.polish_qp : std::min(x.fine_qp, x.polish_qp);
      // A picture at the floor no larger than one with every block skipped: the next would code
      // nothing either. (One that rate control's buffer cut short codes some rows.)
      if (x.polish_qp <= x.qp_floor && unit.data.size() <= 2 * x.empty_size) x.set_coarse(false);
    }
    x.repeats.follow(unit.data);
    pending_frames_.push_back(std::move(unit));
  }
  return base::ok();
}

namespace testing {
void push_pending(FfmpegEncoder& encoder, gpu_pipeline::EncodedOutput output) {
  encoder.pending_frames_.push_back(std::move(output));
}
}  // namespace testing

}  // namespace encoder
