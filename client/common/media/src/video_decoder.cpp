#include "media/video_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}
#include <fmt/format.h>
#include <va/va.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

namespace media {
namespace {

constexpr const char* kSoftware = "FFmpeg";
constexpr const char* kVaapi = "VAAPI";

AVCodecID codec_id(Codec c) {
  switch (c) {
    case Codec::H264: return AV_CODEC_ID_H264;
    case Codec::H265: return AV_CODEC_ID_HEVC;
    case Codec::AV1: return AV_CODEC_ID_AV1;
    default: return AV_CODEC_ID_NONE;
  }
}

// The software decoder for the codec: for AV1 the dav1d wrapper first, since FFmpeg's own AV1
// decoder only runs with a hardware device.
const AVCodec* find_software_decoder(Codec c) {
  if (c == Codec::AV1) {
    if (const AVCodec* d = avcodec_find_decoder_by_name("libdav1d")) return d;
    if (const AVCodec* d = avcodec_find_decoder_by_name("libaom-av1")) return d;
  }
  AVCodecID id = codec_id(c);
  return id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
}

// FFmpeg's own decoder, the one that drives a hardware device (dav1d does not).
const AVCodec* find_hardware_decoder(Codec c) {
  const AVCodec* d = c == Codec::AV1 ? avcodec_find_decoder_by_name("av1") : avcodec_find_decoder(codec_id(c));
  if (!d) return nullptr;
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(d, i);
    if (!config) return nullptr;
    if (config->device_type == AV_HWDEVICE_TYPE_VAAPI && (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
      return d;
  }
}

std::vector<VAProfile> va_profiles(Codec c) {
  switch (c) {
    case Codec::H264: return {VAProfileH264ConstrainedBaseline, VAProfileH264Main, VAProfileH264High};
    case Codec::H265: return {VAProfileHEVCMain};
    case Codec::AV1: return {VAProfileAV1Profile0};
    default: return {};
  }
}

// Whether the device's driver offers decoding (VLD) for one of the codec's profiles.
bool decodes(AVBufferRef* device, Codec c) {
  auto* hw = reinterpret_cast<AVHWDeviceContext*>(device->data);
  VADisplay display = static_cast<AVVAAPIDeviceContext*>(hw->hwctx)->display;
  int max = vaMaxNumEntrypoints(display);
  if (max <= 0) return false;
  std::vector<VAEntrypoint> entrypoints(static_cast<std::size_t>(max));
  for (VAProfile profile : va_profiles(c)) {
    int count = 0;
    if (vaQueryConfigEntrypoints(display, profile, entrypoints.data(), &count) != VA_STATUS_SUCCESS) continue;
    if (std::any_of(entrypoints.begin(), entrypoints.begin() + std::clamp(count, 0, max),
                    [](VAEntrypoint e) { return e == VAEntrypointVLD; }))
      return true;
  }
  return false;
}

AVPixelFormat prefer_vaapi(AVCodecContext* ctx, const AVPixelFormat* formats) {
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
    if (*f == AV_PIX_FMT_VAAPI) return *f;
  return avcodec_default_get_format(ctx, formats);
}

bool larger_than(int w, int h, std::uint32_t max_w, std::uint32_t max_h) {
  return (max_w != 0 && static_cast<std::uint32_t>(std::max(w, 0)) > max_w) ||
         (max_h != 0 && static_cast<std::uint32_t>(std::max(h, 0)) > max_h);
}

}  // namespace

struct VideoDecoder::State {
  DecoderOptions options;
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  // Read-back of hardware surfaces: pictures from a pool sized for the last surface.
  AVFrame* readback = nullptr;
  AVBufferPool* pool = nullptr;
  int pool_format = AV_PIX_FMT_NONE, pool_width = 0, pool_height = 0;
  AVBufferRef* device = nullptr;
  AVBufferRef* unit_buf = nullptr;  // the access unit's padded copy
  std::string device_node;
  std::string implementation = kSoftware;
  std::int64_t last_input_pts = 0;
  int last_input_result = 0, last_output_result = 0;
  std::uint64_t refused = 0;
  bool refusal_logged = false;
  // The size of a stream refused in this decode, before any picture of it was made.
  int oversize_width = 0, oversize_height = 0;

  ~State() {
    av_frame_free(&readback);
    av_buffer_pool_uninit(&pool);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    av_buffer_unref(&device);
    av_buffer_unref(&unit_buf);
  }

