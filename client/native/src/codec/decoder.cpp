// The decoder slot: one shared media decoder on a dedicated worker thread, fed one access unit
// at a time over a channel; its pictures go straight from their planes through the integer BGRA
// formula.

extern "C" {
#include <libavutil/frame.h>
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
#include <new>
#include <thread>
#include <variant>

#include "codec/codec.h"
#include "lib/channel.h"
#include "lib/log.h"
#include "media/video_decoder.h"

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

struct DecoderState final : media::PictureSink {
  std::unique_ptr<media::VideoDecoder> decoder;
  std::deque<DecodedFrame> frames;
  SwsContext* sws = nullptr;
  std::vector<std::uint8_t> nv12;
  std::uint64_t stride = 0;
  std::int64_t next_time = 0;
  std::int64_t last_input_time = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  base::Status failed;  // the first conversion failure of the current step
  Codec codec = Codec::H264;

  ~DecoderState() { sws_freeContext(sws); }
  void picture(media::Picture& p) override;
};

// The frame's 4:2:0 planes as they are for the decoder's usual NV12 and I420 outputs; any other
// layout goes through libswscale into state.nv12 (even stride) first.
base::Result<media::Yuv420Planes> planes_of(DecoderState& st, const AVFrame* f) {
  const std::uint32_t w = static_cast<std::uint32_t>(f->width), h = static_cast<std::uint32_t>(f->height);
  if (w < 1 || w > 16384 || h < 1 || h > 16384)
    return base::Err(init_failed(fmt::format("invalid decoder dimensions: {}x{}", w, h)));
  st.width = w;
  st.height = h;
  st.stride = (w + 1) & ~1u;
  const int cw = static_cast<int>(w - w / 2);
  const auto fmt = static_cast<AVPixelFormat>(f->format);
  const bool luma_ok = f->linesize[0] >= static_cast<int>(w);
  if (fmt == AV_PIX_FMT_NV12 && luma_ok && f->linesize[1] >= 2 * cw)
    return media::Yuv420Planes{f->data[0],     static_cast<std::size_t>(f->linesize[0]), f->data[1],
                               f->data[1] + 1, static_cast<std::size_t>(f->linesize[1]), 2};
  if ((fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) && luma_ok && f->linesize[1] >= cw &&
      f->linesize[2] == f->linesize[1])
    return media::Yuv420Planes{f->data[0], static_cast<std::size_t>(f->linesize[0]), f->data[1],
                               f->data[2], static_cast<std::size_t>(f->linesize[1]), 1};
  const std::size_t s = st.stride;
  st.nv12.resize(s * h + s * (h - h / 2));
  std::uint8_t* y = st.nv12.data();
  std::uint8_t* uv = y + s * h;
  st.sws = sws_getCachedContext(st.sws, f->width, f->height, fmt, f->width, f->height, AV_PIX_FMT_NV12, SWS_BILINEAR,
                                nullptr, nullptr, nullptr);
  if (!st.sws) return base::Err(decoding_failed("decoder output conversion to NV12 is not available"));
  std::uint8_t* dst[4] = {y, uv, nullptr, nullptr};
  int lines[4] = {static_cast<int>(s), static_cast<int>(s), 0, 0};
  sws_scale(st.sws, f->data, f->linesize, 0, f->height, dst, lines);
  return media::Yuv420Planes{y, s, uv, uv + 1, s, 2};
}

std::atomic<std::uint64_t> g_refused{0};

// Each picture ready, converted from its planes into a C-heap block that the caller gets as it
// is, keeping the newest two.
void DecoderState::picture(media::Picture& p) {
  if (!failed.ok()) return;
  std::int64_t t = p.pts();
  if (t < 0) t = 0;
  auto planes = planes_of(*this, p.av_frame());
  if (!planes.ok()) {
    failed = planes.err();
    return;
  }
  const std::size_t size = std::size_t(width) * height * 4;
  HeapBytes bgra{std::unique_ptr<std::uint8_t, FreeBlock>(static_cast<std::uint8_t*>(std::malloc(size))), size};
  if (!bgra.bytes) throw std::bad_alloc();
  media::yuv420_to_bgra(*planes, width, height, bgra.bytes.get());
  if (frames.size() >= 2) frames.pop_front();
  frames.push_back(DecodedFrame{std::move(bgra), static_cast<std::uint64_t>(t) / 10, width, height});
}

base::Result<DecodedFrame, media::DecodeError> decode_step(DecoderState& st, const std::vector<std::uint8_t>& unit) {
  st.last_input_time = st.next_time;
  const std::int64_t pts = st.next_time;
  st.next_time = st.next_time > INT64_MAX - kFrameDuration ? INT64_MAX : st.next_time + kFrameDuration;
  st.failed = base::ok();
  auto r = st.decoder->decode(unit, pts, kFrameDuration, st);
  if (!r.ok()) {
    if (r.err().refused) g_refused.fetch_add(1, std::memory_order_relaxed);
    return r.err();
  }
  if (!st.failed.ok()) return media::DecodeError{st.failed.error()};
  if (!st.frames.empty()) {
    DecodedFrame f = std::move(st.frames.front());
    st.frames.pop_front();
    return f;
  }
  return DecodedFrame{
      {}, static_cast<std::uint64_t>(st.last_input_time < 0 ? 0 : st.last_input_time) / 10, st.width, st.height};
}

base::Result<std::unique_ptr<DecoderState>> open_decoder(Codec codec, std::uint32_t width, std::uint32_t height) {
  media::DecoderOptions options;
  options.codec = codec;
  options.width = width;
  options.height = height;
  options.log = [](logging::Level level, const std::string& line) {
    const auto l = static_cast<log::Level>(static_cast<int>(level));
    if (log::enabled(l, log::kCodecImpl)) log::write(l, log::kCodecImpl, line);
  };
  VR_TRY(auto decoder, media::VideoDecoder::open(std::move(options)));
  auto st = std::make_unique<DecoderState>();
  st->decoder = std::move(decoder);
  st->codec = codec;
  st->width = width;
  st->height = height;
  st->stride = width;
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
    bool logged = false;
    try {
      auto step = decode_step(*st, msg.data);
      if (step.ok()) {
        r = std::move(step).value();
      } else {
        r = base::Err(step.err().text);
        logged = step.err().refused;
      }
    } catch (...) {
      r = base::Err(decoding_failed("decoder worker failed"));
    }
    msg.reply->send(DecodeReply{std::move(r), logged});
  }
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

  base::Result<HeapBytes, DecodeError> decode(const std::uint8_t* data, std::uint32_t len) {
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

base::Result<HeapBytes, DecodeError> decode(const std::uint8_t* data, std::uint32_t len) {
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
  for (Codec c : media::decodable_codecs()) mask |= codec_number(c);
  return mask;
}

}  // namespace velmora_native::codec
