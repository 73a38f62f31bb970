// What the viewer's services take from the rest of the app, in one place: the signaling
// connection, the peer factory, the settings they read, the GameStream route, the connect flow
// and the published pictures. The viewer's services fill it from the app's; tests put fakes in.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "async_task.h"

namespace app {

class Clock;
class GameStreamRoute;
class MethodChannel;
class NativeBridge;
class RemotePictures;
class SessionPeerFactory;
class SessionSignaling;
class SessionTrack;
class SettingsNotifier;
class SystemClipboard;
class SignalingService;
class TextureRegistrar;

// The settings fields the viewer reads (the app's AppSettings).
struct ViewerSettings {
  QString preferredCodec = "auto";
  QString streamResolution = "1080p";
  int streamFps = 60;
  int bitrate = 20000;
  bool clipboardSync = true;
  bool gameStreamEnabled = true;
  QString connectionMode = "auto";
  QStringList stunHosts;  // "stun:" + host + ":19302" each
};

struct DirectConnectOptions {
  std::function<void(const QString&)> onHostResolved;
  bool reuseExistingWebRtcSession = false;
  std::int64_t timeoutMs = 30000;
};

// Remote media of a session: decoding, playback and the latest picture (client/common/media).
class RemoteMediaSink {
 public:
  virtual ~RemoteMediaSink() = default;
  virtual void attachTrack(const std::shared_ptr<SessionTrack>& track) = 0;
  virtual void setAudioEnabled(bool enabled) = 0;
  virtual void detachAll() = 0;
};

class ViewerContext;
// The app's: the viewer reads the app's settings and hears their changes; the GameStream route
// goes through the native library, the runner's video channel and the signaling service's
// control requests.
void useAppSettings(ViewerContext& context, SettingsNotifier& settings, NativeBridge& bridge,
                    TextureRegistrar& textures, MethodChannel& gameStreamVideo,
                    std::function<SignalingService&()> signaling);

class ViewerContext : public QObject {
  Q_OBJECT

 public:
  explicit ViewerContext(Clock& clock);
  ~ViewerContext() override;

  // Every viewer service's "now" and timers.
  Clock& clock;
  std::shared_ptr<SessionSignaling> signaling;
  std::shared_ptr<SessionPeerFactory> peers;
  std::shared_ptr<GameStreamRoute> gameStream;
  std::function<ViewerSettings()> settings;
  // The app's signaling service, behind `signaling` when no test put one in.
  std::function<SignalingService&()> appSignaling;
  // Where the sessions publish their latest pictures for the remote screen (none: unpublished).
  RemotePictures* pictures = nullptr;
  // The system clipboard the sessions' clipboard exchange uses (none: no system clipboard).
  SystemClipboard* clipboard = nullptr;
  // The connect flow (ConnectionService::directConnectToDevice unless a test replaces it).
  std::function<Future<base::Result<QString>>(const QString& deviceId, const QString& pin, const QString& codec,
                                              DirectConnectOptions options)>
      directConnect;
  // Collects the app's log files and POSTs them to the upload address (https, the configured
  // server's origin only); `done` gets the failure's text, or nothing. Unset: no upload.
  std::function<void(const QString& uploadUrl, const QString& uploadToken, const QString& requestId,
                     std::function<void(const std::optional<QString>&)> done)>
      uploadDiagnosticLogs;
  // A media sink per session; unset: the stack's tracks are decoded and played by playback::RemoteMedia.
  std::function<std::unique_ptr<RemoteMediaSink>(const QString& sessionId)> makeMediaSink;

  ViewerSettings currentSettings() const { return settings ? settings() : ViewerSettings{}; }
  // The one put in, else the app's signaling service.
  SessionSignaling& signalingService();
  // The peers of client/common/rtc unless a test put its own in.
  SessionPeerFactory& peerFactory();
  // Pays the first peer connection's start-up (plugins, the DTLS certificate) on a thread of its
  // own, once: made on the event loop, it froze the loop for hundreds of milliseconds, and with it
  // the GameStream picture whose first frame had just come (the clipboard companion is made then).
  void warmUpPeers();
  // Done once that start-up has been paid (at once when none is under way), so that a peer made
  // meanwhile waits for it off the loop instead of paying it again on the loop.
  Future<void> peersWarm() const { return warm_.future(); }

 signals:
  void settingsChanged();

 private:
  std::thread warmUp_;
  Promise<void> warm_;
};

}  // namespace app
