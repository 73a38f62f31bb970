// Scripted stand-ins for the signaling connection and the WebRTC stack, and a paused client
// clock that moves one millisecond at a time with the loop drained in between.
#pragma once

// Before Qt: its emit macro would rewrite logging::emit.
#include "logging/setup.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async_task.h"
#include "log_capture.h"
#include "clock.h"
#include "session_peer.h"
#include "session_signaling.h"
#include "messages/json.h"
#include "messages/value.h"
#include "messages/writer.h"

namespace app::testing {

// Moves the paused clock on by ms, draining the loop after every millisecond, so that a step's
// continuation runs at the time it was due.
inline void advance(Clock& clock, std::int64_t ms) {
  drainMicrotasks();
  for (std::int64_t i = 0; i < ms; ++i) {
    clock.advance(1);
    drainMicrotasks();
  }
}

// What happened, in order, across fakes (channel and peer closes).
struct EventLog {
  std::vector<std::string> events;
  void add(std::string e) { events.push_back(std::move(e)); }
  int indexOf(const std::string& e) const {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i] == e) return static_cast<int>(i);
    }
    return -1;
  }
};

class FakeChannel final : public SessionDataChannel {
 public:
  FakeChannel(QString label, EventLog* log) : label_(std::move(label)), log_(log) {}
  QString label() const override { return label_; }
  rtc::DataChannelState state() const override { return state_; }
  base::Status sendText(const QString& text) override {
    if (state_ != rtc::DataChannelState::Open) return base::Err("channel not open");
    sent.push_back(text);
    return base::ok();
  }
  std::uint64_t bufferedAmount() const override { return 0; }
  Future<void> close() override {
    log_->add("close channel " + label_.toStdString());
    if (!hangClose) {
      state_ = rtc::DataChannelState::Closed;
      closing.resolve();
    }
    return closing.future();
  }
  void open() {
    state_ = rtc::DataChannelState::Open;
    if (onStateChange) onStateChange(state_);
  }

  bool hangClose = false;
  Promise<void> closing;
  std::vector<QString> sent;

 private:
  QString label_;
  EventLog* log_;
  rtc::DataChannelState state_ = rtc::DataChannelState::Connecting;
};

class FakeTrack final : public SessionTrack {
 public:
  FakeTrack(QString id, rtc::MediaKind kind, QString stream = {})
      : id_(std::move(id)), kind_(kind), stream_(std::move(stream)) {}
  QString id() const override { return id_; }
  rtc::MediaKind kind() const override { return kind_; }
  QString streamId() const override { return stream_; }
  void setEnabled(bool e) override { enabled_ = e; }
  bool enabled() const override { return enabled_; }
  void stop() override { stopped = true; }
  bool stopped = false;

 private:
  QString id_;
  rtc::MediaKind kind_;
  QString stream_;
  bool enabled_ = true;
};

class FakePeer final : public SessionPeer {
 public:
  FakePeer(int n, EventLog* log) : n_(n), log_(log) {}
  Future<base::Status> setRemoteDescription(rtc::SdpType, const QString& sdp) override {
    remoteSdp = sdp;
    if (hangRemote) return hungRemote.future();
    return completedFuture(refusal("remote"));
  }
  Future<base::Result<QString>> createAnswer() override {
    if (base::Status refused = refusal("answer"); !refused.ok()) return failedStep<QString>(refused.err());
    return completedFuture(base::Result<QString>(QString("v=0\r\nanswer %1\r\n").arg(n_)));
  }
  Future<base::Status> setLocalDescription(rtc::SdpType, const QString& sdp) override {
    localSdp = sdp;
    return completedFuture(refusal("local"));
  }
  Future<base::Status> addIceCandidate(const SessionIceCandidate& c) override {
    added.push_back(c);
    return completedFuture(base::ok());
  }
  Future<void> close() override {
    log_->add("close peer " + std::to_string(n_));
    closed = true;
    if (!hangClose) closing.resolve();
    return closing.future();
  }
  Future<rtc::StatsReport> getStats() override { return completedFuture(stats); }
  rtc::StatsReport stats;
  std::shared_ptr<FakeChannel> announce(const QString& label) {
    auto ch = std::make_shared<FakeChannel>(label, log_);
    if (onDataChannel) onDataChannel(ch);
    return ch;
  }

