// The viewer's signaling interface over the app's SignalingService: messages cross as JSON
// objects, failures as the service's error texts.
#include <QJsonDocument>

#include "messages/json.h"
#include "messages/value.h"
#include "messages/writer.h"
#include "app_context.h"
#include "session_signaling.h"
#include "signaling_service.h"
#include "viewer_context.h"

namespace app {

namespace {
QJsonObject toJson(const messages::Value& v) {
  std::string text = messages::to_json(v);
  return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

messages::Value toValue(const QJsonObject& o) {
  QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact);
  auto parsed = messages::parse_json_value(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
  if (!parsed) throw FormatError("Message cannot be written");
  return std::move(*parsed);
}

// The service's sends throw with its texts; the session sees them as state errors.
template <class Send>
void check(Send&& send) {
  try {
    send();
  } catch (const StateError&) {
    throw;
  } catch (const std::exception& e) {
    throw StateError(e.what());
  }
}

class Subscription final : public SignalingSubscription {
 public:
  QMetaObject::Connection messages, errors;
  void cancel() override {
    QObject::disconnect(messages);
    QObject::disconnect(errors);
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
  Future<void> connect() override {
    Promise<void> p;
    Future<void> attempt = s_.connect();
    attempt.then([p, attempt]() mutable {
      if (!attempt.failed()) p.resolve();
      else p.fail(StateError(errorText(attempt.error())));
    });
    return p.future();
  }
  std::shared_ptr<SignalingSubscription> subscribe(MessageHandler onMessage, ErrorHandler onError) override {
    auto sub = std::make_shared<Subscription>();
    sub->messages = QObject::connect(&s_, &SignalingService::messageReceived, &s_,
                                     [onMessage](const messages::Value& v) { onMessage(toJson(v)); });
    sub->errors = QObject::connect(&s_, &SignalingService::errorReceived, &s_, [onError](const QString& e) { onError(e); });
    return sub;
  }
  void send(const QJsonObject& message) override {
    check([&] { s_.send(toValue(message)); });
  }
  void registerViewer(const QString& name) override {
    check([&] { s_.registerViewer(name); });
  }
  void sendSdpAnswer(const QString& target, const QString& sdp, const std::optional<QString>& cid) override {
    check([&] { s_.sendSdpAnswer(target, sdp, cid); });
  }
  void sendIceCandidate(const QString& target, const QString& candidate, const std::optional<QString>& mid,
                        std::optional<int> index, const std::optional<QString>& cid) override {
    check([&] { s_.sendIceCandidate(target, candidate, mid, index, cid); });
  }
  void sendDisconnect() override {
    check([&] { s_.sendDisconnect(); });
  }
  void startFileTransport(const QString& target) override {
    check([&] { s_.startFileTransport(target); });
  }
  void startDataTransport(const QString& target) override {
    check([&] { s_.startDataTransport(target); });
  }
  std::vector<QJsonObject> consumePendingSdpOffers() override { return convert(s_.consumePendingSdpOffers()); }
  std::vector<QJsonObject> consumePendingIceCandidates() override { return convert(s_.consumePendingIceCandidates()); }
  void recacheSdpOffer(const QJsonObject& offer) override { s_.recacheSdpOffer(toValue(offer)); }
  void clearPendingMessages() override { s_.clearPendingMessages(); }

 private:
  static std::vector<QJsonObject> convert(const std::vector<messages::Value>& values) {
    std::vector<QJsonObject> out;
    out.reserve(values.size());
    for (const auto& v : values) out.push_back(toJson(v));
    return out;
  }
  SignalingService& s_;
};
}  // namespace

std::shared_ptr<SessionSignaling> makeSignalingServiceSession(SignalingService& service) {
  return std::make_shared<SignalingServiceSession>(service);
}

}  // namespace app