  base::Status open_context(const AVCodec* dec, AVBufferRef* hw) {
    avcodec_free_context(&ctx);
    ctx = avcodec_alloc_context3(dec);
    if (!ctx) return base::Err(fmt::format("{} decoder allocation failed", lower_text(options.codec)));
    ctx->width = static_cast<int>(options.width);
    ctx->height = static_cast<int>(options.height);
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_count = options.threads;
    if (options.codec == Codec::AV1 && !hw) av_opt_set_int(ctx->priv_data, "max_frame_delay", 1, 0);
    if (hw) {
      ctx->hw_device_ctx = av_buffer_ref(hw);
      ctx->get_format = prefer_vaapi;
    }
    if (options.max_width != 0 || options.max_height != 0) {
      // The decoder picks its format once it knows a new size, before it allocates pictures or
      // hardware surfaces of it: the place to refuse a size beyond the largest.
      ctx->opaque = this;
      ctx->get_format = hw ? bounded_format<true> : bounded_format<false>;
    }
    int rc = avcodec_open2(ctx, dec, nullptr);
    if (rc < 0)
      return base::Err(fmt::format("{} decoder activation failed: {}", lower_text(options.codec), av_text(rc)));
    return base::ok();
  }

  // VAAPI on the first render node whose driver decodes the codec.
  bool open_hardware() {
    const AVCodec* dec = find_hardware_decoder(options.codec);
    std::error_code ec;
    if (!dec || !std::filesystem::exists("/dev/dri", ec)) return false;
    for (int minor = 128; minor < 192; ++minor) {
      std::string node = fmt::format("/dev/dri/renderD{}", minor);
      if (!std::filesystem::exists(node, ec)) continue;
      AVBufferRef* ref = nullptr;
      if (av_hwdevice_ctx_create(&ref, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) < 0 || !ref) continue;
      if (decodes(ref, options.codec)) {
        auto opened = open_context(dec, ref);
        if (opened.ok()) {
          device = ref;
          device_node = node;
          return true;
        }
        log_to(options.log, logging::Level::Warn,
               fmt::format("VAAPI {} decoder on {} did not open: {}", lower_text(options.codec), node, opened.error()));
      }
      av_buffer_unref(&ref);
    }
    return false;
  }

  template <bool hardware>
  static AVPixelFormat bounded_format(AVCodecContext* ctx, const AVPixelFormat* formats) {
    auto* st = static_cast<State*>(ctx->opaque);
    if (larger_than(ctx->width, ctx->height, st->options.max_width, st->options.max_height)) {
      st->oversize_width = ctx->width;
      st->oversize_height = ctx->height;
      return AV_PIX_FMT_NONE;
    }
    return hardware ? prefer_vaapi(ctx, formats) : avcodec_default_get_format(ctx, formats);
  }

  DecodeError refusal(std::string text) {
    ++refused;
    if (!refusal_logged)
      log_to(options.log, logging::Level::Error,
             text + "; further pictures of another size are refused and only counted");
    refusal_logged = true;
    return DecodeError{std::move(text), true};
  }

  // A stream refused by bounded_format during this decode.
  std::optional<DecodeError> oversize_refusal() {
    if (oversize_width == 0 && oversize_height == 0) return std::nullopt;
    std::string text = decoding_failed(fmt::format("stream picture is {}x{}, larger than {}x{}", oversize_width,
                                                   oversize_height, options.max_width, options.max_height));
    oversize_width = oversize_height = 0;
    return refusal(std::move(text));
  }

  // A picture of another size than the created one would overrun a caller's buffer sized at
  // creation, and one beyond the largest is refused too: refused, counted, logged once.
  base::Result<void, DecodeError> refuse_other_size() {
    const bool empty = frame->width < 1 || frame->height < 1;
    if (!empty && larger_than(frame->width, frame->height, options.max_width, options.max_height))
      return refusal(decoding_failed(fmt::format("decoded picture is {}x{}, larger than {}x{}", frame->width,
                                                 frame->height, options.max_width, options.max_height)));
    if (!empty && options.width == 0 && options.height == 0) return {};
    if (!empty && static_cast<std::uint32_t>(frame->width) == options.width &&
        static_cast<std::uint32_t>(frame->height) == options.height)
      return {};
    return refusal(decoding_failed(fmt::format("decoded picture is {}x{}, the decoder was created for {}x{}",
                                               frame->width, frame->height, options.width, options.height)));
  }

