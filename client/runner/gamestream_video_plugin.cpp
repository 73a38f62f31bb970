#include "gamestream_video_plugin.h"

#include <QCoreApplication>

#include <dlfcn.h>

#include <chrono>

#include "media/codec.h"
#include "media/library_log.h"
#include "runner_calls.h"
#include "runner_log.h"
#include "texture_registrar.h"

namespace runner {

using app::MethodReply;

namespace {

constexpr std::int64_t kMaxPending = 8;
// Key frames in a row that fail to decode before the session's decoder gives up: a unit that
// fails asks for a key frame, and only a stream that stays broken through the recovery ends it.
constexpr int kMaxFailedKeyFrames = 3;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
std::int64_t us_between(std::int64_t from, std::int64_t to) { return to > from ? (to - from) / 1000 : 0; }

// Integers arrive as 32- or 64-bit values; anything else is no integer.
std::optional<std::int64_t> read_int(const QVariantMap& map, const char* key) {
  auto it = map.find(QString::fromLatin1(key));
  if (it == map.end()) return std::nullopt;
  int type = it->typeId();
  if (type == QMetaType::Int) return static_cast<std::int64_t>(it->toInt());
  if (type == QMetaType::LongLong) return it->toLongLong();
  return std::nullopt;
}
// A 64-bit value counts only when it fits in 32 bits.
std::optional<std::int32_t> read_int32(const QVariantMap& map, const char* key) {
  auto v = read_int(map, key);
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*v);
}

const char* bool_text(bool b) { return b ? "true" : "false"; }
const std::uint8_t* bytes_of(const QByteArray& a) { return reinterpret_cast<const std::uint8_t*>(a.constData()); }

// The frame source the texture id names.
class PluginTextureSource final : public app::TextureSource {
 public:
  explicit PluginTextureSource(std::shared_ptr<TextureState> state) : state_(std::move(state)) {}
  std::optional<app::TextureFrame> obtain() override {
    std::shared_ptr<NativeFrame> frame;
    {
      std::lock_guard guard(state_->lock);
      frame = state_->current;
      if (frame && frame->frame && !frame->pulled) {
        frame->pulled = true;
        state_->last_pulled_frame_index = frame->frame_index;
        state_->publish_to_pull_us = us_between(frame->published_ns, now_ns());
        ++state_->pull_count;
      }
    }
    if (!frame || !frame->frame || frame->frame->shared_handle == 0 || !frame->frame->surface) return std::nullopt;
    const auto& s = *frame->frame->surface;
    app::TextureFrame out;
    out.bgra = s.pixels.get();
    out.width = static_cast<int>(s.width);
    out.height = static_cast<int>(s.height);
    out.stride = s.stride;
    out.handle = frame->frame->shared_handle;
    out.owner = frame;
    return out;
  }

 private:
  std::shared_ptr<TextureState> state_;
};

}  // namespace

GameStreamVideoPlugin::GameStreamVideoPlugin(app::TextureRegistrar& textures, app::MethodChannel& channel,
                                             QWindow* window, QString library)
    : textures_(textures), channel_(channel), window_(window), library_path_(std::move(library)) {
  // A damaged picture is known by the decoder's error lines.
  media::route_library_log();
  if (library_path_.isEmpty()) library_path_ = QCoreApplication::applicationDirPath() + "/libvelmora_native.so";
  channel_.setHandler(app::MethodChannel::End::runner,
                      [this](const QString& method, const QVariant& argument, app::MethodChannel::Reply reply) {
                        HandleMethodCall(method, argument, std::move(reply));
                      });
}

GameStreamVideoPlugin::~GameStreamVideoPlugin() {
  channel_.setHandler(app::MethodChannel::End::runner, {});
  if (dispose_thread_.joinable()) dispose_thread_.join();
  StopWorker();
  DrainCompletions();
  FinishDispose({});
  UnbindLibrary();
}

void GameStreamVideoPlugin::HandleMethodCall(const QString& method, const QVariant& argument,
                                             app::MethodChannel::Reply reply) {
  if (method == "initialize")
    Initialize(argument, reply);
  else if (method == QLatin1String(app::kSubmitVideoFrameMethod))
    Submit(argument, std::move(reply));
  else if (method == "dispose")
    Dispose(std::move(reply));
  else
    reply(MethodReply::notImplemented());
}