  int number() const { return n_; }
  base::Status refusal(const std::string& step) const {
    auto it = refuse.find(step);
    if (it == refuse.end()) return base::ok();
    return base::Err(it->second);
  }
  bool hangRemote = false;
  bool hangClose = false;
  bool closed = false;
  Promise<base::Status> hungRemote;
  // Steps ("remote", "answer", "local") that fail with the text given.
  std::map<std::string, std::string> refuse;
  Promise<void> closing;
  QString remoteSdp, localSdp;
  std::vector<SessionIceCandidate> added;

 private:
  int n_;
  EventLog* log_;
};

class FakePeerFactory final : public SessionPeerFactory {
 public:
  explicit FakePeerFactory(EventLog* log) : log_(log) {}
  base::Result<std::shared_ptr<SessionPeer>> create(const SessionPeerConfig& config) override {
    configs.push_back(config);
    if (failNext) return base::Err(*std::exchange(failNext, std::nullopt));
    auto p = std::make_shared<FakePeer>(static_cast<int>(made.size()) + 1, log_);
    if (hangNextClose) p->hangClose = true;
    if (hangNextRemote) p->hangRemote = true;
    hangNextRemote = false;
    made.push_back(p);
    return std::shared_ptr<SessionPeer>(p);
  }
  std::vector<QString> videoReceiverMimeTypes() override { return mimeTypes; }
  std::vector<SessionPeerConfig> configs;  // each create()'s, in order
  // Lets every hung close end, so nothing is left waiting when a test finishes.
  void releaseAll() {
    for (auto& p : made) {
      p->closing.resolve();
      p->hungRemote.resolve(base::ok());
    }
  }

  std::vector<std::shared_ptr<FakePeer>> made;
  std::vector<QString> mimeTypes{"video/h264"};
  bool hangNextClose = false;
  bool hangNextRemote = false;
  std::optional<std::string> failNext;  // the next create() fails with this text

 private:
  EventLog* log_;
};

// Tests write and look at messages as Qt's JSON objects; the session sees them as the app reads
// them off the socket.
inline messages::Value valueOf(const QJsonObject& o) {
  const QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Compact);
  auto parsed = messages::parse_json_value(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
  return parsed ? std::move(*parsed) : messages::Value();
}
inline QJsonObject jsonOf(const messages::Value& v) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(messages::to_json(v))).object();
}
inline std::vector<messages::Value> valuesOf(const std::vector<QJsonObject>& list) {
  std::vector<messages::Value> out;
  for (const QJsonObject& o : list) out.push_back(valueOf(o));
  return out;
}

class FakeSignaling final : public SessionSignaling {
 public:
  struct Sub final : SignalingSubscription {
    FakeSignaling* owner;
    MessageHandler onMessage;
    ErrorHandler onError;
    bool cancelled = false;
    void cancel() override { cancelled = true; }
  };

