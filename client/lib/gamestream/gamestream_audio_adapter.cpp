#include "gamestream_audio_adapter.h"

#include "async_task.h"
#include "native_bridge.h"
#include "app_log.h"

namespace app {

namespace {
constexpr int kMaxOpusPacket = 16384;
}  // namespace

Future<base::Status> NativeGameStreamAudioBackend::initialize() {
  if (disposed_) return failedStep<void>(base::Err("GameStream audio backend was disposed"));
  if (initialized_) return failedStep<void>(base::Err("GameStream audio backend was already initialized"));
  if (!bridge_.initialized() || !bridge_.initializeGameStreamAudio())
    return failedStep<void>(base::Err(base::ErrorKind::unsupported, "Native Opus/PulseAudio playback is unavailable"));
  initialized_ = true;
  return completedFuture(base::ok());
}

Future<base::Result<bool>> NativeGameStreamAudioBackend::submit(QByteArray packet) {
  Promise<base::Result<bool>> done;
  // A synchronous native call, run as its own step so that at most one is in progress.
  postMicrotask([this, done, packet = std::move(packet)]() mutable {
    if (!initialized_ || disposed_) {
      done.resolve(base::Err("GameStream audio backend is not ready"));
      return;
    }
    const int r = bridge_.submitGameStreamAudio(packet);
    if (r < 0)
      done.resolve(base::Err(base::ErrorKind::invalid_data, "Native Opus playback rejected the packet"));
    else
      done.resolve(r == 1);
  });
  return done.future();
}

Future<void> NativeGameStreamAudioBackend::dispose() {
  if (disposed_) return completedFuture();
  disposed_ = true;
  if (initialized_) {
    initialized_ = false;
    bridge_.destroyGameStreamAudio();
  }
  return completedFuture();
}

GameStreamSessionAudioAdapter::GameStreamSessionAudioAdapter(Clock& clock,
                                                             std::shared_ptr<GameStreamAudioBackend> backend,
                                                             GameStreamAudioCallbacks callbacks,
                                                             std::int64_t drainWaitMs, std::int64_t disposeWaitMs)
    : clock_(clock),
      backend_(std::move(backend)),
      callbacks_(std::move(callbacks)),
      drainWaitMs_(drainWaitMs),
      disposeWaitMs_(disposeWaitMs) {}

void GameStreamSessionAudioAdapter::setState(GameStreamAudioAdapterPhase phase, std::optional<QString> error) {
  state_ = GameStreamAudioAdapterState{phase, std::move(error)};
  if (phase == GameStreamAudioAdapterPhase::failed) callListener(callbacks_.failed, state_.error);
}

void GameStreamSessionAudioAdapter::fail(const QString& error) {
  if (state_.phase == GameStreamAudioAdapterPhase::disposed) return;
  logs::warning("GameStreamAudio", error);
  setState(GameStreamAudioAdapterPhase::failed, error);
}

Future<bool> GameStreamSessionAudioAdapter::initialize(std::function<base::Status(GameStreamFrameSink)> configure,
                                                       std::function<void()> clear) {
  // Each attempt makes its own adapter: a second start is the caller's bug.
  if (state_.phase != GameStreamAudioAdapterPhase::uninitialized)
    throw StateError("GameStream audio adapter was already initialized");
  return runInitialize(std::move(configure), std::move(clear));
}

Future<bool> GameStreamSessionAudioAdapter::runInitialize(std::function<base::Status(GameStreamFrameSink)> configure,
                                                          std::function<void()> clear) {
  auto self = shared_from_this();
  const auto g = gate_.beginGeneration();
  setState(GameStreamAudioAdapterPhase::initializing);
  auto step = gate_.guard(g, backend_->initialize());
  const std::optional<base::Status> started = co_await step;
  if (!started) {
    auto d = disposeBackend();
    co_await d;
    co_return false;
  }
  std::optional<QString> failure;
  if (!*started) failure = QString::fromStdString(started->error());
  if (!failure) {
    unregister_ = std::move(clear);
    registered_ = true;
    // The caller's hook: the session refuses a sink while it launches. Packets come on the loop
    // (the session reads its audio socket there).
    base::Status taken =
        configure(gate_.bind([this](const std::vector<std::uint8_t>& packet) { handlePacket(packet); }));
    if (!taken.ok()) failure = QString::fromStdString(taken.error());
  }
  if (failure) {
    if (state_.phase != GameStreamAudioAdapterPhase::disposed) fail(*failure);
    auto s = shutdown(false);
    co_await s;
    co_return false;
  }
  if (gate_.isCurrent(g)) {
    setState(GameStreamAudioAdapterPhase::ready);
    co_return true;
  }
  auto s = shutdown(true);
  co_await s;
  co_return false;
}

void GameStreamSessionAudioAdapter::handlePacket(const std::vector<std::uint8_t>& packet) {
  if (state_.phase != GameStreamAudioAdapterPhase::ready) return;
  if (packet.empty() || packet.size() > kMaxOpusPacket) {
    failClosed();
    return;
  }
  // Only the newest packet waits behind the one being submitted.
  queue_.clear();
  queue_.emplace_back(reinterpret_cast<const char*>(packet.data()), static_cast<qsizetype>(packet.size()));
  startDrain();
}

void GameStreamSessionAudioAdapter::startDrain() {
  if (draining_ || state_.phase != GameStreamAudioAdapterPhase::ready) return;
  draining_ = true;
  auto run = drainPackets();
  if (!run.done()) drain_ = run;
}

Future<void> GameStreamSessionAudioAdapter::drainPackets() {
  auto self = shared_from_this();
  while (state_.phase == GameStreamAudioAdapterPhase::ready && !queue_.empty()) {
    QByteArray packet = std::move(queue_.front());
    queue_.pop_front();
    auto step = backend_->submit(std::move(packet));
    const base::Result<bool> submitted = co_await step;
    if (!submitted) {
      queue_.clear();
      fail(QString::fromStdString(submitted.error()));
      auto s = shutdown(false);
      co_await s;
      break;
    }
    if (state_.phase != GameStreamAudioAdapterPhase::ready) break;
    if (++submitted_ == 1) callListener(callbacks_.firstPacketPlayed);
  }
  draining_ = false;
  drain_.reset();
}

void GameStreamSessionAudioAdapter::failClosed() {
  queue_.clear();
  fail("Received an invalid GameStream Opus packet");
  shutdown(true);
}

void GameStreamSessionAudioAdapter::unregister() {
  auto clear = std::move(unregister_);
  unregister_ = nullptr;
  const bool was = registered_;
  registered_ = false;
  if (was) callListener(clear);
}

Future<void> GameStreamSessionAudioAdapter::shutdown(bool waitForDrain) {
  auto self = shared_from_this();
  queue_.clear();
  unregister();
  if (waitForDrain && drain_) {
    // An undrained queue past the limit is dropped with the session.
    auto bounded = settled(withTimeout(clock_, *drain_, drainWaitMs_, "audio drain"));
    co_await bounded;
  }
  auto d = disposeBackend();
  co_await d;
}

Future<void> GameStreamSessionAudioAdapter::disposeBackend() {
  auto self = shared_from_this();
  if (backendDisposed_) co_return;
  backendDisposed_ = true;
  auto step = backend_->dispose();
  auto bounded = withTimeout(clock_, step, disposeWaitMs_, "timed out");
  const base::Status disposed = co_await bounded;
  if (!disposed && state_.phase != GameStreamAudioAdapterPhase::failed &&
      state_.phase != GameStreamAudioAdapterPhase::disposed)
    fail("Native audio disposal failed: " + QString::fromStdString(disposed.error()));
}

Future<void> GameStreamSessionAudioAdapter::dispose() {
  auto self = shared_from_this();
  if (state_.phase == GameStreamAudioAdapterPhase::disposed) co_return;
  gate_.close();
  setState(GameStreamAudioAdapterPhase::disposed);
  auto s = shutdown(true);
  co_await s;
}

}  // namespace app
