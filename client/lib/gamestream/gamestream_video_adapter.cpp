#include "gamestream_video_adapter.h"

#include <QByteArray>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>

#include "clock.h"
#include "method_channel.h"
#include "runner_calls.h"
#include "texture_registrar.h"

namespace app {

namespace {

constexpr std::size_t kMaxQueuedFrames = 2;
constexpr std::size_t kMaxQueuedBytes = 16'777'216;
constexpr int kMaxActiveSubmissions = 6;
constexpr std::int64_t kMaxPipelineDepth = 8;
constexpr std::int64_t kDrainWaitMs = 2000;
constexpr std::int64_t kBackendDisposeWaitMs = 3000;
constexpr std::int64_t kBackpressureNoticeMs = 5000;

QString wireName(GsVideoCodec c) {
  switch (c) {
    case GsVideoCodec::h264: return "h264";
    case GsVideoCodec::h265: return "h265";
    case GsVideoCodec::av1: return "av1";
  }
  return "h264";
}
QString codecLabel(GsVideoCodec c) {
  switch (c) {
    case GsVideoCodec::h264: return "H.264";
    case GsVideoCodec::h265: return "H.265/HEVC";
    case GsVideoCodec::av1: return "AV1";
  }
  return "H.264";
}
// A codec as the decoder names it: a wire name or its number.
base::Result<GsVideoCodec> parseCodec(const QString& text) {
  QString t = text.trimmed().toLower();
  if (t == "h264" || t == "1") return GsVideoCodec::h264;
  if (t == "h265" || t == "hevc" || t == "256") return GsVideoCodec::h265;
  if (t == "av1" || t == "512") return GsVideoCodec::av1;
  return base::Err(base::ErrorKind::invalid_data, "Unknown GameStream video codec: " + text.toStdString());
}

constexpr const char* kFpsRange = "fps: must be between 1 and 240";
bool validFps(int fps) { return fps >= 1 && fps <= 240; }

// What the decoder answered, read off, as the error.
base::Err invalidReply(const QString& text) { return base::Err(base::ErrorKind::invalid_data, text.toStdString()); }

bool isInt(const QVariant& v) {
  int t = v.typeId();
  return t == QMetaType::Int || t == QMetaType::LongLong || t == QMetaType::UInt || t == QMetaType::ULongLong;
}
bool absent(const QVariantMap& m, const char* key) { return !m.contains(key) || m.value(key).isNull(); }

std::int64_t steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A channel error as a failure the adapter reports.
base::Err replyError(const MethodReply& r) {
  if (r.kind == MethodReply::Kind::notImplemented)
    return base::Err(base::ErrorKind::unsupported, "GameStream video decoder method is not implemented");
  return base::Err(r.message.toStdString());
}

// The surface the decoder made, every field checked.
base::Result<GameStreamVideoSurface> readSurface(const QVariant& value) {
  if (value.typeId() != QMetaType::QVariantMap)
    return invalidReply("Native decoder returned an invalid surface response");
  QVariantMap m = value.toMap();
  QVariant dyn = m.value("dynamicResolutionSupported");
  if (!isInt(m.value("textureId")) || !isInt(m.value("width")) || !isInt(m.value("height")) ||
      m.value("codecs").typeId() != QMetaType::QVariantList || !(dyn.isNull() || dyn.typeId() == QMetaType::Bool))
    return invalidReply("Native decoder surface metadata is incomplete");
  GameStreamVideoSurface s;
  s.textureId = m.value("textureId").toLongLong();
  s.width = m.value("width").toInt();
  s.height = m.value("height").toInt();
  for (const QVariant& c : m.value("codecs").toList()) {
    if (c.typeId() != QMetaType::QString) return invalidReply("Native decoder returned an invalid codec name");
    auto codec = parseCodec(c.toString());
    if (!codec) return codec.err();
    s.supportedCodecs.push_back(gsVideoCodecName(*codec));
  }
  s.dynamicResolutionSupported = dyn.isNull() ? false : dyn.toBool();
  return s;
}

}  // namespace

// ---- backend ----

Future<base::Result<GameStreamVideoSurface>> MethodChannelGameStreamVideoBackend::initialize(int width, int height,
                                                                                             int fps) {
  using Refused = base::Result<GameStreamVideoSurface>;
  if (disposed_) return completedFuture(Refused(base::Err("GameStream video backend was disposed")));
  if (initialized_) return completedFuture(Refused(base::Err("GameStream video backend was already initialized")));
  if (width < 1 || height < 1)
    return completedFuture(Refused(base::Err("Decoder surface dimensions must be positive")));
  if (!validFps(fps)) return completedFuture(Refused(base::Err(kFpsRange)));
  Promise<base::Result<GameStreamVideoSurface>> p;
  fps_ = fps;
  auto self = shared_from_this();
  channel_.invoke(MethodChannel::End::app, "initialize",
                  QVariantMap{{"width", width}, {"height", height}, {"fps", fps}},
                  [self, p](const MethodReply& r) mutable {
                    if (!r.ok()) {
                      p.resolve(replyError(r));
                      return;
                    }
                    self->nativeCreated_ = true;
                    auto surface = readSurface(r.value);
                    if (!surface) {
                      auto gone = self->disposeNative();
                      gone.then([p, error = surface.err()]() mutable { p.resolve(error); });
                      return;
                    }
                    self->initialized_ = true;
                    p.resolve(std::move(surface));
                  });
  return p.future();
}

Future<base::Result<GameStreamVideoSubmitResult>> MethodChannelGameStreamVideoBackend::submit(const GsVideoFrame& frame,
                                                                                              bool display) {
  using Refused = base::Result<GameStreamVideoSubmitResult>;
  if (!initialized_ || disposed_) return completedFuture(Refused(base::Err("GameStream video backend is not ready")));
  if (!frame.data || frame.data->empty()) return completedFuture(Refused(base::Err("frame.data: must not be empty")));
  Promise<base::Result<GameStreamVideoSubmitResult>> p;
  std::int64_t started = steadyUs();
  // Not copied here nor by the decoder, which reads them until it answers: `keep` holds them till then.
  QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(frame.data->data()),
                                             static_cast<qsizetype>(frame.data->size()));
  QVariantMap args = encodeGameStreamVideoFrame(
      {bytes, wireName(frame.codec), frame.frameIndex, frame.timestamp, frame.keyFrame, fps_, display});
  auto self = shared_from_this();
  std::int64_t submitted = frame.frameIndex;
  auto keep = frame.data;
  channel_.invoke(
      MethodChannel::End::app, kSubmitVideoFrameMethod, args,
      [self, p, started, submitted, keep](const MethodReply& r) mutable {
        std::int64_t elapsed = steadyUs() - started;
        if (elapsed < 0) elapsed = 0;
        if (!r.ok()) {
          if (r.kind == MethodReply::Kind::error && r.code == "decoder_backpressure") {
            p.resolve(GameStreamVideoSubmitResult{self->backpressureTelemetry(elapsed), std::nullopt, std::nullopt});
            return;
          }
          p.resolve(replyError(r));
          return;
        }
        p.resolve(self->readSubmitReply(r.value, submitted, elapsed));
      });
  return p.future();
}