bool GameStreamVideoPlugin::BindLibrary(QString& error) {
  if (api_.bound()) return true;
  void* module = dlopen(library_path_.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    error = "libvelmora_native.so could not be loaded";
    return false;
  }
  NativeDecoderApi api;
  api.module = std::shared_ptr<void>(module, [](void* m) { dlclose(m); });
  api.create_decoder_for_codec =
      reinterpret_cast<decltype(api.create_decoder_for_codec)>(dlsym(module, "velmora_create_decoder_for_codec"));
  api.get_available_decoders =
      reinterpret_cast<decltype(api.get_available_decoders)>(dlsym(module, "velmora_get_available_decoders"));
  api.decode_frame = reinterpret_cast<decltype(api.decode_frame)>(dlsym(module, "velmora_decode_frame"));
  api.destroy_decoder = reinterpret_cast<decltype(api.destroy_decoder)>(dlsym(module, "velmora_destroy_decoder"));
  api.free_buffer = reinterpret_cast<decltype(api.free_buffer)>(dlsym(module, "velmora_free_buffer"));
  if (!api.create_decoder_for_codec || !api.get_available_decoders || !api.decode_frame || !api.destroy_decoder ||
      !api.free_buffer) {
    error = "libvelmora_native.so decoder ABI is incomplete";
    return false;
  }
  api_ = api;
  return true;
}

void GameStreamVideoPlugin::UnbindLibrary() { api_ = {}; }

void GameStreamVideoPlugin::Initialize(const QVariant& argument, const app::MethodChannel::Reply& reply) {
  if (argument.typeId() != QMetaType::QVariantMap) {
    reply(MethodReply::error("invalid_arguments", "initialize requires a map"));
    return;
  }
  if (window_.isNull()) {
    reply(MethodReply::error("window_unavailable", "GameStream completion window is unavailable"));
    return;
  }
  if (dispose_in_progress_->load()) {
    reply(MethodReply::error("dispose_in_progress", "GameStream video decoder is still shutting down"));
    return;
  }
  if (texture_id_.load() >= 0) {
    reply(MethodReply::error("already_initialized", "GameStream video decoder is already initialized"));
    return;
  }
  QVariantMap map = argument.toMap();
  auto w = read_int32(map, "width"), h = read_int32(map, "height"), fps = read_int32(map, "fps");
  if (!w || !h || !fps || !PictureSizeOk(*w, *h) || *fps < 1 || *fps > 240) {
    reply(MethodReply::error("invalid_dimensions", "Decoder dimensions are invalid"));
    return;
  }
  QString bind_error;
  if (!BindLibrary(bind_error)) {
    reply(MethodReply::error("native_decoder_unavailable", bind_error));
    return;
  }
  codec_mask_ = api_.get_available_decoders() & 0x301u;
  if (codec_mask_ == 0) {
    reply(MethodReply::error("decoder_initialization_failed", "No compatible FFmpeg decoder is available"));
    return;
  }
  width_ = static_cast<std::uint32_t>(*w);
  height_ = static_cast<std::uint32_t>(*h);
  fps_ = *fps;
  frame_bytes_ = static_cast<std::int64_t>(width_) * height_ * 4;
  cpu_decoder_created_ = false;
  active_codec_ = 0;
  device_recoveries_ = 0;
  {
    std::lock_guard guard(lock_);
    stopping_ = false;
    completions_.reserve(8);
    pending_count_ = 0;
    backpressure_rejections_ = 0;
  }
  auto state = std::make_shared<TextureState>();
  {
    std::lock_guard guard(texture_state_lock_);
    texture_state_ = state;
  }
  std::int64_t id = textures_.registerTexture(std::make_shared<PluginTextureSource>(state));
  texture_id_ = id;
  if (id < 0) {
    FinishDispose({});
    reply(MethodReply::error("texture_registration_failed", "Qt scene graph texture registration failed"));
    return;
  }
  if (!worker_running_.load()) {
    try {
      worker_running_ = true;
      worker_ = std::thread([this] { RunWorker(); });
    } catch (const std::system_error& e) {
      // Nothing may stay registered without a worker behind it.
      worker_running_ = false;
      FinishDispose({});
      reply(MethodReply::error("decoder_initialization_failed",
                               QString("GameStream decode worker could not start: ") + e.what()));
      return;
    }
  }
  QVariantList codecs;
  for (media::Codec c : media::kNumberedCodecs)
    if (codec_mask_ & media::codec_number(c)) codecs << QString::fromLatin1(media::lower_text(c));
  reply(MethodReply::success(QVariantMap{{"textureId", QVariant::fromValue<qint64>(id)},
                                         {"width", static_cast<int>(width_)},
                                         {"height", static_cast<int>(height_)},
                                         {"codecs", codecs}}));
}

