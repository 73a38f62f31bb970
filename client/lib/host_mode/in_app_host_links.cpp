// The in-app host's links to the rest of the app: the signaling service, the host service's
// GameStream host over the control port, the native library's injection, the X display.
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QSysInfo>

#include "app_settings.h"
#include "in_app_file_service.h"
#include "in_app_host.h"
#include "app_log.h"
#include "native_bridge.h"
#include "async_task.h"
#include "viewer_media/media.h"

namespace app {
namespace {

class SignalingLink final : public HostSignaling {
 public:
  explicit SignalingLink(SignalingService& s) : s_(&s) {}
  Future<base::Status> connect() override { return s_->connect(); }
  Future<void> close() override { return s_->close(); }
  std::function<void()> subscribe(std::function<void(const messages::Value&)> fn) override {
    auto listening = std::make_shared<SignalingService::Listening>(*s_);
    auto c = QObject::connect(s_, &SignalingService::messageReceived, s_, std::move(fn));
    return [c, listening]() mutable {
      QObject::disconnect(c);
      listening.reset();
    };
  }
  QString clientId() const override { return s_->clientId(); }
  bool isTlsProtected() const override { return s_->isTlsProtected(); }
  base::Status registerHost(const QString& name, const GameStreamHostDetails& gs) override {
    return s_->registerHost(name, gs);
  }
  base::Status acceptConnection(const QString& viewerId, std::optional<std::int64_t> expiresAtMs,
                                const std::optional<QString>& hostId, const std::optional<QString>& token) override {
    return s_->acceptConnection(viewerId, expiresAtMs, hostId, token);
  }
  base::Status rejectConnection(const QString& viewerId) override { return s_->rejectConnection(viewerId); }
  base::Status sendSdpOffer(const QString& target, const QString& sdp, const std::optional<QString>& id) override {
    return s_->sendSdpOffer(target, sdp, id);
  }
  base::Status sendIceCandidate(const QString& target, const QString& candidate, const std::optional<QString>& mid,
                                const std::optional<int>& index, const std::optional<QString>& id) override {
    return s_->sendIceCandidate(target, candidate, mid, index, id);
  }
  base::Status sendDisconnect() override { return s_->sendDisconnect(); }
  base::Status sendGameStreamControlResponse(const QString& target, const QString& requestId, std::int64_t status,
                                             const QString& body) override {
    return s_->sendGameStreamControlResponse(target, requestId, status, body);
  }

 private:
  QPointer<SignalingService> s_;
};

class ControlPortGameStream final : public GameStreamHostController {
 public:
  // The client's futures and the probe's never fail: a refusal is a failed response.
  ControlPortGameStream(std::function<CaptureServiceClient&()> client, std::function<Future<bool>()> probe)
      : client_(std::move(client)), probe_(std::move(probe)) {}

  Future<CaptureResponse> start(const QString& serverName) override {
    Future<bool> probed = probe_();
    bool open = co_await probed;
    if (!open) co_return CaptureResponse::failure(QStringLiteral("Native GameStream host is unavailable"));
    CaptureServiceClient& c = client_();
    if (!c.isConnected()) {
      Future<bool> connecting = c.connect();
      bool ok = co_await connecting;
      if (!ok) co_return CaptureResponse::failure(QStringLiteral("Could not connect to the native GameStream host"));
    }
    Future<CaptureResponse> r = c.startGameStream(serverName);
    CaptureResponse reply = co_await r;
    co_return reply;
  }
  Future<CaptureResponse> stop() override {
    auto reaching = reachWhenListening(QStringLiteral("Could not connect to stop the native GameStream host"));
    if (std::optional<CaptureResponse> instead = co_await reaching) co_return *instead;
    Future<CaptureResponse> r = client_().stopGameStream();
    CaptureResponse reply = co_await r;
    co_return reply;
  }
  Future<CaptureResponse> authorize(const QString& clientId, const QString& hostId) override {
    CaptureServiceClient& c = client_();
    if (!c.isConnected()) return completedFuture(CaptureResponse::failure(QStringLiteral("Not connected")));
    return c.authorizeGameStreamClient(clientId, hostId);
  }
  // While disconnected: connects and revokes when the port is open, fails when it cannot, so a
  // launch right is never left standing unasked.
  Future<CaptureResponse> revoke(const QString& clientId) override {
    auto reaching = reachWhenListening(QStringLiteral("Could not connect to revoke the GameStream client"));
    if (std::optional<CaptureResponse> instead = co_await reaching) co_return *instead;
    Future<CaptureResponse> r = client_().revokeGameStreamClient(clientId);
    CaptureResponse reply = co_await r;
    co_return reply;
  }
  Future<CaptureResponse> control(const QString& viewerId, const QString& path,
                                  const QMap<QString, QString>& query) override {
    return client_().gameStreamControlRequest(viewerId, path, query);
  }