// A frame the decoder turned away for backpressure: the last telemetry, unpublished, asking for a
// key frame.
GameStreamVideoTelemetry MethodChannelGameStreamVideoBackend::backpressureTelemetry(std::int64_t elapsed) {
  GameStreamVideoTelemetry t;
  if (last_)
    t = *last_;
  else {
    t.gpuSurface = true;
    t.cpuFallback = false;
  }
  rejections_ = std::max(last_ ? last_->backpressureRejections : 0, rejections_) + 1;
  t.framePublished = false;
  t.requiresKeyframe = true;
  t.inputCopyUs = t.queueUs = t.decodeUs = t.completionDispatchUs = 0;
  t.nativeTotalUs = t.roundTripUs = elapsed;
  t.backpressureRejections = rejections_;
  t.publishToTexturePullUs.reset();
  return t;
}

// The decoder's telemetry of the frame submitted; the first field that is off as the error, and
// then nothing of the reply is kept.
base::Result<GameStreamVideoSubmitResult> MethodChannelGameStreamVideoBackend::readSubmitReply(const QVariant& value,
                                                                                               std::int64_t submitted,
                                                                                               std::int64_t elapsed) {
  if (value.typeId() != QMetaType::QVariantMap) return invalidReply("Native decoder returned invalid frame telemetry");
  QVariantMap m = value.toMap();
  std::optional<base::Err> fault;  // the first; what is read after it is not used
  auto refuse = [&](const QString& text) {
    if (!fault) fault = invalidReply(text);
  };
  auto nonNegative = [&](const char* key) -> std::int64_t {
    QVariant v = m.value(key);
    if (!isInt(v) || v.toLongLong() < 0) {
      refuse(QString("Native decoder returned invalid ") + key + " telemetry");
      return 0;
    }
    return v.toLongLong();
  };
  auto optionalCount = [&](const char* key) -> std::optional<std::int64_t> {
    if (absent(m, key)) return std::nullopt;
    return nonNegative(key);
  };
  auto boolean = [&](const char* key) -> bool {
    QVariant v = m.value(key);
    if (v.typeId() != QMetaType::Bool) {
      refuse(QString("Native decoder returned invalid ") + key + " telemetry");
      return false;
    }
    return v.toBool();
  };
  std::int64_t index = nonNegative("frameIndex");
  if (fault) return *fault;
  if (index != submitted)
    return invalidReply("Native decoder completed frame " + QString::number(index) + " while " +
                        QString::number(submitted) + " was submitted");
  GameStreamVideoSubmitResult out;
  auto& t = out.telemetry;
  t.framePublished = boolean("framePublished");
  bool hasW = !absent(m, "outputWidth"), hasH = !absent(m, "outputHeight");
  if (hasW || hasH) {
    QVariant w = m.value("outputWidth"), h = m.value("outputHeight");
    if (!hasW || !hasH || !isInt(w) || !isInt(h) || w.toLongLong() < 1 || h.toLongLong() < 1) {
      refuse("Native decoder returned invalid output dimensions");
    } else {
      out.outputWidth = w.toInt();
      out.outputHeight = h.toInt();
    }
  }
  QVariant pullIndex = m.value("texturePullFrameIndex"), pullUs = m.value("publishToTexturePullUs");
  if (!isInt(pullIndex) || !isInt(pullUs) || ((pullIndex.toLongLong() < 0) != (pullUs.toLongLong() < 0)))
    refuse("Native decoder returned invalid texture-pull telemetry");
  std::int64_t pulls = nonNegative("texturePullCount");
  if (pulls < lastPullCount_) refuse("Native decoder texture-pull counter moved backwards");
  if (fault) return *fault;
  bool pulledNow = pulls > lastPullCount_;
  lastPullCount_ = pulls;
  std::int64_t rejections = nonNegative("backpressureRejections");
  if (fault) return *fault;
  rejections_ = std::max(rejections_, rejections);
  std::int64_t pending = optionalCount("pendingInputUnits").value_or(0);
  std::int64_t outstanding = optionalCount("nativeOutstandingUnits").value_or(pending);
  if (outstanding < pending) refuse("Native decoder outstanding depth is smaller than its pending input depth");
  nonNegative("encodedBytes");
  nonNegative("decodedBytes");
  t.inputCopyUs = nonNegative("inputCopyUs");
  t.queueUs = nonNegative("queueUs");
  t.decodeUs = nonNegative("decodeUs");
  nonNegative("publishNotifyUs");
  t.nativeTotalUs = nonNegative("nativeTotalUs");
  t.completionDispatchUs = nonNegative("completionDispatchUs");
  t.lateOutputDrops = optionalCount("lateOutputDrops").value_or(0);
  t.framesRendered = optionalCount("framesRendered").value_or(0);
  t.gpuSurface = boolean("gpuSurface");
  t.gpuSurfaceBytes = nonNegative("gpuSurfaceBytes");
  t.cpuFallback = boolean("cpuFallback");
  t.requiresKeyframe = boolean("requiresKeyframe");
  t.deviceRecoveries = nonNegative("deviceRecoveries");
  if (fault) return *fault;
  t.pendingInputUnits = pending;
  t.nativeOutstandingUnits = outstanding;
  t.texturePullCount = pulls;
  t.backpressureRejections = rejections_;
  t.roundTripUs = elapsed;
  if (pullIndex.toLongLong() >= 0 && pulledNow) t.publishToTexturePullUs = pullUs.toLongLong();
  last_ = t;
  return out;
}

