#include "services/viewer_context.h"

#include "services/session_signaling.h"

namespace app {

namespace {
// Stands in until the app's signaling service is wired: never connected, so senders throw.
class UnconnectedSignaling final : public SessionSignaling {
 public:
  bool isConnected() const override { return false; }
  bool isTlsProtected() const override { return false; }
  std::optional<QString> clientId() const override { return std::nullopt; }
  Future<void> connect() override {
    Promise<void> p;
    p.fail(StateError("Not connected to signaling server"));
    return p.future();
  }
  std::shared_ptr<SignalingSubscription> subscribe(MessageHandler, ErrorHandler) override {
    struct None final : SignalingSubscription {
      void cancel() override {}
    };
    return std::make_shared<None>();
  }
  void send(const QJsonObject&) override { throw StateError("Not connected to signaling server"); }
  void registerViewer(const QString&) override { throw StateError("Not connected to signaling server"); }
  void sendSdpAnswer(const QString&, const QString&, const std::optional<QString>&) override {
    throw StateError("Not connected to signaling server");
  }
  void sendIceCandidate(const QString&, const QString&, const std::optional<QString>&, std::optional<int>,
                        const std::optional<QString>&) override {
    throw StateError("Not connected to signaling server");
  }
  void sendDisconnect() override {}
  void startFileTransport(const QString&) override { throw StateError("Not connected to signaling server"); }
  void startDataTransport(const QString&) override { throw StateError("Not connected to signaling server"); }
  std::vector<QJsonObject> consumePendingSdpOffers() override { return {}; }
  std::vector<QJsonObject> consumePendingIceCandidates() override { return {}; }
  void recacheSdpOffer(const QJsonObject&) override {}
  void clearPendingMessages() override {}
};
}  // namespace

ViewerContext::ViewerContext() = default;
ViewerContext::~ViewerContext() = default;

SessionSignaling& ViewerContext::signalingService() {
  if (!signaling) signaling = std::make_shared<UnconnectedSignaling>();
  return *signaling;
}

}  // namespace app
