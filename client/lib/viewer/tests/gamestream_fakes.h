// A scripted GameStream client: a session whose launch, releases and state the test decides,
// and adapters whose callbacks the test fires.
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "clock.h"
#include "connection_manager.h"
#include "gamestream_session.h"
#include "viewer_fakes.h"

namespace app::testing {

class FakeGsSession final : public GameStreamSession {
 public:
  FakeGsSession(EventLog* log, Clock& clock) : log_(log), clock_(clock) {}

  base::Status setAuthenticatedEndpoint(const QString&, bool stunP2P, std::int64_t, const QString&, int port,
                                        const QString&, const std::optional<GameStreamUdpTarget>& udp,
                                        const QString&) override {
    if (refuseEndpoint) return base::Err("launchToken: must match ^[A-Za-z0-9_-]{43}$");
    endpointPort = port;
    usesStunP2P = stunP2P;
    udpTarget = udp;
    return base::ok();
  }
  Future<bool> connect(int bitrate, int, const QString&, bool, int fps, int height, int width) override {
    launched = {bitrate, fps, height, width};
    if (launchOk) {
      st.status = GsSessionStatus::streaming;
      st.width = width;
      st.height = height;
      if (publishCodec) st.videoCodec = GsVideoCodec::h264;
      st.encoderName = encoderAtLaunch;
    } else {
      st.status = GsSessionStatus::error;
      st.errorMessage = launchError;
    }
    return completedFuture(launchOk);
  }
  Future<std::optional<std::pair<int, int>>> hostDesktopSize() override {
    ++desktopSizeAsked;
    return completedFuture(desktopSize);
  }
  // What each ask for the encoder answers, in turn; the last one again after.
  Future<std::optional<QString>> hostEncoderName() override {
    ++encoderAsked;
    if (encoderAnswers.empty()) return completedFuture(std::optional<QString>(QString()));
    auto answer = encoderAnswers.front();
    if (encoderAnswers.size() > 1) encoderAnswers.erase(encoderAnswers.begin());
    return completedFuture(answer);
  }
  Future<void> disconnect() override {
    log_->add("gamestream disconnect");
    ++disconnects;
    st.status = GsSessionStatus::disconnected;
    return completedFuture();
  }
  void requestIdr(const QString& reason) override { idrs.push_back({clock_.nowMs(), reason}); }
  std::optional<Future<void>> requestDisplayModes() override { return completedFuture(); }
  std::optional<Future<void>> setHostDisplayResolution(int w, int h) override {
    if (w < 1 || h < 1 || w > 65535 || h > 65535) return std::nullopt;
    return completedFuture();
  }
  void requestQualityChange(int bitrate, int fps, int height) override { quality = {bitrate, fps, height}; }
  bool sendInput(GsInputType type, const QVariantMap& fields) override {
    if (!acceptInput) return false;
    inputs.push_back({type, fields});
    return true;
  }
  Future<bool> releaseInput(std::vector<std::pair<int, int>> pads, std::vector<int> mouse,
                            std::vector<int> keys) override {
    for (int b : mouse) log_->add("mouse up " + std::to_string(b));
    for (int k : keys) log_->add("key up " + std::to_string(k));
    for (auto [p, b] : pads) log_->add("pad up " + std::to_string(p) + "/" + std::to_string(b));
    releases.push_back({clock_.nowMs(), pads, mouse, keys});
    if (holdNextRelease) {
      holdNextRelease = false;
      heldRelease.emplace();
      return heldRelease->future();
    }
    bool ok = releaseResults.empty() ? true : releaseResults.front();
    if (!releaseResults.empty()) releaseResults.erase(releaseResults.begin());
    return completedFuture(ok);
  }
  base::Status configureVideoDecoder(GameStreamVideoSink sink, std::vector<QString>) override {
    videoSink = std::move(sink);
    return base::ok();
  }
  base::Status configureAudioDecoder(GameStreamFrameSink) override { return base::ok(); }
  void clearAudioDecoder() override {}
  void reportVideoTelemetry(const GameStreamVideoTelemetry&) override {}
  void reportFrameDecoded(std::int64_t) override { ++framesReported; }
  void reportDecodedDimensions(int, int) override {}
  void reportDecoderBackpressure() override {}
  GameStreamSessionState state() const override { return st; }
  int qualityControlVersion() const override { return 2; }
  bool adaptiveResolutionEnabled() const override { return adaptiveResolution; }

