// The viewer's session services without screens, for the road tests against a real host: signs
// in at the relay with the given token, connects by device id as the home screen does (reconnect
// info set), and reports what the session does. One command a line on stdin, lines out on stdout:
//
//   connect            -> "session <id>" once the connect flow resolved the host, or "connect-failed <text>"
//   frame              -> "frame <w> <h> <hex>": the latest picture's luma scaled to 64x36, or "frame 0 0 -"
//   audio on|off       -> setRemoteAudioEnabled, then "audio <on|off>"
//   companion          -> startCompanionTransport, then "companion asked"
//   disconnect         -> the session's and the manager's disconnect, then "disconnected"
//   quit
//
// At start: "stun-hosts <names>" as the settings give them. Unasked: "state <status> host=<bound host id>
// [error=<text>]" on every change, "channel <kind> <label> <open|closed>" as the session's channels come and change
// (kind: reliable, realtime, file, clipboard), "file-peer <yes|no>", "clipboard-asks <n>" (StartDataTransport sent).
//
//   velmora_viewer_road_driver --server URL --token T --device ID [--pin P] --config DIR
#include "logging/setup.h"  // before Qt

#include <QApplication>
#include <QCommandLineParser>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <string>

#include "media/picture_slot.h"
#include "app_settings.h"
#include "connection_manager.h"
#include "connection_service.h"
#include "core_services.h"
#include "method_channel.h"
#include "preferences.h"
#include "remote_session_service.h"
#include "remote_video_view.h"
#include "session_signaling.h"
#include "signaling_service.h"
#include "viewer_context.h"
#include "viewer_services.h"
#include "app_test_relay.h"

namespace {

using namespace app;

void out(const std::string& line) { std::cout << line << std::endl; }

const char* statusName(SessionStatus s) {
  switch (s) {
    case SessionStatus::disconnected: return "disconnected";
    case SessionStatus::connecting: return "connecting";
    case SessionStatus::connected: return "connected";
    case SessionStatus::reconnecting: return "reconnecting";
    case SessionStatus::error: return "error";
  }
  return "?";
}

// The picture's luma, area-averaged into 64x36 cells and stretched from video range to 0..255.
std::string thumbnail(const media::Picture& p) {
  static const char* hex = "0123456789abcdef";
  std::string cells;
  const int w = p.width(), h = p.height();
  const std::uint8_t* y = p.plane(0);
  const int stride = p.stride(0);
  for (int cy = 0; cy < 36; ++cy) {
    for (int cx = 0; cx < 64; ++cx) {
      int x0 = cx * w / 64, x1 = (cx + 1) * w / 64, y0 = cy * h / 36, y1 = (cy + 1) * h / 36;
      long sum = 0, n = 0;
      for (int yy = y0; yy < y1; yy += 2) {
        for (int xx = x0; xx < x1; xx += 2) {
          sum += y[static_cast<long>(yy) * stride + xx];
          ++n;
        }
      }
      long v = n ? sum / n : 0;
      v = std::clamp((v - 16) * 255 / 219, 0L, 255L);
      cells += hex[v >> 4];
      cells += hex[v & 15];
    }
  }
  return cells;
}

struct Driver {
  QString device, pin;
  std::shared_ptr<RemoteSessionNotifier> session;
  std::map<std::string, std::string> last;

  void report(const std::string& key, const std::string& line) {
    auto& seen = last[key];
    if (seen == line) return;
    seen = line;
    out(line);
  }

  void poll() {
    if (!session) return;
    const SessionState& s = session->state();
    std::string state = std::string("state ") + statusName(s.status) + " host=" + session->hostId().toStdString();
    if (s.errorMessage) state += " error=" + s.errorMessage->toStdString();
    report("state", state);
    auto channel = [&](const char* kind, const std::shared_ptr<SessionDataChannel>& c) {
      if (!c) return;
      report(kind,
             std::string("channel ") + kind + " " + c->label().toStdString() + (c->isOpen() ? " open" : " closed"));
    };
    channel("reliable", session->reliableChannel());
    channel("realtime", session->realtimeChannel());
    channel("file", session->fileChannel());
    channel("clipboard", session->clipboardChannel());
    report("file-peer", std::string("file-peer ") + (session->filePeer() ? "yes" : "no"));
  }
};

}  // namespace