void MethodChannelGameStreamVideoBackend::updateFrameRate(int fps) {
  if (!validFps(fps)) throw ArgumentError(kFpsRange);  // the adapter checked it: a bug
  fps_ = fps;
}

Future<base::Status> MethodChannelGameStreamVideoBackend::dispose() {
  disposed_ = true;
  initialized_ = false;
  return disposeNative();
}

Future<base::Status> MethodChannelGameStreamVideoBackend::disposeNative() {
  if (!nativeCreated_) return completedFuture(base::ok());
  if (disposeCall_) return *disposeCall_;
  Promise<base::Status> p;
  disposeCall_ = p.future();
  auto self = shared_from_this();
  channel_.invoke(MethodChannel::End::app, "dispose", {}, [self, p](const MethodReply& r) mutable {
    self->disposeCall_.reset();
    if (r.ok()) {
      self->nativeCreated_ = false;
      p.resolve(base::ok());
    } else {
      p.resolve(base::Status(replyError(r)));
    }
  });
  return p.future();
}

// ---- adapter ----

NativeGameStreamVideoAdapter::NativeGameStreamVideoAdapter(std::shared_ptr<GameStreamVideoBackend> backend,
                                                           GameStreamVideoCallbacks callbacks,
                                                           TextureRegistrar& textures, Clock& clock)
    : backend_(std::move(backend)), cb_(std::move(callbacks)), textures_(textures), clock_(clock) {}