  struct Release {
    std::int64_t at;
    std::vector<std::pair<int, int>> pads;
    std::vector<int> mouse, keys;
  };
  bool launchOk = true;
  bool publishCodec = true;
  bool refuseEndpoint = false;
  bool acceptInput = true;
  QString launchError;
  GameStreamSessionState st;
  std::optional<int> endpointPort;
  bool usesStunP2P = false;
  std::optional<GameStreamUdpTarget> udpTarget;
  std::tuple<int, int, int, int> launched{};
  std::tuple<int, int, int> quality{};
  std::vector<std::pair<std::int64_t, QString>> idrs;
  std::vector<std::pair<GsInputType, QVariantMap>> inputs;
  std::vector<Release> releases;
  std::vector<bool> releaseResults;
  bool holdNextRelease = false;
  std::optional<Promise<bool>> heldRelease;
  GameStreamVideoSink videoSink;
  int disconnects = 0;
  int framesReported = 0;
  std::optional<std::pair<int, int>> desktopSize;  // what the host names as its own size
  int desktopSizeAsked = 0;
  int encoderAsked = 0;
  QString encoderAtLaunch = "x264";
  bool adaptiveResolution = true;
  std::vector<std::optional<QString>> encoderAnswers;

 private:
  EventLog* log_;
  Clock& clock_;
};

class FakeVideoAdapter final : public GameStreamVideoAdapter {
 public:
  explicit FakeVideoAdapter(GameStreamVideoCallbacks c) : cb(std::move(c)) {}
  Future<bool> initialize(
      int, int h, int w, std::function<base::Status(GameStreamVideoSink, std::vector<QString>)> surfaceReady) override {
    if (!initOk) return completedFuture(false);
    surface_ = GameStreamVideoSurface{7, w, h, {"H264"}, false};
    if (!surfaceReady([](const GsVideoFrame&) {}, {"H264"}).ok()) return completedFuture(false);
    return completedFuture(true);
  }
  bool ready() const override { return surface_.has_value(); }
  std::optional<GameStreamVideoSurface> surface() const override { return surface_; }
  void updateFrameRate(int fps) override { frameRate = fps; }
  Future<void> dispose() override {
    ++disposed;
    return completedFuture();
  }
  GameStreamVideoCallbacks cb;
  bool initOk = true;
  int frameRate = 0;
  int disposed = 0;

 private:
  std::optional<GameStreamVideoSurface> surface_;
};

class FakeAudioAdapter final : public GameStreamAudioAdapter {
 public:
  explicit FakeAudioAdapter(GameStreamAudioCallbacks c) : cb(std::move(c)) {}
  Future<bool> initialize(std::function<base::Status(GameStreamFrameSink)>, std::function<void()>) override {
    return completedFuture(initOk);
  }
  Future<void> dispose() override {
    ++disposed;
    return completedFuture();
  }
  GameStreamAudioCallbacks cb;
  bool initOk = true;
  int disposed = 0;
};

// The viewer's record of "host-1" on the LAN, with a launch right good for a minute.
inline DeviceInfo lanGameStreamDevice(const Clock& clock) {
  DeviceInfo d;
  d.hostAddress = "192.168.1.20";
  d.hostPort = 47989;
  d.viewerClientId = "viewer-1";
  d.targetId = "host-1";
  d.hostClientId = "host-1";
  d.launchToken = QString(43, u'A');
  d.expiresAtMs = clock.currentDateTime().toMSecsSinceEpoch() + 60000;
  d.certificateSha256 = QString(64, u'a');
  d.codec = "h264";
  return d;
}

class FakeGsRoute final : public GameStreamRoute {
 public:
  FakeGsRoute(EventLog* log, Clock& clock) : log_(log), clock_(clock) {}
  std::shared_ptr<GameStreamSession> session(const QString& host) override {
    hosts.push_back(host);
    if (!current) current = std::make_shared<FakeGsSession>(log_, clock_);
    return current;
  }
  std::shared_ptr<GameStreamVideoAdapter> makeVideoAdapter(GameStreamVideoCallbacks c) override {
    video = std::make_shared<FakeVideoAdapter>(std::move(c));
    video->initOk = videoInitOk;
    return video;
  }
  std::shared_ptr<GameStreamAudioAdapter> makeAudioAdapter(GameStreamAudioCallbacks c) override {
    audio = std::make_shared<FakeAudioAdapter>(std::move(c));
    audio->initOk = audioInitOk;
    return audio;
  }
  std::shared_ptr<FakeGsSession> current;
  std::shared_ptr<FakeVideoAdapter> video;
  std::shared_ptr<FakeAudioAdapter> audio;
  std::vector<QString> hosts;
  bool videoInitOk = true;
  bool audioInitOk = true;

 private:
  EventLog* log_;
  Clock& clock_;
};

}  // namespace app::testing
