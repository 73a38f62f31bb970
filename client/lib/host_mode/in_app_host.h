// Local host mode: the app itself is the host. It registers over the app's signaling connection,
// admits one viewer at a time, sends this computer's screen on a peer connection of its own with
// the channels "input-reliable", "input-realtime" and "file", injects the viewer's input here and
// tears the session down when the viewer leaves. Everything runs on the Qt loop; each step
// carries the lifecycle generation of its start and gives up once that is retired, and every
// handler of a peer or channel compares its own object with the current one.
// Why one class of this size: admission, the main peer and the file-only transport share the
// one active viewer and the one lifecycle; the peer and the file-only transport are parts of
// their own (in_app_main_peer.h, in_app_file_transport.h), admission is what remains here.
#pragma once

#include <QObject>
#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "base/result.h"
#include "messages/value.h"
#include "async_task.h"
#include "capture_service_client.h"
#include "host_service.h"
#include "ice_candidate_safety.h"
#include "in_app_peer_host.h"
#include "remote_input_key_ledger.h"
#include "session_lifecycle.h"
#include "session_peer.h"
#include "signaling_service.h"

namespace app {

class Clock;
class InAppFileOnlyTransport;
class InAppMainPeer;
class NativeBridge;
class SettingsNotifier;

// The signaling connection as local hosting uses it.
class HostSignaling {
 public:
  virtual ~HostSignaling() = default;
  virtual Future<base::Status> connect() = 0;
  virtual Future<void> close() = 0;
  // Incoming messages go to fn until the returned cancel runs.
  virtual std::function<void()> subscribe(std::function<void(const messages::Value&)> fn) = 0;
  virtual QString clientId() const = 0;
  virtual bool isTlsProtected() const = 0;
  // The senders fail when not connected.
  virtual base::Status registerHost(const QString& deviceName, const GameStreamHostDetails& gameStream) = 0;
  virtual base::Status acceptConnection(const QString& viewerId, std::optional<std::int64_t> expiresAtMs,
                                        const std::optional<QString>& hostId,
                                        const std::optional<QString>& launchToken) = 0;
  virtual base::Status rejectConnection(const QString& viewerId) = 0;
  virtual base::Status sendSdpOffer(const QString& targetId, const QString& sdp,
                                    const std::optional<QString>& connectionId) = 0;
  virtual base::Status sendIceCandidate(const QString& targetId, const QString& candidate,
                                        const std::optional<QString>& sdpMid, const std::optional<int>& sdpMLineIndex,
                                        const std::optional<QString>& connectionId) = 0;
  virtual base::Status sendDisconnect() = 0;
  virtual base::Status sendGameStreamControlResponse(const QString& targetId, const QString& requestId,
                                                     std::int64_t statusCode, const QString& body) = 0;
};
std::unique_ptr<HostSignaling> makeHostSignaling(SignalingService& service);

// The screen as a local media stream: its video tracks go onto the viewer's peer connection.
class LocalScreenStream {
 public:
  virtual ~LocalScreenStream() = default;
  virtual int trackCount() const = 0;
  // Adds every track to the peer. Gives the kinds added ("video").
  virtual base::Result<std::vector<QString>> addTracksTo(SessionPeer& peer) = 0;
  // The peer connected (true) or lost it (false): frames are sent only while connected.
  virtual void setConnected(bool connected) = 0;
  virtual void stop() = 0;
};

struct ScreenSource {
  QString id;
  bool isScreen = true;  // else a window
};

class ScreenCaptureSource {
 public:
  virtual ~ScreenCaptureSource() = default;
  // Screens and windows; the display's error when they cannot be listed.
  virtual base::Result<std::vector<ScreenSource>> listSources() = 0;
  // Opens the display stream for the source at fps; the error when it cannot be captured.
  virtual Future<base::Result<std::shared_ptr<LocalScreenStream>>> open(const ScreenSource& source, int fps) = 0;
};
// XRandR monitors of $DISPLAY, captured in this process with the host's encoder (H.264).
std::shared_ptr<ScreenCaptureSource> makeX11ScreenCapture(Clock& clock);

// Input on this computer (the process's NativeBridge in the app).
class HostInputInjector {
 public:
  virtual ~HostInputInjector() = default;
  virtual void injectMouseMove(int x, int y, bool absolute) = 0;
  virtual void injectMouseButton(int button, bool pressed) = 0;
  virtual void injectKey(int keyCode, int scanCode, bool pressed) = 0;
  // Whole notches, positive up (the wheel's own sense).
  virtual void injectMouseScroll(int notches) = 0;
  virtual bool injectText(const QString& text) = 0;
  // The screen's size in pixels, for absolute positions; zero when unknown.
  virtual std::pair<int, int> screenSize() = 0;
};
std::shared_ptr<HostInputInjector> makeNativeInputInjector(NativeBridge& bridge);

// Wakes the display and keeps it awake while a viewer is admitted.
class HostPowerController {
 public:
  virtual ~HostPowerController() = default;
  virtual bool activateRemoteDisplay() = 0;
  virtual bool clearRemoteDisplay() = 0;
};
// NativeBridge's keepDisplayActive and clearDisplayActive.
std::shared_ptr<HostPowerController> makeNativeHostPowerController(NativeBridge& bridge);

// The host service's GameStream host, as local hosting uses it.
class GameStreamHostController {
 public:
  virtual ~GameStreamHostController() = default;
  virtual Future<CaptureResponse> start(const QString& serverName) = 0;
  virtual Future<CaptureResponse> stop() = 0;
  virtual Future<CaptureResponse> authorize(const QString& clientId, const QString& hostId) = 0;
  virtual Future<CaptureResponse> revoke(const QString& clientId) = 0;
  virtual Future<CaptureResponse> control(const QString& viewerId, const QString& path,
                                          const QMap<QString, QString>& query) = 0;
};
// Over the shared control-port client, with `probe` telling whether the port is open.
std::shared_ptr<GameStreamHostController> makeControlPortGameStreamHostController(
    std::function<CaptureServiceClient&()> client, std::function<Future<bool>()> probe);

// The file protocol's requests beyond the steering replies (listing, uploads, downloads).
class HostFileService {
 public:
  virtual ~HostFileService() = default;
  virtual void handleText(SessionDataChannel* channel, const messages::Value& message) = 0;
  virtual void handleBinary(SessionDataChannel* channel, const std::vector<std::uint8_t>& bytes) = 0;
  // The session ended: uploads are aborted, downloads stop at their next chunk.
  virtual void endSession() = 0;
};

struct InAppHostDeps {
  std::shared_ptr<HostSignaling> signaling;
  std::shared_ptr<SessionPeerFactory> peers;
  std::shared_ptr<ScreenCaptureSource> screen;
  std::shared_ptr<HostInputInjector> input;
  std::shared_ptr<HostPowerController> power;
  std::shared_ptr<GameStreamHostController> gameStream;
  std::shared_ptr<HostFileService> files;
  // Makes the file service over the host's current file channel (when `files` is not given).
  std::function<std::shared_ptr<HostFileService>(std::function<SessionDataChannel*()>)> makeFiles;
  std::function<QString()> hostName;
  // "stun:" + host + ":19302" URLs; empty for none.
  std::function<std::vector<std::string>()> stunUrls;
  // Control-port steps of the delayed fallback's codec.
  std::function<CaptureServiceClient&()> client;
};

// Everything but the STUN servers, input and power, over this signaling and control-port client:
// the rtc peers, the X display, the control port's GameStream host, the files.
base::Result<InAppHostDeps> localHostingDeps(std::shared_ptr<HostSignaling> signaling,
                                             std::function<CaptureServiceClient&()> client, Clock& clock);

inline constexpr int kMaxPendingHostCandidates = 256;

// The main peer's channels.
struct InAppPeerChannels {
  std::shared_ptr<SessionDataChannel> reliable, realtime, file;
};
inline constexpr int kLocalCaptureFps = 30;

// Its parts are the main peer (InAppMainPeer) and the file-only transport
// (InAppFileOnlyTransport). Still above the app's size for one class (about 950 lines over three
// files): admission, the GameStream relay, input and the session's start and teardown stay here,
// as they read and change the same session (the active viewer, the published state) in the same
// steps and have no state of their own to take along.
class InAppHost : public LocalHosting, private InAppMainPeerHost, public std::enable_shared_from_this<InAppHost> {
 public:
  explicit InAppHost(InAppHostDeps deps);
  ~InAppHost() override;
  // Closes its gate and its parts': nothing of the host runs from now on. The destructor calls it.
  void dispose();
  // The app's one in-app host, over its signaling service, control-port client, settings' STUN
  // hosts, NativeBridge and X display.
  static base::Result<std::shared_ptr<InAppHost>> makeForApp(SignalingService& signaling,
                                                             std::function<CaptureServiceClient&()> client,
                                                             SettingsNotifier& settings, NativeBridge& bridge,
                                                             Clock& clock);