std::optional<GameStreamVideoSurface> NativeGameStreamVideoAdapter::surface() const {
  if (phase_ != GameStreamVideoAdapterPhase::ready) return std::nullopt;
  return surface_;
}

void NativeGameStreamVideoAdapter::setState(GameStreamVideoAdapterPhase phase, QString error) {
  phase_ = phase;
  error_ = error;
  if (phase != GameStreamVideoAdapterPhase::ready && surface_) {
    textures_.clearActiveGameStreamTexture(surface_->textureId);
    surface_.reset();
  }
  if (phase == GameStreamVideoAdapterPhase::failed) callListener(cb_.failed, error);
}

Future<bool> NativeGameStreamVideoAdapter::initialize(
    int fps, int height, int width,
    std::function<base::Status(GameStreamVideoSink, std::vector<QString>)> surfaceReady) {
  // Each attempt makes its own adapter: a second start is the caller's bug.
  if (phase_ != GameStreamVideoAdapterPhase::uninitialized)
    throw StateError("GameStream video adapter was already initialized");
  Promise<bool> done;
  const std::int64_t generation = gate_.beginGeneration();
  setState(GameStreamVideoAdapterPhase::initializing);
  auto step = backend_->initialize(width, height, fps);
  // Weak, as for a submission: an adapter its owner let go gives up its start.
  step.then([weak = weak_from_this(), generation, done,
             surfaceReady](const base::Result<GameStreamVideoSurface>& made) mutable {
    auto self = weak.lock();
    if (!self) return done.resolve(false);
    auto fail = [&](const QString& error) {
      if (self->phase_ != GameStreamVideoAdapterPhase::disposed)
        self->setState(GameStreamVideoAdapterPhase::failed, error);
      self->disposeBackend();
      done.resolve(false);
    };
    if (!made) {
      fail(QString::fromStdString(made.error()));
      return;
    }
    if (!self->gate_.isCurrent(generation)) {
      self->disposeBackend();
      done.resolve(false);
      return;
    }
    const GameStreamVideoSurface& s = *made;
    if (s.textureId < 0 || s.width <= 0 || s.height <= 0 || s.supportedCodecs.empty()) {
      fail("Native decoder returned an invalid texture surface");
      return;
    }
    // The caller's hook: the session refuses a decoder while it streams. Frames come on the loop
    // (the session takes them from the reception thread's mailbox there).
    if (surfaceReady) {
      base::Status taken = surfaceReady(
          self->gate_.bind([a = self.get()](const GsVideoFrame& f) { a->handleFrame(f); }), s.supportedCodecs);
      if (!taken.ok()) {
        fail(QString::fromStdString(taken.error()));
        return;
      }
    }
    if (self->gate_.isCurrent(generation)) {
      self->surface_ = s;
      self->phase_ = GameStreamVideoAdapterPhase::ready;
      self->textures_.setActiveGameStreamTexture(s.textureId);
      self->error_.clear();
      done.resolve(true);
    } else {
      self->disposeBackend();
      done.resolve(false);
    }
  });
  return done.future();
}

