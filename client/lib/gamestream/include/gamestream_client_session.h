// The client's GameStream session against one host: set-up over pinned HTTPS or relayed over
// signaling, then the session over two parts it owns, the authenticated control channel
// (`GameStreamControlChannel`) and the media path (`GameStreamMediaPath`, with video on a
// reception thread of its own or the path's own socket when that thread cannot start). Everything
// but the reception thread runs on the Qt loop; timers use the client clock.
// Why one class of this size: set-up, quality adaptation and statistics read the control channel
// and the media path together and share the session's generation and teardown.
#pragma once

#include <QObject>
#include <QHostAddress>
#include <QPointer>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "crypto/control_mac.h"
#include "crypto/gcm.h"
#include "gamestream_control.h"
#include "gamestream_control_channel.h"
#include "gamestream_media_path.h"
#include "gamestream_quality.h"
#include "reception/gamestream_reception.h"
#include "gamestream_session.h"
#include "gamestream_wire.h"
#include "session_lifecycle.h"

namespace web {
struct Request;
struct Response;
}  // namespace web

namespace app {

class Clock;

class NativeBridge;

// A set-up request relayed to the host over signaling: target, path, query, time-out.
using GameStreamSetupRelay = std::function<Future<base::Result<GameStreamControlResponse>>(
    const QString& targetId, const QString& path, const GameStreamQuery& query, std::chrono::microseconds timeout)>;

struct GameStreamSetupReply {
  int status = 0;
  QString body;
};

// The set-up requests of a session to the host over TLS, on one thread and one I/O loop of its
// own for the session's life (joined when it goes). One GET each: no proxy, no redirect, one
// connection; the certificate counts only when the system rejects it and its DER's SHA-256 is
// `pin` (a certificate the system trusts by itself fails). Completes on the Qt loop; a request
// still in flight when this goes ends with an error of kind cancelled.
class GameStreamHttps {
 public:
  // The HTTP client (tests give one of their own).
  using Fetch = std::function<boost::asio::awaitable<base::Result<web::Response>>(web::Request)>;
  GameStreamHttps();
  explicit GameStreamHttps(Fetch fetch);
  ~GameStreamHttps();
  GameStreamHttps(const GameStreamHttps&) = delete;
  GameStreamHttps& operator=(const GameStreamHttps&) = delete;

  Future<base::Result<GameStreamSetupReply>> pinnedGet(const QString& url, std::int64_t timeoutMs, const QString& pin);

