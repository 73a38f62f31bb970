// What the connection manager drives of the client's GameStream session, its video and audio
// adapters and the decoded-video liveness rules. The GameStream client implements the session
// and adapters; until then tests script them.
#pragma once

#include <QString>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "async_task.h"
#include "base/result.h"

namespace app {

enum class GsInputType {
  keyDown,
  keyUp,
  mouseButton,
  mouseMove,
  mouseScroll2D,
  mouseAbsolute,
  text,
  gamepadState,
  lockKeys,
  mouseScroll
};
enum class GsSessionStatus { disconnected, connecting, launching, streaming, error };
enum class GsVideoCodec { h264, h265, av1 };
QString gsVideoCodecName(GsVideoCodec codec);  // "H264", "H265", "AV1"

struct GsHostDisplayMode {
  int width = 0;
  int height = 0;
  int refresh = 0;
  bool operator==(const GsHostDisplayMode&) const = default;
};

struct GameStreamUdpTarget {
  QString ipv4Address;
  int videoPort = 0;
  int audioPort = 0;
  int controlPort = 0;
  bool operator==(const GameStreamUdpTarget&) const = default;
};

struct GameStreamSessionState {
  GsSessionStatus status = GsSessionStatus::disconnected;
  int width = 0;
  int height = 0;
  QString errorMessage;
  std::optional<GsVideoCodec> videoCodec;
  QString encoderName;
  QString serverName;  // the host's name from its server information
};

struct GameStreamVideoSurface {
  std::int64_t textureId = 0;
  int width = 0;
  int height = 0;
  std::vector<QString> supportedCodecs;
  std::optional<bool> dynamicResolutionSupported;
};

struct GameStreamVideoTelemetry {
  bool framePublished = false;
  bool cpuFallback = false;
  // What the decoder measured for one submit (microseconds, counts).
  std::int64_t inputCopyUs = 0;
  std::int64_t queueUs = 0;
  std::int64_t decodeUs = 0;
  std::int64_t nativeTotalUs = 0;
  std::int64_t completionDispatchUs = 0;
  std::int64_t roundTripUs = 0;
  std::optional<std::int64_t> publishToTexturePullUs;
  std::int64_t texturePullCount = 0;
  std::int64_t backpressureRejections = 0;
  std::int64_t lateOutputDrops = 0;
  std::int64_t framesRendered = 0;
  std::int64_t pendingInputUnits = 0;
  std::int64_t nativeOutstandingUnits = 0;
  bool gpuSurface = false;
  std::int64_t gpuSurfaceBytes = 0;
  bool requiresKeyframe = false;
  std::int64_t deviceRecoveries = 0;
};

// One assembled access unit on its way to the decoder; its bytes are shared, never copied.
struct GsVideoFrame {
  std::shared_ptr<const std::vector<std::uint8_t>> data;
  GsVideoCodec codec = GsVideoCodec::h264;
  std::uint32_t frameIndex = 0;
  std::uint32_t timestamp = 0;  // 90 kHz
  bool keyFrame = false;
};
using GameStreamVideoSink = std::function<void(const GsVideoFrame& frame)>;

// One decrypted audio packet on its way to the player.
using GameStreamFrameSink = std::function<void(const std::vector<std::uint8_t>& unit)>;

class GameStreamSession {
 public:
  virtual ~GameStreamSession() = default;

  // Refuses an endpoint of a disposed session, an identity change and malformed values.
  virtual base::Status setAuthenticatedEndpoint(const QString& certificateSha256, bool stunP2P,
                                                std::int64_t expiresAtMs, const QString& hostClientId,
                                                int hostNvhttpsPort, const QString& launchToken,
                                                const std::optional<GameStreamUdpTarget>& udpTarget,
                                                const QString& viewerClientId) = 0;
  virtual Future<bool> connect(int bitrateKbps, int maxBitrateKbps, const QString& codecPreference,
                               bool dynamicResolution, int fps, int height, int width) = 0;
  virtual Future<void> disconnect() = 0;
  // The host's own desktop size from its server information; none when it names none or the
  // request fails. Needs the endpoint.
  virtual Future<std::optional<std::pair<int, int>>> hostDesktopSize() = 0;
  // The encoder the host's server information names now (empty when it names none; none when the
  // request fails). Needs the endpoint.
  virtual Future<std::optional<QString>> hostEncoderName() = 0;
  virtual void requestIdr(const QString& reason) = 0;
  // none when nothing was sent (no control path yet).
  virtual std::optional<Future<void>> requestDisplayModes() = 0;
  virtual std::optional<Future<void>> setHostDisplayResolution(int width, int height) = 0;
  virtual void requestQualityChange(int bitrateKbps, int fps, int height) = 0;
  virtual bool sendInput(GsInputType type, const QVariantMap& fields) = 0;
  // Mouse buttons up, keys up, gamepad buttons up, acknowledged within 2.5 s.
  virtual Future<bool> releaseInput(std::vector<std::pair<int, int>> gamepadButtons, std::vector<int> mouseButtons,
                                    std::vector<int> keys) = 0;