void GameStreamVideoPlugin::Submit(const QVariant& argument, app::MethodChannel::Reply reply) {
  if (texture_id_.load() < 0 || !worker_running_.load() || !api_.bound()) {
    reply(MethodReply::error("not_initialized", "GameStream video decoder is not initialized"));
    return;
  }
  std::int32_t codec = 0;
  auto frame = app::decodeGameStreamVideoFrame(argument, [&](const QString& name) {
    for (media::Codec c : media::kNumberedCodecs)
      if (name == QLatin1String(media::lower_text(c))) codec = static_cast<std::int32_t>(media::codec_number(c));
    return (static_cast<std::uint32_t>(codec) & codec_mask_) != 0;
  });
  if (!frame) {
    reply(frame.refusal);
    return;
  }
  PendingSubmit unit;
  unit.ingress_ns = now_ns();
  // Shared, not copied: the worker reads the caller's bytes until it has answered.
  unit.data = std::move(frame.value->data);
  unit.input_copy_us = us_between(unit.ingress_ns, now_ns());
  unit.frame_index = static_cast<std::uint64_t>(frame->frameIndex);
  unit.codec = codec;
  unit.fps = frame->fps;
  unit.key_frame = frame->keyFrame;
  std::unique_lock guard(lock_);
  if (stopping_) {
    guard.unlock();
    reply(MethodReply::error("decoder_stopping", "Decoder is stopping"));
    return;
  }
  if (pending_count_ < kMaxPending) {
    unit.enqueue_ns = now_ns();
    unit.reply = std::move(reply);
    pending_.push_back(std::move(unit));
    ++pending_count_;
    guard.unlock();
    wake_.notify_one();
    return;
  }
  ++backpressure_rejections_;
  guard.unlock();
  reply(MethodReply::error("decoder_backpressure", "Native decoder or completion queue is full"));
}

void GameStreamVideoPlugin::Dispose(app::MethodChannel::Reply reply) {
  if (dispose_in_progress_->load()) {
    reply(MethodReply::error("dispose_in_progress", "GameStream video decoder shutdown is already running"));
    return;
  }
  if (dispose_thread_.joinable()) dispose_thread_.join();
  dispose_in_progress_->store(true);
  try {
    dispose_thread_ = std::thread([this, reply] { RunDispose(reply); });
  } catch (const std::system_error& e) {
    dispose_in_progress_->store(false);
    reply(MethodReply::error("dispose_thread_failed", QString::fromUtf8(e.what())));
  }
}

void GameStreamVideoPlugin::RunDispose(app::MethodChannel::Reply reply) {
  StopWorker();
  Completion c;
  c.reply = std::move(reply);
  c.completed_ns = now_ns();
  c.is_dispose = true;
  PostCompletion(std::move(c));
}

void GameStreamVideoPlugin::StopWorker() {
  std::deque<PendingSubmit> taken;
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    taken.swap(pending_);
  }
  for (auto& unit : taken) {
    Completion c;
    c.reply = std::move(unit.reply);
    c.error = "Decoder stopped before accepting the frame";
    c.completed_ns = now_ns();
    PostCompletion(std::move(c));
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  worker_running_ = false;
}