void NativeGameStreamVideoAdapter::clearQueue() {
  queue_.clear();
  queuedBytes_ = 0;
}

void NativeGameStreamVideoAdapter::handleFrame(const GsVideoFrame& frame) {
  if (phase_ != GameStreamVideoAdapterPhase::ready || !surface_) return;
  QString name = gsVideoCodecName(frame.codec);
  bool supported = false;
  for (const auto& c : surface_->supportedCodecs) supported = supported || c == name;
  if (!supported) {
    requireKeyframe("unsupported codec " + wireName(frame.codec));
    failClosed("Native decoder does not support " + codecLabel(frame.codec));
    return;
  }
  if (lastFrameIndex_) {
    auto delta = static_cast<std::int32_t>(frame.frameIndex - *lastFrameIndex_);
    if (delta <= 0) return;
    if (delta != 1 && !frame.keyFrame) {
      QString reason =
          "encoded frame index gap " + QString::number(*lastFrameIndex_) + "->" + QString::number(frame.frameIndex);
      lastFrameIndex_ = frame.frameIndex;
      requireKeyframe(reason);
      return;
    }
  }
  lastFrameIndex_ = frame.frameIndex;
  std::size_t bytes = frame.data ? frame.data->size() : 0;
  if (active_ > 0 && !firstFramePublished_) {
    if (frame.keyFrame) {
      clearQueue();
      queue_.push_back({frame, bytes});
      queuedBytes_ = bytes;
      awaitingKeyFrame_ = false;
      keyFrameRequested_ = false;
    } else {
      coldStartDiscarded_ = true;
    }
    return;
  }
  if (frame.keyFrame) {
    awaitingKeyFrame_ = false;
    keyFrameRequested_ = false;
    clearQueue();
    queue_.push_back({frame, bytes});
    queuedBytes_ = bytes;
  } else if (awaitingKeyFrame_) {
    requireKeyframe("P-frame arrived while awaiting an IDR");
    return;
  } else if (queue_.size() >= kMaxQueuedFrames || queuedBytes_ + bytes > kMaxQueuedBytes) {
    clearQueue();
    notifySustainedBackpressure();
    requireKeyframe("adapter queue overflow (active=" + QString::number(active_) +
                    ", queued=" + QString::number(kMaxQueuedFrames) + ")");
    return;
  } else {
    queue_.push_back({frame, bytes});
    queuedBytes_ += bytes;
  }
  pump();
}