 private:
  // Connected to the port, or the answer instead: done when no host service listens (nothing to
  // stop, no right to withdraw), `unreachable` when one listens but the connect fails.
  Future<std::optional<CaptureResponse>> reachWhenListening(QString unreachable) {
    CaptureServiceClient& c = client_();
    if (c.isConnected()) co_return std::nullopt;
    Future<bool> probed = probe_();
    const bool open = co_await probed;
    if (!open) co_return CaptureResponse::ok();
    Future<bool> connecting = c.connect();
    const bool connected = co_await connecting;
    if (!connected) co_return CaptureResponse::failure(unreachable);
    co_return std::nullopt;
  }

  std::function<CaptureServiceClient&()> client_;
  std::function<Future<bool>()> probe_;
};

class NativeInjector final : public HostInputInjector {
 public:
  explicit NativeInjector(NativeBridge& bridge) : bridge_(bridge) {}
  void injectMouseMove(int x, int y, bool absolute) override { bridge().injectMouseMove(x, y, absolute); }
  void injectMouseButton(int button, bool pressed) override { bridge().injectMouseButton(button, pressed); }
  void injectKey(int keyCode, int scanCode, bool pressed) override { bridge().injectKey(keyCode, scanCode, pressed); }
  void injectMouseScroll(int notches) override { bridge().injectMouseScroll(notches); }
  bool injectText(const QString& text) override { return bridge().injectText(text); }
  std::pair<int, int> screenSize() override {
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return {0, 0};
    const QSize size = screen->geometry().size() * screen->devicePixelRatio();
    return {size.width(), size.height()};
  }

 private:
  NativeBridge& bridge() { return bridge_; }
  NativeBridge& bridge_;
};

class NativeHostPowerController final : public HostPowerController {
 public:
  explicit NativeHostPowerController(NativeBridge& bridge) : bridge_(bridge) {}
  bool activateRemoteDisplay() override { return bridge_.keepDisplayActive(); }
  bool clearRemoteDisplay() override { return bridge_.clearDisplayActive(); }

 private:
  NativeBridge& bridge_;
};

}  // namespace

std::unique_ptr<HostSignaling> makeHostSignaling(SignalingService& service) {
  return std::make_unique<SignalingLink>(service);
}

std::shared_ptr<GameStreamHostController> makeControlPortGameStreamHostController(
    std::function<CaptureServiceClient&()> client, std::function<Future<bool>()> probe) {
  return std::make_shared<ControlPortGameStream>(std::move(client), std::move(probe));
}

std::shared_ptr<HostInputInjector> makeNativeInputInjector(NativeBridge& bridge) {
  return std::make_shared<NativeInjector>(bridge);
}

std::shared_ptr<HostPowerController> makeNativeHostPowerController(NativeBridge& bridge) {
  return std::make_shared<NativeHostPowerController>(bridge);
}

base::Result<InAppHostDeps> localHostingDeps(std::shared_ptr<HostSignaling> signaling,
                                             std::function<CaptureServiceClient&()> client, Clock& clock) {
  InAppHostDeps d;
  d.signaling = std::move(signaling);
  auto media = streaming::build_media_engine();
  if (!media.ok()) return media.err();
  d.peers = makeRtcSessionPeerFactory(
      std::make_shared<const rtc::Api>(std::move(media->media_engine), std::move(media->registry)));
  d.screen = makeX11ScreenCapture(clock);
  d.client = std::move(client);
  d.gameStream = makeControlPortGameStreamHostController(
      d.client, [&clock] { return CaptureServiceClient::isServiceRunning(clock); });
  d.makeFiles = [&clock](std::function<SessionDataChannel*()> current) -> std::shared_ptr<HostFileService> {
    return makeInAppFileService(clock, std::move(current));
  };
  d.hostName = [] { return QSysInfo::machineHostName(); };
  return d;
}

base::Result<std::shared_ptr<InAppHost>> InAppHost::makeForApp(SignalingService& signaling,
                                                               std::function<CaptureServiceClient&()> client,
                                                               SettingsNotifier& settings, NativeBridge& bridge,
                                                               Clock& clock) {
  VR_TRY(InAppHostDeps d, localHostingDeps(makeHostSignaling(signaling), std::move(client), clock));
  d.input = makeNativeInputInjector(bridge);
  d.power = makeNativeHostPowerController(bridge);
  d.stunUrls = [&settings] {
    std::vector<std::string> urls;
    for (const QString& host : settings.state().stunHosts) urls.push_back(("stun:" + host + ":19302").toStdString());
    return urls;
  };
  return std::make_shared<InAppHost>(std::move(d));
}

InAppHostHolder::InAppHostHolder(const std::function<base::Result<std::shared_ptr<InAppHost>>()>& make) {
  base::Result<std::shared_ptr<InAppHost>> made = make();
  if (made.ok()) {
    host_ = std::move(made).value();
    return;
  }
  logs::warning(QStringLiteral("HostService"),
                QStringLiteral("In-app hosting is not available: ") + QString::fromStdString(made.error()));
}

// Its steps that still hold the host end at their next resume.
InAppHostHolder::~InAppHostHolder() {
  if (host_) host_->dispose();
}

}  // namespace app
