// The viewer's signaling interface over the app's SignalingService: messages cross as they
// were read, failures as the service's error texts.
#include "messages/value.h"
#include "messages/writer.h"
#include "session_signaling.h"
#include "signaling_service.h"

#include <optional>

namespace app {

namespace {

class Subscription final : public SignalingSubscription {
 public:
  QMetaObject::Connection messages, errors;
  std::optional<SignalingService::Listening> listening;
  void cancel() override {
    QObject::disconnect(messages);
    QObject::disconnect(errors);
    listening.reset();
  }
  ~Subscription() override { cancel(); }
};

class SignalingServiceSession final : public SessionSignaling {
 public:
  explicit SignalingServiceSession(SignalingService& service) : s_(service) {}

  bool isConnected() const override { return s_.isConnected(); }
  bool isTlsProtected() const override { return s_.isTlsProtected(); }
  std::optional<QString> clientId() const override {
    return s_.clientId().isEmpty() ? std::nullopt : std::optional<QString>(s_.clientId());
  }
  Future<base::Status> connect() override { return s_.connect(); }
  std::shared_ptr<SignalingSubscription> subscribe(MessageHandler onMessage, ErrorHandler onError) override {
    auto sub = std::make_shared<Subscription>();
    sub->listening.emplace(s_);
    sub->messages = QObject::connect(&s_, &SignalingService::messageReceived, &s_,
                                     [onMessage](const messages::Value& v) { onMessage(v); });
    sub->errors =
        QObject::connect(&s_, &SignalingService::errorReceived, &s_, [onError](const QString& e) { onError(e); });
    return sub;
  }
  base::Status send(const messages::Value& message) override { return s_.send(message); }
  base::Status registerViewer(const QString& name) override { return s_.registerViewer(name); }
  base::Status sendSdpAnswer(const QString& target, const QString& sdp, const std::optional<QString>& cid) override {
    return s_.sendSdpAnswer(target, sdp, cid);
  }
  base::Status sendIceCandidate(const QString& target, const QString& candidate, const std::optional<QString>& mid,
                                std::optional<int> index, const std::optional<QString>& cid) override {
    return s_.sendIceCandidate(target, candidate, mid, index, cid);
  }
  base::Status sendDisconnect() override { return s_.sendDisconnect(); }
  base::Status startFileTransport(const QString& target) override { return s_.startFileTransport(target); }
  base::Status startDataTransport(const QString& target) override { return s_.startDataTransport(target); }
  std::vector<messages::Value> consumePendingSdpOffers() override { return s_.consumePendingSdpOffers(); }
  std::vector<messages::Value> consumePendingIceCandidates() override { return s_.consumePendingIceCandidates(); }
  void recacheSdpOffer(const messages::Value& offer) override { s_.recacheSdpOffer(offer); }
  void clearPendingMessages() override { s_.clearPendingMessages(); }

 private:
  SignalingService& s_;
};
}  // namespace

std::shared_ptr<SessionSignaling> makeSignalingServiceSession(SignalingService& service) {
  return std::make_shared<SignalingServiceSession>(service);
}

}  // namespace app