namespace app::testing {
// The signaling seen by the viewer, with its StartDataTransport requests counted.
class RecordingSignaling final : public SessionSignaling {
 public:
  explicit RecordingSignaling(std::shared_ptr<SessionSignaling> inner) : inner_(std::move(inner)) {}
  int dataTransportAsks = 0;
  bool isConnected() const override { return inner_->isConnected(); }
  bool isTlsProtected() const override { return inner_->isTlsProtected(); }
  std::optional<QString> clientId() const override { return inner_->clientId(); }
  Future<base::Status> connect() override { return inner_->connect(); }
  std::shared_ptr<SignalingSubscription> subscribe(MessageHandler m, ErrorHandler e) override {
    return inner_->subscribe(std::move(m), std::move(e));
  }
  base::Status send(const messages::Value& message) override { return inner_->send(message); }
  base::Status registerViewer(const QString& name) override { return inner_->registerViewer(name); }
  base::Status sendSdpAnswer(const QString& t, const QString& sdp, const std::optional<QString>& c) override {
    return inner_->sendSdpAnswer(t, sdp, c);
  }
  base::Status sendIceCandidate(const QString& t, const QString& cand, const std::optional<QString>& mid,
                                std::optional<int> index, const std::optional<QString>& c) override {
    return inner_->sendIceCandidate(t, cand, mid, index, c);
  }
  base::Status sendDisconnect() override { return inner_->sendDisconnect(); }
  base::Status startFileTransport(const QString& t) override { return inner_->startFileTransport(t); }
  base::Status startDataTransport(const QString& t) override {
    ++dataTransportAsks;
    return inner_->startDataTransport(t);
  }
  std::vector<messages::Value> consumePendingSdpOffers() override { return inner_->consumePendingSdpOffers(); }
  std::vector<messages::Value> consumePendingIceCandidates() override { return inner_->consumePendingIceCandidates(); }
  void recacheSdpOffer(const messages::Value& offer) override { inner_->recacheSdpOffer(offer); }
  void clearPendingMessages() override { inner_->clearPendingMessages(); }

 private:
  std::shared_ptr<SessionSignaling> inner_;
};
}  // namespace app::testing

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QCommandLineParser args;
  args.addOptions({{"server", "relay URL", "url"},
                   {"token", "access token", "token"},
                   {"device", "host device id", "id"},
                   {"pin", "PIN", "pin"},
                   {"config", "settings folder (settings.ini)", "dir"}});
  args.process(application);

  // The app's settings from the settings file in --config (STUN hosts included); no secret store.
  Clock clock;
  testing::TestRunnerContext runner(clock);
  auto core =
      std::make_unique<CoreServices>(runner.context(), std::make_unique<Preferences>(args.value("config"), false));
  testing::TestPorts relayPorts(args.value("server"), args.value("token"));
  relayPorts.preferences->setValue("device_id", "viewer-road-driver");
  // Goes before the core, whose clock its timers are on.
  auto signalingService = std::make_unique<SignalingService>(relayPorts.ports, core->clock());
  SignalingService* signaling = signalingService.get();
  auto viewer = std::make_unique<ViewerServices>(*core, relayPorts.ports);
  auto& ctx = viewer->context();
  useAppSettings(ctx, core->settings(), core->nativeBridge(), core->textures(), core->channels().gameStreamVideo,
                 [signaling]() -> SignalingService& { return *signaling; });
  auto recording = std::make_shared<testing::RecordingSignaling>(makeSignalingServiceSession(*signaling));
  ctx.signaling = recording;
  out("stun-hosts " + ctx.currentSettings().stunHosts.join(",").toStdString());

  Driver d;
  d.device = args.value("device");
  d.pin = args.value("pin");
  ConnectionService& connections = viewer->connections();
  auto& sessions = viewer->sessions();

  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    d.poll();
    d.report("clipboard-asks", "clipboard-asks " + std::to_string(recording->dataTransportAsks));
  });
  poll.start(100);

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string buffer;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char chunk[512];
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      QCoreApplication::quit();
      return;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line == "connect") {
        auto f = connections.directConnectToDevice(d.device, d.pin, "auto");
        f.then([&d, &sessions](const base::Result<QString>& host) {
          if (!host.ok()) {
            out("connect-failed " + host.error());
            return;
          }
          // As the home screen: the session keeps the device and PIN for its reconnects.
          d.session = sessions.session(*host);
          d.session->setReconnectInfo(d.device, d.pin);
          out("session " + host->toStdString());
        });
      } else if (line == "frame") {
        const media::PictureSlot* slot = d.session ? viewer->pictures().slot(d.session->sessionId()) : nullptr;
        auto lease = slot ? slot->latest() : media::PictureSlot::Lease{};
        if (!lease) {
          out("frame 0 0 -");
        } else {
          out("frame " + std::to_string(lease->width()) + " " + std::to_string(lease->height()) + " " +
              thumbnail(*lease));
        }
      } else if (line == "audio on" || line == "audio off") {
        if (d.session) d.session->setRemoteAudioEnabled(line == "audio on");
        out(line);
      } else if (line == "companion") {
        if (d.session) d.session->startCompanionTransport();
        out("companion asked");
      } else if (line == "disconnect") {
        if (!d.session) {
          out("disconnected");
          continue;
        }
        auto down = d.session->disconnect();
        down.then([&sessions] {
          auto manager = sessions.connectionManager()->disconnect();
          manager.then([] { out("disconnected"); });
        });
      } else if (line == "quit") {
        QCoreApplication::quit();
      }
    }
  });
  int rc = application.exec();
  d.session.reset();
  viewer.reset();
  core.reset();
  return rc;
}