void GameStreamVideoPlugin::PostCompletion(Completion completion) {
  {
    std::lock_guard guard(lock_);
    completions_.push_back(std::move(completion));
  }
  // Replies are given on the GUI thread, where the app's end of the channel lives.
  QMetaObject::invokeMethod(
      this, [this] { DrainCompletions(); }, Qt::QueuedConnection);
}

void GameStreamVideoPlugin::DrainCompletions() {
  std::vector<Completion> taken;
  {
    std::lock_guard guard(lock_);
    taken.swap(completions_);
    completions_.reserve(8);
  }
  for (auto& c : taken) {
    if (c.is_dispose) {
      if (dispose_thread_.joinable()) dispose_thread_.join();
      auto flag = dispose_in_progress_;
      auto reply = std::move(c.reply);
      FinishDispose([flag, reply] {
        flag->store(false);
        reply(MethodReply::success());
      });
    } else {
      CompleteSubmit(c);
    }
  }
}

void GameStreamVideoPlugin::CompleteSubmit(Completion& c) {
  std::int64_t rejections;
  {
    std::lock_guard guard(lock_);
    if (pending_count_ > 0) --pending_count_;
    rejections = backpressure_rejections_;
  }
  if (!c.error.empty()) {
    c.reply(MethodReply::error("decode_failed", QString::fromStdString(c.error)));
    return;
  }
  std::int64_t pulled = -1, pull_us = -1, pulls = 0;
  std::shared_ptr<TextureState> state;
  {
    std::lock_guard guard(texture_state_lock_);
    state = texture_state_;
  }
  if (state) {
    std::lock_guard guard(state->lock);
    pulled = state->last_pulled_frame_index;
    pull_us = state->publish_to_pull_us;
    pulls = state->pull_count;
  }
  auto i64 = [](std::int64_t v) { return QVariant::fromValue<qint64>(v); };
  QVariantMap stats{
      {"frameIndex", i64(c.frame_index)},
      {"framePublished", c.frame_published},
      {"encodedBytes", i64(c.encoded_bytes)},
      {"decodedBytes", i64(c.decoded_bytes)},
      {"inputCopyUs", i64(c.input_copy_us)},
      {"queueUs", i64(c.queue_us)},
      {"decodeUs", i64(c.decode_us)},
      {"publishNotifyUs", i64(c.publish_notify_us)},
      {"nativeTotalUs", i64(c.native_total_us)},
      {"gpuSurfaceBytes", i64(c.gpu_surface_bytes)},
      {"gpuSurface", c.gpu_surface},
      {"cpuFallback", c.cpu_fallback},
      {"requiresKeyframe", c.requires_keyframe},
      {"deviceRecoveries", i64(c.device_recoveries)},
      {"completionDispatchUs", i64(us_between(c.completed_ns, now_ns()))},
      {"texturePullFrameIndex", i64(pulled)},
      {"publishToTexturePullUs", i64(pull_us)},
      {"texturePullCount", i64(pulls)},
      {"backpressureRejections", i64(rejections)},
  };
  c.reply(MethodReply::success(stats));
}

void GameStreamVideoPlugin::FinishDispose(std::function<void()> callback) {
  std::int64_t id = texture_id_.exchange(-1);
  std::shared_ptr<TextureState> state;
  {
    std::lock_guard guard(texture_state_lock_);
    state.swap(texture_state_);
  }
  if (state) {
    std::lock_guard guard(state->lock);
    state->current.reset();
    state->last_pulled_frame_index = -1;
    state->publish_to_pull_us = -1;
    state->pull_count = 0;
  }
  {
    std::lock_guard guard(lock_);
    pending_count_ = 0;
    backpressure_rejections_ = 0;
  }
  if (cpu_decoder_created_ && api_.destroy_decoder) api_.destroy_decoder();
  cpu_decoder_created_ = false;
  codec_mask_ = 0;
  active_codec_ = 0;
  device_recoveries_ = 0;
  width_ = height_ = 0;
  frame_bytes_ = 0;
  if (id < 0) {
    if (callback) callback();
    return;
  }
  textures_.unregisterTexture(id, std::move(callback));
}

// ---- decode worker ----

