// The video decoder: one FFmpeg decoder on a dedicated worker thread, fed one access unit at a
// time over a channel; its pictures go through NV12 and the integer BGRA formula.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <fmt/format.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "codec/codec.h"
#include "codec/ffmpeg_util.h"
#include "lib/channel.h"
#include "lib/log.h"

namespace velmora_native::codec {
namespace {

using namespace std::chrono_literals;
constexpr std::uint32_t kMaxUnit = 33554432;
constexpr std::int64_t kFrameDuration = 166667;  // 100 ns units, one frame at 60 fps

struct DecodeReply {
  base::Result<DecodedFrame> result;
  bool logged = false;  // the failure was logged here, on the worker
};
using ReplyChannel = Channel<DecodeReply>;
struct DecodeMsg {
  std::vector<std::uint8_t> data;
  std::shared_ptr<ReplyChannel::Sender> reply;
};
struct ShutdownMsg {};
using Request = std::variant<DecodeMsg, ShutdownMsg>;
using RequestChannel = Channel<Request>;
using InitChannel = Channel<std::optional<std::string>>;  // nullopt = success, else the error text

struct DecoderState {
  std::deque<DecodedFrame> frames;
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* sws = nullptr;
  std::vector<std::uint8_t> nv12;
  std::uint64_t stride = 0;
  std::int64_t next_time = 0;
  std::int64_t last_input_time = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // The size the decoder was created for: every picture handed out has it.
  std::uint32_t created_width = 0;
  std::uint32_t created_height = 0;
  bool refusal_logged = false;
  bool refused_now = false;  // the last step failed on a refused picture already logged
  Codec codec = Codec::H264;