  // Both refuse a decoder while a session runs (and once disposed).
  virtual base::Status configureVideoDecoder(GameStreamVideoSink sink, std::vector<QString> codecs) = 0;
  virtual base::Status configureAudioDecoder(GameStreamFrameSink sink) = 0;
  virtual void clearAudioDecoder() = 0;
  virtual void reportVideoTelemetry(const GameStreamVideoTelemetry& telemetry) = 0;
  virtual void reportFrameDecoded(std::int64_t frameIndex) = 0;
  virtual void reportDecodedDimensions(int width, int height) = 0;
  virtual void reportDecoderBackpressure() = 0;

  virtual GameStreamSessionState state() const = 0;
  virtual int qualityControlVersion() const = 0;
  virtual bool adaptiveResolutionEnabled() const = 0;  // false without a controller

  // Slots the connection manager sets and clears.
  std::function<void()> onControlLiveness;
  std::function<void(std::vector<GsHostDisplayMode>, std::optional<GsHostDisplayMode>)> onDisplayModes;
  std::function<void(bool success, int width, int height)> onDisplayChangeResult;
  std::function<void()> onStateChanged;
};

struct GameStreamVideoCallbacks {
  std::function<void(std::int64_t frameIndex)> frameDecoded;
  std::function<void(const GameStreamVideoTelemetry&)> telemetry;
  std::function<void(const QString& reason)> requestKeyFrame;
  std::function<void(int width, int height)> decodedDimensions;
  std::function<void(std::optional<QString> message)> failed;
  std::function<void()> backpressure;
};

class GameStreamVideoAdapter {
 public:
  virtual ~GameStreamVideoAdapter() = default;
  virtual Future<bool> initialize(
      int fps, int height, int width,
      std::function<base::Status(GameStreamVideoSink, std::vector<QString>)> surfaceReady) = 0;
  virtual bool ready() const = 0;
  virtual std::optional<GameStreamVideoSurface> surface() const = 0;
  virtual void updateFrameRate(int fps) = 0;
  virtual Future<void> dispose() = 0;
};

struct GameStreamAudioCallbacks {
  std::function<void()> firstPacketPlayed;
  std::function<void(std::optional<QString> message)> failed;
};

class GameStreamAudioAdapter {
 public:
  virtual ~GameStreamAudioAdapter() = default;
  virtual Future<bool> initialize(std::function<base::Status(GameStreamFrameSink)> configure,
                                  std::function<void()> clear) = 0;
  virtual Future<void> dispose() = 0;
};

// The GameStream client's parts: one session per host address text, adapters on demand.
class GameStreamRoute {
 public:
  virtual ~GameStreamRoute() = default;
  virtual std::shared_ptr<GameStreamSession> session(const QString& hostAddress) = 0;
  virtual std::shared_ptr<GameStreamVideoAdapter> makeVideoAdapter(GameStreamVideoCallbacks callbacks) = 0;
  virtual std::shared_ptr<GameStreamAudioAdapter> makeAudioAdapter(GameStreamAudioCallbacks callbacks) = 0;
  virtual QString platformName() const { return "linux"; }
  virtual QString decoderName() const { return "FFmpeg"; }
};

// Silence of decoded video: a key frame after 2 s, fall back after 5 s unless the host's control
// traffic shows an idle but healthy capture.
class GameStreamVideoLivenessTracker {
 public:
  enum class Action { none, requestIdr, holdStaticFrame, fallback };
  GameStreamVideoLivenessTracker(std::int64_t requestIdrMs = 2000, std::int64_t fallbackMs = 5000,
                                 std::int64_t recoveryWindowMs = 2500, std::int64_t lastDecodedMs = 0)
      : requestIdrMs_(requestIdrMs),
        fallbackMs_(fallbackMs),
        recoveryMs_(recoveryWindowMs),
        lastDecoded_(lastDecodedMs) {}

  Action poll(std::int64_t now);
  void recordDecodedFrame(std::int64_t now);
  void recordEncodedFrame(std::int64_t now) { encodedMark_ = now; }
  void recordControl(std::int64_t now) { controlMark_ = now; }
  std::int64_t silenceAt(std::int64_t now) const { return now - lastDecoded_; }

 private:
  std::int64_t requestIdrMs_, fallbackMs_, recoveryMs_;
  std::int64_t lastDecoded_;
  std::optional<std::int64_t> encodedMark_, controlMark_;
  bool idrSent_ = false;
  bool holdSent_ = false;
};

}  // namespace app