  void attach(LocalHostingLink* link, LifecycleTicket linkLife) override {
    link_ = link;
    linkLife_.emplace(std::move(linkLife));
  }
  Future<bool> start(int generation) override;
  Future<void> stop() override;
  void disconnectViewer() override;

  // Tests.
  const std::optional<QString>& activeViewerId() const override { return activeViewerId_; }
  bool hasPeer() const;
  SessionPeer* peer() const;
  int pendingCandidates() const;
  int runningHandlers() const { return static_cast<int>(handlers_.size()); }
  RemoteInputKeyLedger& ledger() { return ledger_; }
  void handleInputMessage(const QString& text) override;
  SessionDataChannel* fileChannel() const { return fileChannel_.get(); }

 private:
  using Channels = InAppPeerChannels;

  // Host mode, while it is there.
  LocalHostingLink* link() const { return linkLife_ && linkLife_->current() ? link_ : nullptr; }
  bool current(int generation) const override {
    LocalHostingLink* l = link();
    return l && l->lifecycleCurrent(generation);
  }
  void peerConnected() override;
  void peerLost() override;
  void peerStepFailed(const base::Err& error) override;
  void publish(HostState s);
  HostState latest() const;
  HostState waitingState(const std::optional<QString>& code) const;
  void publishError(const QString& message);