  ~DecoderState() {
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }
};

// The frame as NV12 into state.nv12 with an even stride; the decoder's own NV12 is copied as is.
base::Status to_nv12(DecoderState& st, const AVFrame* f) {
  const std::uint32_t w = static_cast<std::uint32_t>(f->width), h = static_cast<std::uint32_t>(f->height);
  if (w < 1 || w > 16384 || h < 1 || h > 16384)
    return base::Err(init_failed(fmt::format("invalid decoder dimensions: {}x{}", w, h)));
  st.width = w;
  st.height = h;
  st.stride = (w + 1) & ~1u;
  const std::size_t s = st.stride, ch = h - h / 2;
  st.nv12.assign(s * h + s * ch, 0);
  std::uint8_t* y = st.nv12.data();
  std::uint8_t* uv = y + s * h;
  auto fmt = static_cast<AVPixelFormat>(f->format);
  if (fmt == AV_PIX_FMT_NV12) {
    for (std::uint32_t r = 0; r < h; ++r) std::memcpy(y + r * s, f->data[0] + r * f->linesize[0], w);
    for (std::size_t r = 0; r < ch; ++r) std::memcpy(uv + r * s, f->data[1] + r * f->linesize[1], s);
    return base::ok();
  }
  if (fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) {
    const std::size_t cw = w - w / 2;
    for (std::uint32_t r = 0; r < h; ++r) std::memcpy(y + r * s, f->data[0] + r * f->linesize[0], w);
    for (std::size_t r = 0; r < ch; ++r) {
      const std::uint8_t* u = f->data[1] + r * f->linesize[1];
      const std::uint8_t* v = f->data[2] + r * f->linesize[2];
      std::uint8_t* o = uv + r * s;
      for (std::size_t x = 0; x < cw; ++x) {
        o[2 * x] = u[x];
        o[2 * x + 1] = v[x];
      }
    }
    return base::ok();
  }
  st.sws = sws_getCachedContext(st.sws, f->width, f->height, fmt, f->width, f->height, AV_PIX_FMT_NV12,
                                SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!st.sws) return base::Err(decoding_failed("decoder output conversion to NV12 is not available"));
  std::uint8_t* dst[4] = {y, uv, nullptr, nullptr};
  int lines[4] = {static_cast<int>(s), static_cast<int>(s), 0, 0};
  sws_scale(st.sws, f->data, f->linesize, 0, f->height, dst, lines);
  return base::ok();
}

std::atomic<std::uint64_t> g_refused{0};

// A picture of another size than the created one would overrun the caller's buffer, whose size
// the C interface fixes at creation: it is refused, counted, and logged once per decoder.
base::Status refuse_other_size(DecoderState& st) {
  const AVFrame* f = st.frame;
  if (static_cast<std::uint32_t>(f->width) == st.created_width &&
      static_cast<std::uint32_t>(f->height) == st.created_height && f->width > 0 && f->height > 0)
    return base::ok();
  g_refused.fetch_add(1, std::memory_order_relaxed);
  std::string text = decoding_failed(fmt::format("decoded picture is {}x{}, the decoder was created for {}x{}",
                                                 f->width, f->height, st.created_width, st.created_height));
  if (!st.refusal_logged)
    log::error(log::kCodecImpl, "{}; further pictures of another size are refused and only counted", text);
  st.refusal_logged = true;
  st.refused_now = true;
  return base::Err(std::move(text));
}

// Takes every picture the decoder has ready, keeping the newest two.
base::Status drain(DecoderState& st) {
  for (int count = 0;; ++count) {
    if (count >= 16) return base::Err(decoding_failed("decoder produced excessive output without requesting input"));
    int rc = avcodec_receive_frame(st.ctx, st.frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return base::ok();
    if (rc < 0) return base::Err(decoding_failed("decoder output failed: " + av_text(rc)));
    if (auto refused = refuse_other_size(st); !refused.ok()) {
      av_frame_unref(st.frame);
      return refused;
    }
    std::int64_t t = st.frame->pts != AV_NOPTS_VALUE ? st.frame->pts : st.last_input_time;
    if (t < 0) t = 0;
    auto conv = to_nv12(st, st.frame);
    av_frame_unref(st.frame);
    if (!conv.ok()) return conv.err();
    VR_TRY(auto bgra, convert_nv12_to_bgra(st.nv12.data(), st.nv12.size(), st.width, st.height, st.stride));
    if (st.frames.size() >= 2) st.frames.pop_front();
    st.frames.push_back(DecodedFrame{std::move(bgra), static_cast<std::uint64_t>(t) / 10, st.width, st.height});
  }
}

base::Result<DecodedFrame> decode_step(DecoderState& st, const std::vector<std::uint8_t>& unit) {
  if (av_new_packet(st.pkt, static_cast<int>(unit.size())) < 0)
    return base::Err(decoding_failed("input buffer creation failed: out of memory"));
  std::memcpy(st.pkt->data, unit.data(), unit.size());
  st.last_input_time = st.next_time;
  st.pkt->pts = st.next_time;
  st.pkt->duration = kFrameDuration;
  st.next_time = st.next_time > INT64_MAX - kFrameDuration ? INT64_MAX : st.next_time + kFrameDuration;
  int rc = avcodec_send_packet(st.ctx, st.pkt);
  if (rc == AVERROR(EAGAIN)) {
    if (auto d = drain(st); !d.ok()) {
      av_packet_unref(st.pkt);
      return d.err();
    }
    rc = avcodec_send_packet(st.ctx, st.pkt);
    if (rc < 0) {
      av_packet_unref(st.pkt);
      return base::Err(decoding_failed("decoder still rejected input after drain: " + av_text(rc)));
    }
  } else if (rc < 0) {
    av_packet_unref(st.pkt);
    return base::Err(decoding_failed("decoder input failed: " + av_text(rc)));
  }
  av_packet_unref(st.pkt);
  VR_TRY_STATUS(drain(st));
  if (!st.frames.empty()) {
    DecodedFrame f = std::move(st.frames.front());
    st.frames.pop_front();
    return f;
  }
  return DecodedFrame{{}, static_cast<std::uint64_t>(st.last_input_time < 0 ? 0 : st.last_input_time) / 10, st.width,
                      st.height};
}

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
const AVCodec* find_decoder(Codec c) {
  if (c == Codec::AV1) {
    if (const AVCodec* d = avcodec_find_decoder_by_name("libdav1d")) return d;
    if (const AVCodec* d = avcodec_find_decoder_by_name("libaom-av1")) return d;
  }
  AVCodecID id = codec_id(c);
  return id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
}

base::Result<std::unique_ptr<DecoderState>> open_decoder(Codec codec, std::uint32_t width, std::uint32_t height) {
  const AVCodec* dec = find_decoder(codec);
  if (!dec) return base::Err(fmt::format("no FFmpeg {} decoder found", lower_text(codec)));
  auto st = std::make_unique<DecoderState>();
  st->codec = codec;
  st->width = width;
  st->height = height;
  st->created_width = width;
  st->created_height = height;
  st->stride = width;
  st->ctx = avcodec_alloc_context3(dec);
  st->pkt = av_packet_alloc();
  st->frame = av_frame_alloc();
  if (!st->ctx || !st->pkt || !st->frame) return base::Err(fmt::format("{} decoder allocation failed", lower_text(codec)));
  st->ctx->width = static_cast<int>(width);
  st->ctx->height = static_cast<int>(height);
  st->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  st->ctx->thread_count = 1;  // one picture out per unit in, as a low-latency decoder should
  if (codec == Codec::AV1) av_opt_set_int(st->ctx->priv_data, "max_frame_delay", 1, 0);
  int rc = avcodec_open2(st->ctx, dec, nullptr);
  if (rc < 0) return base::Err(fmt::format("{} decoder activation failed: {}", lower_text(codec), av_text(rc)));
  return st;
}

void name_thread(const std::string& name) {
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

void run_decoder_worker(RequestChannel::Receiver requests, InitChannel::Sender init_reply, Codec codec,
                        std::uint32_t width, std::uint32_t height) {
  name_thread(fmt::format("velmora-{}-dec", lower_text(codec)));
  auto opened = open_decoder(codec, width, height);
  if (!opened.ok()) {
    init_reply.send(init_failed(opened.error()));
    return;
  }
  std::unique_ptr<DecoderState> st = std::move(opened).value();
  log::info(log::kCodecImpl, "FFmpeg {} decoder initialized on dedicated worker: {}x{}", lower_text(codec), st->width,
            st->height);
  if (!init_reply.send(std::nullopt)) return;
  init_reply.close();
  while (auto req = requests.recv()) {
    if (std::holds_alternative<ShutdownMsg>(*req)) break;
    auto& msg = std::get<DecodeMsg>(*req);
    base::Result<DecodedFrame> r = base::Err("no result");
    st->refused_now = false;
    try {
      r = decode_step(*st, msg.data);
    } catch (...) {
      r = base::Err(decoding_failed("decoder worker failed"));
    }
    const bool logged = !r.ok() && st->refused_now;
    msg.reply->send(DecodeReply{std::move(r), logged});
  }
  avcodec_flush_buffers(st->ctx);
}

class Decoder {
 public:
  explicit Decoder(Codec c) : codec_(c) {}
  ~Decoder() { shutdown(); }

  base::Status init(std::uint32_t width, std::uint32_t height) {
    if (width < 1 || width > 16384 || height < 1 || height > 16384)
      return base::Err(init_failed(fmt::format("invalid decoder dimensions: {}x{}", width, height)));
    shutdown();
    auto [req_tx, req_rx] = RequestChannel::make();
    auto [init_tx, init_rx] = InitChannel::make();
    std::thread worker;
    try {
      worker = std::thread(run_decoder_worker, std::move(req_rx), std::move(init_tx), codec_, width, height);
    } catch (const std::system_error& e) {
      return base::Err(init_failed(std::string("failed to spawn decoder worker: ") + e.what()));
    }
    RecvError why{};
    auto msg = init_rx.recv_for(5000ms, why);
    if (!msg) {
      worker.detach();  // left to finish on its own; its success message finds no receiver
      return base::Err(init_failed(std::string("decoder worker initialization timed out: ") + recv_error_text(why)));
    }
    if (*msg) {
      worker.join();
      return base::Err(std::move(**msg));
    }
    requests_.emplace(std::move(req_tx));
    worker_ = std::move(worker);
    return base::ok();
  }

  base::Result<std::vector<std::uint8_t>, DecodeError> decode(const std::uint8_t* data, std::uint32_t len) {
    if (len < 1 || len > kMaxUnit)
      return DecodeError{decoding_failed(fmt::format("invalid {} access unit length: {}", lower_text(codec_), len))};
    if (!requests_) return DecodeError{std::string(kNotInitialized)};
    auto [tx, rx] = ReplyChannel::make();
    DecodeMsg msg{std::vector<std::uint8_t>(data, data + len), std::make_shared<ReplyChannel::Sender>(std::move(tx))};
    if (!requests_->send(Request(std::move(msg)))) return DecodeError{decoding_failed("decoder worker stopped")};
    RecvError why{};
    auto reply = rx.recv_for(2000ms, why);
    if (!reply)
      return DecodeError{decoding_failed(std::string("decoder worker response timed out: ") + recv_error_text(why))};
    if (!reply->result.ok()) return DecodeError{reply->result.error(), reply->logged};
    return std::move(reply->result.value().data);
  }

 private:
  void shutdown() {
    if (requests_) {
      requests_->send(Request(ShutdownMsg{}));
      requests_.reset();
    }
    if (worker_.joinable()) worker_.join();
  }

  Codec codec_;
  std::optional<RequestChannel::Sender> requests_;
  std::thread worker_;
};

std::mutex g_slot_mu;
std::unique_ptr<Decoder> g_slot;

}  // namespace

base::Status create_decoder(Codec codec, std::uint32_t width, std::uint32_t height) {
  if (codec == Codec::VP8 || codec == Codec::VP9) return base::Err(unsupported(codec));
  auto d = std::make_unique<Decoder>(codec);
  VR_TRY_STATUS(d->init(width, height));
  log::info(log::kCodec, "Using FFmpeg {} decoder", debug_text(codec));
  std::unique_ptr<Decoder> old;
  std::lock_guard g(g_slot_mu);
  old = std::move(g_slot);
  old.reset();  // waits for the old worker to end
  g_slot = std::move(d);
  return base::ok();
}

base::Result<std::vector<std::uint8_t>, DecodeError> decode(const std::uint8_t* data, std::uint32_t len) {
  std::lock_guard g(g_slot_mu);
  if (!g_slot) return DecodeError{std::string(kNotInitialized)};
  return g_slot->decode(data, len);
}

std::uint64_t refused_pictures() noexcept { return g_refused.load(std::memory_order_relaxed); }

void destroy_decoder() {
  std::lock_guard g(g_slot_mu);
  g_slot.reset();
}

std::uint32_t available_decoders() {
  std::uint32_t mask = 0;
  const std::pair<Codec, std::uint32_t> all[] = {{Codec::H264, 1}, {Codec::H265, 256}, {Codec::AV1, 512}};
  for (auto [c, bit] : all) {
    const AVCodec* dec = find_decoder(c);
    if (!dec) continue;
    AVCodecContext* ctx = avcodec_alloc_context3(dec);
    if (ctx && avcodec_open2(ctx, dec, nullptr) == 0) mask |= bit;
    avcodec_free_context(&ctx);
  }
  return mask;
}

}  // namespace velmora_native::codec