struct GameStreamVideoPlugin::Worker {
  std::unique_ptr<FramePresenter> pipeline;
  bool initialized = false;
  bool cpu_mode = false;
  bool first_unit = true;
  bool requires_key_frame = false;
  int failed_key_frames = 0;  // in a row, since the last picture
  std::uint64_t failed_units = 0;
  std::uint64_t damaged_units = 0;
  std::int64_t decoded_bytes = 0;
  AnnexBSummary first_summary;  // of the first unit, for its decode too
};

AnnexBSummary GameStreamVideoPlugin::LogIngress(const PendingSubmit& unit) {
  AnnexBSummary s = InspectAnnexB(bytes_of(unit.data), static_cast<std::size_t>(unit.data.size()),
                                  static_cast<std::uint32_t>(unit.codec));
  WriteLog(std::string("[GameStreamVideo] first_submit ingress codec=") + CodecName(unit.codec) +
           " frame_index=" + std::to_string(unit.frame_index) + " encoded_bytes=" + std::to_string(unit.data.size()) +
           " reported_keyframe=" + bool_text(unit.key_frame) + " annex_b=" + bool_text(s.annex_b) +
           " leading_bytes=" + std::to_string(s.leading_bytes) + " nal_units=" + std::to_string(s.nal_units) +
           " vps=" + bool_text(s.vps) + " sps=" + bool_text(s.sps) + " pps=" + bool_text(s.pps) +
           " idr=" + bool_text(s.idr) + " vcl=" + bool_text(s.vcl));
  return s;
}

std::unique_ptr<FramePresenter> GameStreamVideoPlugin::NewPipeline(std::string& error) {
  return FramePresenter::Create(width_, height_, error, fps_, true);
}

void GameStreamVideoPlugin::RunWorker() {
  Worker w;
  std::unique_lock guard(lock_);
  for (;;) {
    wake_.wait(guard, [this] { return stopping_ || !pending_.empty(); });
    if (stopping_) break;
    PendingSubmit unit = std::move(pending_.front());
    pending_.pop_front();
    guard.unlock();
    std::int64_t dequeued = now_ns();
    if (onUnitTaken) onUnitTaken();
    bool first = w.first_unit;
    if (first) {
      w.first_unit = false;
      w.first_summary = LogIngress(unit);
    }
    Completion c;
    c.reply = std::move(unit.reply);
    c.log_first_unit = first;
    std::shared_ptr<GameStreamGpuFrame> frame;
    w.requires_key_frame = false;
    w.decoded_bytes = 0;
    const std::uint64_t errors_before = media::decoder_errors();
    DecodeUnit(w, unit, c, frame);
    std::int64_t decode_end = now_ns();
    if (frame) {
      w.failed_key_frames = 0;
      // A picture decoded with errors is shown, and the chain restarts at the next key frame.
      if (media::decoder_errors() != errors_before && !w.requires_key_frame) {
        w.requires_key_frame = true;
        if (++w.damaged_units == 1 || w.damaged_units % 64 == 0)
          WriteLog("[GameStreamVideo] unit " + std::to_string(unit.frame_index) +
                   " decoded with errors; a key frame is asked for (damaged units: " + std::to_string(w.damaged_units) +
                   ")");
      }
    }

    c.frame_index = static_cast<std::int64_t>(unit.frame_index);
    c.encoded_bytes = static_cast<std::int64_t>(unit.data.size());
    unit.data = {};  // the caller may let go of its bytes once answered
    c.decoded_bytes = w.decoded_bytes;
    c.input_copy_us = unit.input_copy_us;
    c.queue_us = us_between(unit.enqueue_ns, dequeued);
    c.decode_us = us_between(dequeued, decode_end);
    c.gpu_surface_bytes = frame ? static_cast<std::int64_t>(frame->width) * frame->height * 4 : 0;
    c.gpu_surface = static_cast<bool>(frame);
    c.cpu_fallback = w.cpu_mode;
    c.requires_keyframe = w.requires_key_frame;
    c.device_recoveries = static_cast<std::int64_t>(device_recoveries_.load());
    c.completed_ns = decode_end;
    if (c.error.empty() && !frame) {
      c.native_total_us = us_between(unit.ingress_ns, decode_end);
      c.has_statistics = true;
    } else if (c.error.empty()) {
      auto published = std::make_shared<NativeFrame>();
      published->frame = frame;
      published->frame_index = static_cast<std::int64_t>(unit.frame_index);
      published->published_ns = now_ns();
      std::shared_ptr<TextureState> state;
      {
        std::lock_guard state_guard(texture_state_lock_);
        state = texture_state_;
      }
      if (!state) {
        c.error = "Qt scene graph texture state was destroyed";
        c.completed_ns = now_ns();
      } else {
        {
          std::lock_guard state_guard(state->lock);
          state->current = published;
        }
        std::int64_t p0 = now_ns();
        if (first) WriteLog("[GameStreamVideo] first_submit texture_publish begin");
        bool accepted = textures_.markFrameAvailable(texture_id_.load());
        std::int64_t p1 = now_ns();
        if (first)
          WriteLog(std::string("[GameStreamVideo] first_submit texture_publish ") +
                   (accepted ? "accepted" : "rejected"));
        c.frame_published = accepted;
        c.publish_notify_us = us_between(p0, p1);
        c.native_total_us = us_between(unit.ingress_ns, p1);
        c.completed_ns = p1;
        if (!accepted)
          c.error = "Qt scene graph rejected the decoded texture frame notification";
        else
          c.has_statistics = true;
      }
    }
    PostCompletion(std::move(c));
    guard.lock();
  }
  guard.unlock();
  w.pipeline.reset();
}

