#include "encoder/encoder.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
}

#include <fmt/format.h>

namespace encoder {

std::string av_error_text(std::string_view call, int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) < 0) return fmt::format("{}: error {}", call, code);
  return fmt::format("{}: {} ({})", call, text, code);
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

// ---- Transform ----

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
    t.plane_owner = av_buffer_create(&placeholder, 1, [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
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

std::uint32_t FfmpegEncoder::width() const {
  return transform && transform->context ? std::uint32_t(transform->context->width) : 0;
}
std::uint32_t FfmpegEncoder::height() const {
  return transform && transform->context ? std::uint32_t(transform->context->height) : 0;
}

base::Status FfmpegEncoder::request_key_frame() {
  if (!transform || !transform->context) return base::Err("Encoder has been shut down");
  key_frame_requested_ = true;
  return base::ok();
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
    if (!transform || !transform->context) return base::Err("Encoder has been shut down");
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
  if (!transform || !transform->context) return base::Err("Encoder has been shut down");
  Transform& t = *transform;
  const int w = t.context->width;
  const int h = t.context->height;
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

namespace testing {
void push_pending(FfmpegEncoder& encoder, gpu_pipeline::EncodedOutput output) {
  encoder.pending_frames_.push_back(std::move(output));
}
}  // namespace testing

}  // namespace encoder