  bool isConnected() const override { return connected; }
  bool isTlsProtected() const override { return tls; }
  std::optional<QString> clientId() const override { return client; }
  Future<base::Status> connect() override {
    if (refuseConnect) return failedStep<void>(base::Err(*refuseConnect));
    return completedFuture(base::ok());
  }
  std::optional<std::string> refuseConnect;  // connect() fails with this text
  std::shared_ptr<SignalingSubscription> subscribe(MessageHandler m, ErrorHandler e) override {
    auto s = std::make_shared<Sub>();
    s->owner = this;
    s->onMessage = std::move(m);
    s->onError = std::move(e);
    subs.push_back(s);
    return s;
  }
  base::Status send(const messages::Value& message) override { return send(jsonOf(message)); }
  base::Status send(const QJsonObject& message) {
    if (!connected) return base::Err("Not connected to signaling server");
    sent.push_back(message);
    return base::ok();
  }
  base::Status registerViewer(const QString& name) override {
    return send(QJsonObject{{"type", "RegisterViewer"}, {"payload", QJsonObject{{"device_name", name}}}});
  }
  base::Status sendSdpAnswer(const QString& target, const QString& sdp, const std::optional<QString>& cid) override {
    QJsonObject p{{"target_id", target}, {"sdp", sdp}};
    if (cid) p["connection_id"] = *cid;
    return send(QJsonObject{{"type", "SdpAnswer"}, {"payload", p}});
  }
  base::Status sendIceCandidate(const QString& target, const QString& candidate, const std::optional<QString>& mid,
                                std::optional<int> index, const std::optional<QString>& cid) override {
    QJsonObject p{{"target_id", target},
                  {"candidate", candidate},
                  {"sdp_mid", mid ? QJsonValue(*mid) : QJsonValue()},
                  {"sdp_m_line_index", index ? QJsonValue(*index) : QJsonValue()}};
    if (cid) p["connection_id"] = *cid;
    return send(QJsonObject{{"type", "IceCandidate"}, {"payload", p}});
  }
  base::Status sendDisconnect() override {
    if (connected) sent.push_back(QJsonObject{{"type", "Disconnect"}, {"payload", QJsonValue()}});
    return base::ok();
  }
  base::Status startFileTransport(const QString& target) override {
    return send(QJsonObject{{"type", "StartFileTransport"}, {"payload", QJsonObject{{"target_id", target}}}});
  }
  base::Status startDataTransport(const QString& target) override {
    return send(QJsonObject{{"type", "StartDataTransport"}, {"payload", QJsonObject{{"target_id", target}}}});
  }
  std::vector<messages::Value> consumePendingSdpOffers() override { return valuesOf(std::exchange(pendingOffers, {})); }
  std::vector<messages::Value> consumePendingIceCandidates() override {
    return valuesOf(std::exchange(pendingCandidates, {}));
  }
  void recacheSdpOffer(const messages::Value& offer) override { pendingOffers.push_back(jsonOf(offer)); }
  void clearPendingMessages() override {
    ++clears;
    pendingOffers.clear();
    pendingCandidates.clear();
  }

  // Delivers a message to every live listener, as the server relays it.
  void deliver(const QJsonObject& message) {
    const messages::Value value = valueOf(message);
    auto now = subs;
    for (auto& s : now) {
      if (!s->cancelled) s->onMessage(value);
    }
  }
  int count(const QString& type) const {
    int n = 0;
    for (const auto& m : sent) n += m.value("type").toString() == type ? 1 : 0;
    return n;
  }
  std::vector<QJsonObject> ofType(const QString& type) const {
    std::vector<QJsonObject> out;
    for (const auto& m : sent) {
      if (m.value("type").toString() == type) out.push_back(m);
    }
    return out;
  }

  bool connected = true;
  bool tls = true;
  std::optional<QString> client = QString("viewer-1");
  std::vector<std::shared_ptr<Sub>> subs;
  std::vector<QJsonObject> sent;
  std::vector<QJsonObject> pendingOffers, pendingCandidates;
  int clears = 0;
};

inline QJsonObject message(const QString& type, QJsonObject payload) {
  return QJsonObject{{"type", type}, {"payload", payload}};
}

inline QString offerSdp() {
  return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n"
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:1\r\nm=application 9 UDP/DTLS/SCTP "
         "webrtc-datachannel\r\na=mid:2\r\n";
}

// Every log line of the services at all levels, looked up by a part of its text.
class ServiceLogCapture {
 public:
  bool has(const std::string& text) const { return capture_.has(QString::fromStdString(text)); }
  int count(const std::string& text) const { return capture_.count(QString::fromStdString(text)); }

 private:
  LogCapture capture_;
};

}  // namespace app::testing