  // The surface read back into a pooled picture of the format the device prefers.
  base::Result<void, DecodeError> read_back() {
    AVPixelFormat* formats = nullptr;
    if (av_hwframe_transfer_get_formats(frame->hw_frames_ctx, AV_HWFRAME_TRANSFER_DIRECTION_FROM, &formats, 0) < 0 ||
        !formats || formats[0] == AV_PIX_FMT_NONE) {
      av_free(formats);
      return DecodeError{decoding_failed("VAAPI surface offers no readable format")};
    }
    const AVPixelFormat format = formats[0];
    av_free(formats);
    if (format != pool_format || frame->width != pool_width || frame->height != pool_height) {
      av_buffer_pool_uninit(&pool);  // pictures still out keep their buffers
      int size = av_image_get_buffer_size(format, frame->width, frame->height, 64);
      if (size < 0) return DecodeError{decoding_failed("VAAPI read-back size failed: " + av_text(size)), false, size};
      pool = av_buffer_pool_init(static_cast<std::size_t>(size), nullptr);
      pool_format = format;
      pool_width = frame->width;
      pool_height = frame->height;
    }
    if (!readback && !(readback = av_frame_alloc())) return DecodeError{decoding_failed("out of memory")};
    readback->buf[0] = av_buffer_pool_get(pool);
    if (!readback->buf[0]) return DecodeError{decoding_failed("out of memory")};
    readback->format = format;
    readback->width = frame->width;
    readback->height = frame->height;
    av_image_fill_arrays(readback->data, readback->linesize, readback->buf[0]->data, format, frame->width,
                         frame->height, 64);
    int rc = av_hwframe_transfer_data(readback, frame, 0);
    if (rc >= 0) rc = av_frame_copy_props(readback, frame);
    av_frame_unref(frame);
    if (rc < 0) {
      av_frame_unref(readback);
      return DecodeError{decoding_failed("VAAPI surface read-back failed: " + av_text(rc)), false, rc};
    }
    return {};
  }