void NativeGameStreamVideoAdapter::pump() {
  if (phase_ != GameStreamVideoAdapterPhase::ready) return;
  while (active_ < kMaxActiveSubmissions && !queue_.empty() &&
         (active_ == 0 || active_ + outstanding_ < kMaxPipelineDepth)) {
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    queuedBytes_ = queue_.empty() || next.bytes > queuedBytes_ ? 0 : queuedBytes_ - next.bytes;
    bool display = shouldPresent(next.frame);
    ++active_;
    if (!drain_) drain_.emplace();
    submitFrame(next.frame, display);
  }
  if (active_ == 0 && queue_.empty() && drain_) {
    drain_->resolve();
    drain_.reset();
  }
}

bool NativeGameStreamVideoAdapter::shouldPresent(const GsVideoFrame& frame) {
  if (frame.keyFrame) {
    undisplayedInARow_ = 0;
    return true;
  }
  if (static_cast<std::int64_t>(queue_.size()) + active_ + outstanding_ >= 3 && undisplayedInARow_ == 0) {
    ++undisplayedInARow_;
    return false;
  }
  undisplayedInARow_ = 0;
  return true;
}

void NativeGameStreamVideoAdapter::submitFrame(const GsVideoFrame& frame, bool display) {
  auto step = backend_->submit(frame, display);
  std::uint32_t index = frame.frameIndex;
  // Weak: the backend holding the submission is the adapter's own, so a strong one would keep
  // both for as long as the backend never answers.
  step.then([weak = weak_from_this(), index](const base::Result<GameStreamVideoSubmitResult>& submitted) {
    auto self = weak.lock();
    if (!self) return;
    if (submitted) {
      const GameStreamVideoSubmitResult& r = *submitted;
      const auto& t = r.telemetry;
      self->outstanding_ = t.nativeOutstandingUnits;
      callListener(self->cb_.telemetry, t);
      if (self->phase_ == GameStreamVideoAdapterPhase::ready) {
        if (t.requiresKeyframe) {
          self->clearQueue();
          self->coldStartDiscarded_ = false;
          if (t.backpressureRejections > self->lastBackpressureRejections_) {
            self->lastBackpressureRejections_ = t.backpressureRejections;
            self->notifySustainedBackpressure();
          }
          self->requireKeyframe(
              "native decoder requested recovery (backpressure=" + QString::number(t.backpressureRejections) +
              ", recoveries=" + QString::number(t.deviceRecoveries) + ")");
        } else {
          if (t.framePublished) self->firstFramePublished_ = true;
          if (r.outputWidth && r.outputHeight &&
              (r.outputWidth != self->lastOutputWidth_ || r.outputHeight != self->lastOutputHeight_)) {
            self->lastOutputWidth_ = r.outputWidth;
            self->lastOutputHeight_ = r.outputHeight;
            callListener(self->cb_.decodedDimensions, *r.outputWidth, *r.outputHeight);
          }
          self->reportPresented(index, t);
          if (self->coldStartDiscarded_) {
            self->coldStartDiscarded_ = false;
            if (self->queue_.empty() || !self->queue_.front().frame.keyFrame) {
              self->clearQueue();
              self->requireKeyframe("cold-start reference frames were discarded");
            }
          }
        }
      }
    } else {
      QString text = QString::fromStdString(submitted.error());
      self->clearQueue();
      self->requireKeyframe("native submission failed: " + text);
      if (self->phase_ != GameStreamVideoAdapterPhase::disposed)
        self->setState(GameStreamVideoAdapterPhase::failed, text);
      self->disposeBackend();
    }
    --self->active_;
    self->pump();
    if (self->active_ == 0 && self->queue_.empty() && self->drain_) {
      self->drain_->resolve();
      self->drain_.reset();
    }
  });
}

void NativeGameStreamVideoAdapter::reportPresented(std::uint32_t index, const GameStreamVideoTelemetry& t) {
  std::int64_t n = 0;
  if (t.framesRendered >= 1) {
    n = t.framesRendered > lastFramesRendered_ ? t.framesRendered - lastFramesRendered_ : 0;
    lastFramesRendered_ = std::max(lastFramesRendered_, t.framesRendered);
  } else {
    n = t.framePublished ? 1 : 0;
  }
  if (!cb_.frameDecoded) return;
  for (std::int64_t i = 0; i < n; ++i)
    callListener(cb_.frameDecoded, static_cast<std::uint32_t>(index - static_cast<std::uint32_t>(i)));
}

