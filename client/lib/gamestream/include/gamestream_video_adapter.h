// GameStream frames to the runner's video decoder: the adapter keeps the decode chain intact (no
// P-frame after a gap or while a key frame is awaited), bounds what waits and what is in flight,
// asks the host for key frames when it must drop, and reports telemetry; its backend is the
// client of the channel velmora_remote/gamestream_video and checks every reply.
// Why one class of this size: the decode chain, the bounds and the key-frame requests decide
// together on each frame.
#pragma once

#include <QString>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "async_task.h"
#include "method_channel.h"
#include "gamestream_session.h"
#include "session_lifecycle.h"

namespace app {

class Clock;

class TextureRegistrar;

struct GameStreamVideoSubmitResult {
  GameStreamVideoTelemetry telemetry;
  std::optional<int> outputWidth;  // both or neither
  std::optional<int> outputHeight;
};

class GameStreamVideoBackend {
 public:
  virtual ~GameStreamVideoBackend() = default;
  virtual Future<base::Result<GameStreamVideoSurface>> initialize(int width, int height, int fps) = 0;
  virtual Future<base::Result<GameStreamVideoSubmitResult>> submit(const GsVideoFrame& frame, bool display) = 0;
  virtual Future<base::Status> dispose() = 0;
  virtual void updateFrameRate(int fps) = 0;
};

// The channel client.
class MethodChannelGameStreamVideoBackend final
    : public GameStreamVideoBackend,
      public std::enable_shared_from_this<MethodChannelGameStreamVideoBackend> {
 public:
  // Calls from the app's end of `channel`, the runner's video channel.
  explicit MethodChannelGameStreamVideoBackend(MethodChannel& channel) : channel_(channel) {}
  Future<base::Result<GameStreamVideoSurface>> initialize(int width, int height, int fps) override;
  Future<base::Result<GameStreamVideoSubmitResult>> submit(const GsVideoFrame& frame, bool display) override;
  Future<base::Status> dispose() override;
  void updateFrameRate(int fps) override;

 private:
  Future<base::Status> disposeNative();
  GameStreamVideoTelemetry backpressureTelemetry(std::int64_t elapsed);
  base::Result<GameStreamVideoSubmitResult> readSubmitReply(const QVariant& value, std::int64_t submitted,
                                                            std::int64_t elapsed);
  MethodChannel& channel_;
  bool initialized_ = false;
  bool nativeCreated_ = false;
  bool disposed_ = false;
  int fps_ = 60;
  std::optional<GameStreamVideoTelemetry> last_;
  std::int64_t lastPullCount_ = 0;
  std::int64_t rejections_ = 0;
  std::optional<Future<base::Status>> disposeCall_;
};

enum class GameStreamVideoAdapterPhase { uninitialized, initializing, ready, failed, disposed };

class NativeGameStreamVideoAdapter final : public GameStreamVideoAdapter,
                                           public std::enable_shared_from_this<NativeGameStreamVideoAdapter> {
 public:
  // `textures`: where its surface becomes the active GameStream texture.
  NativeGameStreamVideoAdapter(std::shared_ptr<GameStreamVideoBackend> backend, GameStreamVideoCallbacks callbacks,
                               TextureRegistrar& textures, Clock& clock);

  Future<bool> initialize(int fps, int height, int width,
                          std::function<base::Status(GameStreamVideoSink, std::vector<QString>)> surfaceReady) override;
  bool ready() const override { return phase_ == GameStreamVideoAdapterPhase::ready; }
  std::optional<GameStreamVideoSurface> surface() const override;
  void updateFrameRate(int fps) override;
  Future<void> dispose() override;

  GameStreamVideoAdapterPhase phase() const { return phase_; }
  const QString& error() const { return error_; }
  // The frame sink (what the session is given).
  void handleFrame(const GsVideoFrame& frame);

 private:
  struct Queued {
    GsVideoFrame frame;
    std::size_t bytes = 0;
  };
  void setState(GameStreamVideoAdapterPhase phase, QString error = {});
  void pump();
  bool shouldPresent(const GsVideoFrame& frame);
  void submitFrame(const GsVideoFrame& frame, bool display);
  void reportPresented(std::uint32_t index, const GameStreamVideoTelemetry& t);
  void requireKeyframe(const QString& reason);
  void notifySustainedBackpressure();
  void failClosed(const QString& text);
  void clearQueue();
  Future<void> disposeBackend();

  std::shared_ptr<GameStreamVideoBackend> backend_;
  GameStreamVideoCallbacks cb_;
  TextureRegistrar& textures_;
  Clock& clock_;
  GameStreamVideoAdapterPhase phase_ = GameStreamVideoAdapterPhase::uninitialized;
  std::optional<GameStreamVideoSurface> surface_;
  QString error_;
  std::deque<Queued> queue_;
  std::size_t queuedBytes_ = 0;
  std::optional<Promise<void>> drain_;
  int active_ = 0;
  bool backendDisposed_ = false;
  std::optional<Future<base::Status>> backendDispose_;
  bool firstFramePublished_ = false;
  bool coldStartDiscarded_ = false;
  bool awaitingKeyFrame_ = true;
  bool keyFrameRequested_ = false;
  std::optional<std::int64_t> lastBackpressureNotice_;
  std::int64_t lastBackpressureRejections_ = 0;
  std::int64_t lastFramesRendered_ = 0;
  std::int64_t outstanding_ = 0;
  int undisplayedInARow_ = 0;
  std::optional<std::uint32_t> lastFrameIndex_;
  SessionLifecycleGate gate_;  // closed once disposed
  std::optional<int> lastOutputWidth_, lastOutputHeight_;
};

// The adapter over the runner's video channel, as the connection manager makes it.
std::shared_ptr<GameStreamVideoAdapter> makeGameStreamVideoAdapter(GameStreamVideoCallbacks callbacks,
                                                                   TextureRegistrar& textures, MethodChannel& channel,
                                                                   Clock& clock);

}  // namespace app