  // Hands out every picture the decoder has ready.
  base::Result<void, DecodeError> drain(PictureSink& sink) {
    for (int count = 0;; ++count) {
      if (count >= 16)
        return DecodeError{decoding_failed("decoder produced excessive output without requesting input")};
      int rc = avcodec_receive_frame(ctx, frame);
      last_output_result = rc;
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return DecodeError{decoding_failed("decoder output failed: " + av_text(rc)), false, rc};
      if (auto r = refuse_other_size(); !r.ok()) {
        av_frame_unref(frame);
        return r;
      }
      Picture picture;
      picture.pts_ = frame->pts != AV_NOPTS_VALUE ? frame->pts : last_input_pts;
      if (frame->format == AV_PIX_FMT_VAAPI) {
        if (auto r = read_back(); !r.ok()) return r;
        picture.frame_ = readback;
        implementation = kVaapi;
      } else {
        picture.frame_ = frame;
        implementation = kSoftware;
      }
      sink.picture(picture);
      av_frame_unref(picture.frame_);  // nothing left when the sink moved it out
    }
  }
};

int Picture::width() const { return frame_ ? frame_->width : 0; }
int Picture::height() const { return frame_ ? frame_->height : 0; }
PixelFormat Picture::format() const {
  if (!frame_) return PixelFormat::Other;
  switch (frame_->format) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P: return PixelFormat::I420;
    case AV_PIX_FMT_NV12: return PixelFormat::NV12;
    default: return PixelFormat::Other;
  }
}
const std::uint8_t* Picture::plane(int i) const { return frame_ && i >= 0 && i < 4 ? frame_->data[i] : nullptr; }
int Picture::stride(int i) const { return frame_ && i >= 0 && i < 4 ? frame_->linesize[i] : 0; }

VideoDecoder::VideoDecoder(std::unique_ptr<State> state) : st_(std::move(state)) {}
VideoDecoder::~VideoDecoder() = default;

base::Result<std::unique_ptr<VideoDecoder>> VideoDecoder::open(DecoderOptions options) {
  auto st = std::make_unique<State>();
  st->options = std::move(options);
  if (st->options.threads < 0) st->options.threads = 1;
  st->pkt = av_packet_alloc();
  st->frame = av_frame_alloc();
  if (!st->pkt || !st->frame)
    return base::Err(fmt::format("{} decoder allocation failed", lower_text(st->options.codec)));
  if (st->options.acceleration == Acceleration::Auto && st->open_hardware()) {
    st->implementation = kVaapi;
    log_to(st->options.log, logging::Level::Info,
           fmt::format("VAAPI {} decoder on {}", lower_text(st->options.codec), st->device_node));
  } else {
    const AVCodec* dec = find_software_decoder(st->options.codec);
    if (!dec) return base::Err(fmt::format("no FFmpeg {} decoder found", lower_text(st->options.codec)));
    VR_TRY_STATUS(st->open_context(dec, nullptr));
  }
  return std::unique_ptr<VideoDecoder>(new VideoDecoder(std::move(st)));
}

base::Result<void, DecodeError> VideoDecoder::decode(std::span<const std::uint8_t> unit, std::int64_t pts,
                                                     std::int64_t duration, PictureSink& sink) {
  State& st = *st_;
  // An empty packet would put the decoder into draining, after which it decodes nothing more.
  if (unit.empty()) return DecodeError{decoding_failed("empty access unit")};
  if (unit.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
    return DecodeError{decoding_failed("access unit too large")};
  // One copy, into a padded buffer that is reused once the decoder let go of it.
  const std::size_t need = unit.size() + AV_INPUT_BUFFER_PADDING_SIZE;
  if (!st.unit_buf || !av_buffer_is_writable(st.unit_buf) || st.unit_buf->size < need) {
    av_buffer_unref(&st.unit_buf);
    st.unit_buf = av_buffer_alloc(std::max(need + need / 2, std::size_t{4096}));
    if (!st.unit_buf) return DecodeError{decoding_failed("input buffer creation failed: out of memory")};
  }
  std::memcpy(st.unit_buf->data, unit.data(), unit.size());
  std::memset(st.unit_buf->data + unit.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
  st.pkt->buf = av_buffer_ref(st.unit_buf);
  if (!st.pkt->buf) return DecodeError{decoding_failed("input buffer creation failed: out of memory")};
  st.pkt->data = st.unit_buf->data;
  st.pkt->size = static_cast<int>(unit.size());
  st.last_input_pts = pts;
  st.pkt->pts = pts;
  st.pkt->duration = duration;
  st.oversize_width = st.oversize_height = 0;
  st.last_output_result = 0;
  int rc = avcodec_send_packet(st.ctx, st.pkt);
  st.last_input_result = rc;
  if (rc == AVERROR(EAGAIN)) {
    if (auto d = st.drain(sink); !d.ok()) {
      av_packet_unref(st.pkt);
      return d;
    }
    rc = avcodec_send_packet(st.ctx, st.pkt);
    st.last_input_result = rc;
    if (rc < 0) {
      av_packet_unref(st.pkt);
      if (auto refused = st.oversize_refusal()) return *refused;
      return DecodeError{decoding_failed("decoder still rejected input after drain: " + av_text(rc)), false, rc};
    }
  } else if (rc < 0) {
    av_packet_unref(st.pkt);
    if (auto refused = st.oversize_refusal()) return *refused;
    return DecodeError{decoding_failed("decoder input failed: " + av_text(rc)), false, rc};
  }
  av_packet_unref(st.pkt);
  auto drained = st.drain(sink);
  if (auto refused = st.oversize_refusal()) return *refused;
  return drained;
}

const std::string& VideoDecoder::implementation() const { return st_->implementation; }
Codec VideoDecoder::codec() const { return st_->options.codec; }
std::uint64_t VideoDecoder::refused() const { return st_->refused; }
bool VideoDecoder::low_delay() const { return st_->ctx != nullptr && (st_->ctx->flags & AV_CODEC_FLAG_LOW_DELAY) != 0; }
int VideoDecoder::last_input_result() const { return st_->last_input_result; }
int VideoDecoder::last_output_result() const { return st_->last_output_result; }

std::vector<Codec> decodable_codecs() {
  std::vector<Codec> out;
  for (Codec c : {Codec::H264, Codec::H265, Codec::AV1}) {
    const AVCodec* dec = find_software_decoder(c);
    if (!dec) continue;
    AVCodecContext* ctx = avcodec_alloc_context3(dec);
    if (ctx && avcodec_open2(ctx, dec, nullptr) == 0) out.push_back(c);
    avcodec_free_context(&ctx);
  }
  return out;
}

}  // namespace media