  Future<bool> startLocal(int generation);
  Future<void> rollbackFailedStart();
  Future<std::optional<CaptureResponse>> startGameStreamFastPath(QString serverName);
  Future<void> stopGameStreamAfterFailedHostStart();
  void cancelSubscription();
  Future<void> quiesceHandlers();

  void onSignalingMessage(const messages::Value& message, int generation);
  Future<void> handleSignalingMessage(messages::Value message, int generation);
  void publishRegistration(const messages::Value& payload);
  Future<void> handleStartFileTransport(messages::Value payload, int generation);
  Future<void> handlePeerDisconnected(messages::Value payload);
  Future<void> admitViewer(messages::Value payload, int generation);
  Future<std::optional<HostState>> claimViewer(QString id, QString name, int generation);
  Future<bool> wakeDisplayFor(QString id, std::optional<QString> code, int generation);
  void logAdmissionRoute(bool first, bool authorized, bool tls, const QString& hostClientId) const;
  Future<bool> authorizeGameStream(QString id, QString hostClientId, int generation,
                                   std::optional<CaptureResponse>& grant);
  Future<void> revokeDroppedGrant(QString id, QString failureText);
  Future<void> handleWebRtcFallback(messages::Value payload, int generation);
  Future<void> handleGameStreamControlRequest(messages::Value payload, int generation);
  Future<bool> prepareDisplayForConnection(int generation);

  Future<void> ensureWebRtcStarted(int generation);
  Future<void> runWebRtcStart(int generation);
  Future<base::Status> startWebRtc(int generation);
  Future<base::Result<bool>> registerLocal(QString name, int generation);
  Future<base::Status> setupScreenCapture();
  Future<base::Result<std::shared_ptr<LocalScreenStream>>> openScreen();
  Future<void> handleViewerDisconnected(bool updateState);
  Future<void> runTeardown(bool updateState);
  struct DetachedSession {
    std::optional<QString> viewer;
    Channels channels;
    std::shared_ptr<LocalScreenStream> stream;
    std::shared_ptr<SessionPeer> peer;
  };
  DetachedSession detachSession();
  void closeViewerChannels(const Channels& channels);
  Future<void> revokeViewer(QString viewer);
  Future<void> closeViewerPeer(std::shared_ptr<SessionPeer> peer);
  void releaseHeldInput();

  void handleFileText(SessionDataChannel* channel, const QString& text) override;
  void handleFileBinary(SessionDataChannel* channel, const std::vector<std::uint8_t>& bytes) override;

  InAppHostDeps deps_;
  InAppFileChannel fileChannel_;
  std::unique_ptr<InAppMainPeer> main_;
  std::unique_ptr<InAppFileOnlyTransport> fileOnly_;  // connection id "file"
  std::shared_ptr<HostFileService> files_;
  LocalHostingLink* link_ = nullptr;
  std::optional<LifecycleTicket> linkLife_;  // host mode's life: link_ is not used once it is gone
  SessionLifecycleGate gate_;                // closed first in the destructor

  bool started_ = false;
  std::function<void()> subscription_;
  std::map<std::uint64_t, Future<void>> handlers_;
  std::uint64_t nextHandler_ = 0;
  bool gameStreamStarted_ = false;

  std::optional<QString> activeViewerId_;
  std::optional<Future<void>> webRtcStart_;
  std::optional<Future<void>> teardown_;

  RemoteInputKeyLedger ledger_;
  std::set<int> heldButtons_;
  int scrollRemainder_ = 0;
};

// The app's one in-app host, kept by host mode's services (none when it cannot be made).
class InAppHostHolder : public QObject {
  Q_OBJECT
 public:
  explicit InAppHostHolder(const std::function<base::Result<std::shared_ptr<InAppHost>>()>& make);
  ~InAppHostHolder() override;
  InAppHost* host() const { return host_.get(); }

 private:
  std::shared_ptr<InAppHost> host_;
};

// Absolute pointer positions arrive in the viewer's space; both sizes positive scale them.
std::pair<int, int> scaleToScreen(int x, int y, std::optional<int> fromWidth, std::optional<int> fromHeight,
                                  std::pair<int, int> screen);

}  // namespace app