 private:
  struct Loop;
  Fetch fetch_;
  std::unique_ptr<Loop> loop_;
  std::vector<Promise<base::Result<GameStreamSetupReply>>> inFlight_;  // on the Qt loop
};

// Still above the app's size for one class (about 40 members, 900 lines): what is left is the
// session's own orchestration, the connect and its set-up requests, quality adaptation and the
// statistics window, which read and write the same state (the codec, the bitrate and frame rate,
// the decoder's reports) in the same steps; cut apart, each would forward to the others.
class GameStreamSessionNotifier final : public QObject,
                                        public GameStreamSession,
                                        public std::enable_shared_from_this<GameStreamSessionNotifier> {
  Q_OBJECT

 public:
  GameStreamSessionNotifier(QString host, NativeBridge& bridge, Clock& clock, GameStreamSetupRelay relay = {});
  ~GameStreamSessionNotifier() override;

  base::Status setAuthenticatedEndpoint(const QString& certificateSha256, bool stunP2P, std::int64_t expiresAtMs,
                                        const QString& hostClientId, int hostNvhttpsPort, const QString& launchToken,
                                        const std::optional<GameStreamUdpTarget>& udpTarget,
                                        const QString& viewerClientId) override;
  Future<bool> connect(int bitrateKbps, int maxBitrateKbps, const QString& codecPreference, bool dynamicResolution,
                       int fps, int height, int width) override;
  Future<void> disconnect() override;
  Future<std::optional<std::pair<int, int>>> hostDesktopSize() override;
  Future<std::optional<QString>> hostEncoderName() override;
  void dispose();
  void requestIdr(const QString& reason) override;
  std::optional<Future<void>> requestDisplayModes() override;
  std::optional<Future<void>> setHostDisplayResolution(int width, int height) override;
  void requestQualityChange(int bitrateKbps, int fps, int height) override;
  bool sendInput(GsInputType type, const QVariantMap& fields) override;
  Future<bool> releaseInput(std::vector<std::pair<int, int>> gamepadButtons, std::vector<int> mouseButtons,
                            std::vector<int> keys) override;

  base::Status configureVideoDecoder(GameStreamVideoSink sink, std::vector<QString> codecs) override;
  base::Status configureAudioDecoder(GameStreamFrameSink sink) override;
  void clearAudioDecoder() override;
  void reportVideoTelemetry(const GameStreamVideoTelemetry& telemetry) override;
  void reportFrameDecoded(std::int64_t frameIndex) override;
  void reportDecodedDimensions(int width, int height) override;
  void reportDecoderBackpressure() override;

  GameStreamSessionState state() const override { return state_; }
  int qualityControlVersion() const override { return serverInfo_ ? serverInfo_->qualityControlVersion : 1; }
  bool adaptiveResolutionEnabled() const override { return resolution_ && resolution_->enabled(); }

  // What tests and the statistics read.
  using Counters = GameStreamSessionCounters;
  const Counters& counters() const { return counters_; }
  bool receivesVideoItself() const { return media_.receivesVideoItself(); }
  bool hasReceiver() const { return media_.hasReceiver(); }
  std::uint32_t nextControlSequence() const { return control_.peekSequence(); }
  int pendingReliableCount() const { return control_.pendingCount(); }
  // The session side of a hand-off from the reception thread (now on the trace clock).
  void handleHandoff(const GameStreamVideoHandoffDispatch& dispatch, std::int64_t nowUs) {
    media_.handleHandoff(dispatch, nowUs);
  }

 private:
  bool current(std::int64_t generation) const { return gate_.isCurrent(generation); }
  GameStreamHttps https_;
  void publish(const GameStreamSessionState& s);
  Future<bool> runConnect(int bitrate, int maxBitrate, QString codecSetting, bool dynamicResolution, int fps,
                          int height, int width);
  // The connect's steps in order: false once a newer generation or the close retired them, the
  // first failure as the error. *launchStarted tells whether the host was asked to launch.
  Future<base::Result<bool>> connectSteps(std::int64_t generation, int bitrate, int maxBitrate, QString codecSetting,
                                          bool dynamicResolution, int fps, int height, int width, bool* launchStarted);
  // The launch's steps between its requests.
  base::Result<GsVideoCodec> adoptServerInfo(const ServerInfo& info, std::optional<GsVideoCodec> preference,
                                             bool dynamicResolution, int width, int height);
  void applyBitrateLimits(GsVideoCodec codec, int bitrate, int maxBitrate, int fps);
  void adoptLaunchReply(GsVideoCodec codec, GsVideoCodec replyCodec);
  Future<void> runDisconnect();
  Future<base::Result<GameStreamSetupReply>> setupRequest(QString path, std::int64_t timeoutMs, GameStreamQuery extra);
  Future<std::optional<ServerInfo>> getServerInfo();
  Future<base::Result<GsVideoCodec>> launchStream(int width, int height, int fps, int bitrate, GsVideoCodec codec);
  GameStreamQuery launchQuery(int width, int height, int fps, int bitrate, GsVideoCodec codec) const;
  GsVideoCodec takeLaunchResponse(GameStreamLaunchResponse response, GsVideoCodec codec, int width, int height,
                                  int fps);
  Future<void> cancelRemoteSession();
  // The media path, one step per phase: the host's address, sockets and reception, then the
  // acknowledged hello and the punches that open the path.
  Future<base::Status> setupUdpSockets(std::int64_t generation);
  Future<base::Result<QHostAddress>> lookUpIpv4();
  base::Result<std::pair<std::optional<int>, std::optional<int>>> openMediaSockets(std::int64_t generation,
                                                                                   const QHostAddress& resolved);
  Future<base::Status> awaitControlHello(std::int64_t generation);
  Future<bool> punchMediaPath(std::int64_t generation);
  GameStreamMediaTarget mediaTarget(const QHostAddress& resolved) const;
  void closeLocalResources();
  void resetSessionTracking();
  void forgetSinks();

  // What the host answers on the control channel beyond acknowledgements.
  std::uint32_t nextSequence() { return control_.nextSequence(); }
  bool hasControlPath() const { return control_.ready(); }
  base::Status handleControlMessage(const QByteArray& message);
  base::Status handleQualityCommit(const QByteArray& message);
  void startStatistics(std::int64_t generation);
  void statisticsTick();
  void sendQualityRequest(int bitrate, int fps, std::optional<GsAdaptiveResolutionDecision> decision);

  // A whole frame from the media path, to the decoder.
  void onFrame(GameStreamMediaFrame frame);

  QString host_;
  NativeBridge& bridge_;
  Clock& clock_;
  GameStreamSetupRelay relay_;
  GsEndpoint endpoint_;
  GameStreamSessionState state_;
  SessionLifecycleGate gate_;  // closed once disposed
  Counters counters_;
  GameStreamControlChannel control_;
  GameStreamMediaPath media_;
  std::optional<Future<bool>> connectFlight_;
  std::optional<Future<void>> disconnectFlight_;

  GameStreamVideoSink videoSink_;
  std::vector<GsVideoCodec> decodable_;
  GameStreamFrameSink audioSink_;

  std::optional<ServerInfo> serverInfo_;
  std::optional<GsVideoCodec> sessionCodec_;
  int startBitrate_ = 0, ceilingBitrate_ = 0, currentBitrate_ = 0, currentFps_ = 0, targetFps_ = 0;
  int qualityProtocol_ = 1;
  bool adaptiveResolution_ = false;

  std::uint64_t statsTimer_ = 0;

  std::optional<std::uint32_t> lastCommittedQuality_;
  std::optional<std::uint32_t> pendingQualitySequence_;
  bool decoderReportedSize_ = false;
  GameStreamQualityAdaptation quality_;
  std::optional<GameStreamAdaptiveResolutionController> resolution_;
  Counters windowStart_;  // the counters when the statistics window began
  std::int64_t windowStartMs_ = 0;
  std::int64_t framesReceivedWindow_ = 0, framesDecodedWindow_ = 0;
  GameStreamVideoLatencyWindow latency_;
  std::optional<std::uint32_t> lastDecodedIndex_;
  std::int64_t lastDeliveredFrame_ = -1;
  bool firstFrameLogged_ = false;
};

}  // namespace app