void GameStreamVideoPlugin::DecodeUnit(Worker& w, PendingSubmit& unit, Completion& c,
                                       std::shared_ptr<GameStreamGpuFrame>& frame) {
  auto codec = static_cast<std::uint32_t>(unit.codec);
  std::string error;
  if (!w.initialized) {
    WriteLog("[GameStreamVideo] first_submit gpu_presenter_create begin");
    w.pipeline.reset();
    w.pipeline = NewPipeline(error);
    if (!w.pipeline) {
      WriteLog("[GameStreamVideo] first_submit gpu_presenter_create failed " + error);
      c.error = "GameStream frame presenter failed: " + error;
      return;
    }
    WriteLog(std::string("[GameStreamVideo] first_submit gpu_decoder_init begin codec=") + CodecName(codec));
    if (w.pipeline->decoder().InitGpuDecoder(codec, error)) {
      WriteLog("[GameStreamVideo] first_submit gpu_decoder_init ok");
    } else {
      WriteLog("[GameStreamVideo] first_submit gpu_decoder_init failed " + error);
      WriteLog(std::string("[GameStreamVideo] first_submit cpu_decoder_init begin codec=") + CodecName(codec));
      if (api_.create_decoder_for_codec(width_, height_, unit.codec) != 0) {
        WriteLog("[GameStreamVideo] first_submit cpu_decoder_init failed");
        w.pipeline.reset();
        c.error = "Both the VAAPI decoder and CPU fallback failed to initialize: " + error;
        return;
      }
      WriteLog("[GameStreamVideo] first_submit cpu_decoder_init ok");
      cpu_decoder_created_ = true;
      w.cpu_mode = true;
    }
    active_codec_ = codec;
    w.initialized = true;
  } else if (codec != active_codec_) {
    c.error = "The negotiated video codec changed during the session";
    return;
  }
  // A failed recovery left no pipeline: it is rebuilt before it is used again.
  if (!w.pipeline) {
    w.pipeline = NewPipeline(error);
    if (!w.pipeline) {
      c.error = "GameStream frame presenter failed: " + error;
      return;
    }
    if (!w.cpu_mode && !w.pipeline->decoder().InitGpuDecoder(active_codec_, error)) {
      w.pipeline.reset();
      c.error = "VAAPI device recovery failed: " + error;
      return;
    }
  }

  const std::uint8_t* bytes = bytes_of(unit.data);
  const auto length = static_cast<std::size_t>(unit.data.size());
  // A unit the decoder could not take (its bitstream, or a picture larger than the session's) is
  // dropped, counted and answered with a key-frame request; only key frames that keep failing
  // end the session.
  auto unit_failed = [&](const std::string& why) {
    ++w.failed_units;
    if (unit.key_frame && ++w.failed_key_frames >= kMaxFailedKeyFrames) {
      c.error = why;
      return;
    }
    w.requires_key_frame = true;
    if (w.failed_units == 1 || w.failed_units % 64 == 0)
      WriteLog("[GameStreamVideo] unit " + std::to_string(unit.frame_index) + " dropped (" + why +
               "); a key frame is asked for (dropped units: " + std::to_string(w.failed_units) + ")");
  };
  auto cpu_decode = [&] {
    std::int32_t out_length = -1;
    std::uint8_t* buffer = api_.decode_frame(bytes, static_cast<std::uint32_t>(length), &out_length);
    if (buffer == nullptr) {
      if (out_length < 0) unit_failed("CPU fallback rejected the compressed access unit");
      return;
    }
    // The frame's surface is the library's buffer itself, freed by the library once the last
    // frame lets go of it (the library stays loaded until then).
    std::shared_ptr<std::uint8_t[]> owned(
        buffer, [module = api_.module, release = api_.free_buffer](std::uint8_t* p) { release(p); });
    if (out_length <= 0 || out_length != frame_bytes_) {
      c.error = "CPU fallback returned an invalid BGRA frame";
      return;
    }
    DecodeResult r = w.pipeline->UploadBgra(owned, static_cast<std::size_t>(out_length), width_, height_);
    if (r.status == DecodeStatus::kDeviceLost) {
      ++device_recoveries_;
      w.pipeline = NewPipeline(error);
      if (!w.pipeline)
        r = {DecodeStatus::kError, nullptr, "CPU-fallback presenter recovery failed: " + error};
      else
        r = w.pipeline->UploadBgra(owned, static_cast<std::size_t>(out_length), width_, height_);
    }
    if (r.status == DecodeStatus::kFrame) {
      frame = r.frame;
      w.decoded_bytes = out_length;
    } else {
      c.error = r.error;
    }
  };

  if (w.cpu_mode) {
    cpu_decode();
    return;
  }

  GpuDecoder& decoder = w.pipeline->decoder();
  decoder.SetFrameRate(static_cast<std::uint32_t>(unit.fps));
  DecodeResult r =
      decoder.SubmitAccessUnit(bytes, length, unit.key_frame, c.log_first_unit ? &w.first_summary : nullptr);
  if (c.log_first_unit) WriteLog(decoder.FirstUnitLine(r.status));
  if (r.status == DecodeStatus::kDeviceLost) {
    ++device_recoveries_;
    w.pipeline = NewPipeline(error);
    bool restored = w.pipeline && w.pipeline->decoder().InitGpuDecoder(active_codec_, error);
    if (!restored) {
      if (!cpu_decoder_created_ && api_.create_decoder_for_codec(width_, height_, unit.codec) == 0)
        cpu_decoder_created_ = true;
      w.cpu_mode = cpu_decoder_created_;
      if (!(w.pipeline && w.cpu_mode)) {
        // A presenter whose decoder did not open is no pipeline: the next unit rebuilds it.
        w.pipeline.reset();
        c.error = "VAAPI device recovery failed: " + error;
        return;
      }
    }
    if (!unit.key_frame) {
      w.requires_key_frame = true;
      return;
    }
    if (!restored) {
      cpu_decode();
      return;
    }
    r = w.pipeline->decoder().SubmitAccessUnit(bytes, length, unit.key_frame);
  }
  switch (r.status) {
    case DecodeStatus::kFrame: frame = r.frame; break;
    case DecodeStatus::kDeviceLost: c.error = "VAAPI device was lost again during recovery"; break;
    case DecodeStatus::kError:
      if (r.unit_only)
        unit_failed(r.error);
      else
        c.error = r.error;
      break;
    default: break;
  }
}

void GameStreamVideoPlugin::WriteLog(const std::string& text) { AppendRunnerLog("gamestream-video.log", text); }

}  // namespace runner