void NativeGameStreamVideoAdapter::requireKeyframe(const QString& reason) {
  awaitingKeyFrame_ = true;
  if (keyFrameRequested_) return;
  keyFrameRequested_ = true;
  if (cb_.requestKeyFrame) cb_.requestKeyFrame(reason);
}

void NativeGameStreamVideoAdapter::notifySustainedBackpressure() {
  std::int64_t now = clock_.nowMs();
  if (lastBackpressureNotice_ && now - *lastBackpressureNotice_ < kBackpressureNoticeMs) return;
  lastBackpressureNotice_ = now;
  if (cb_.backpressure) cb_.backpressure();
}

void NativeGameStreamVideoAdapter::failClosed(const QString& text) {
  clearQueue();
  coldStartDiscarded_ = false;
  if (phase_ != GameStreamVideoAdapterPhase::disposed) setState(GameStreamVideoAdapterPhase::failed, text);
  disposeBackend();
}

Future<void> NativeGameStreamVideoAdapter::disposeBackend() {
  if (backendDisposed_) return completedFuture();
  if (!backendDispose_) {
    auto self = shared_from_this();
    auto op = backend_->dispose();
    backendDispose_ = op;
    // The one in the slot is this one: a second is asked only once this one is forgotten.
    op.then([self](const base::Status& disposed) {
      if (disposed.ok()) self->backendDisposed_ = true;
      self->backendDispose_.reset();
    });
  }
  Promise<void> done;
  auto self = shared_from_this();
  auto waited = withTimeout(clock_, *backendDispose_, kBackendDisposeWaitMs, "timed out after 3 s");
  waited.then([self, done](const base::Status& disposed) mutable {
    // Late (of kind timed_out) or refused (the backend's error).
    if (!disposed.ok() && self->phase_ != GameStreamVideoAdapterPhase::failed &&
        self->phase_ != GameStreamVideoAdapterPhase::disposed)
      self->setState(GameStreamVideoAdapterPhase::failed, "Native decoder disposal failed: " + errText(disposed.err()));
    done.resolve();
  });
  return done.future();
}

void NativeGameStreamVideoAdapter::updateFrameRate(int fps) {
  if (!validFps(fps)) throw ArgumentError(kFpsRange);  // the caller clamps it: a bug
  if (phase_ == GameStreamVideoAdapterPhase::ready) backend_->updateFrameRate(fps);
}

Future<void> NativeGameStreamVideoAdapter::dispose() {
  if (phase_ == GameStreamVideoAdapterPhase::disposed) return completedFuture();
  gate_.close();
  clearQueue();
  coldStartDiscarded_ = false;
  awaitingKeyFrame_ = true;
  setState(GameStreamVideoAdapterPhase::disposed);
  Promise<void> done;
  auto self = shared_from_this();
  // An undrained queue past the limit is dropped with the session.
  Future<base::Status> drained =
      drain_ ? withTimeout(clock_, drain_->future(), kDrainWaitMs, "drain timed out") : completedFuture(base::ok());
  drained.then([self, done]() mutable {
    auto gone = self->disposeBackend();
    gone.then([done]() mutable { done.resolve(); });
  });
  return done.future();
}

std::shared_ptr<GameStreamVideoAdapter> makeGameStreamVideoAdapter(GameStreamVideoCallbacks callbacks,
                                                                   TextureRegistrar& textures, MethodChannel& channel,
                                                                   Clock& clock) {
  return std::make_shared<NativeGameStreamVideoAdapter>(std::make_shared<MethodChannelGameStreamVideoBackend>(channel),
                                                        std::move(callbacks), textures, clock);
}

}  // namespace app
