// What the viewer session and the connect flow need of the client's one signaling connection.
// The app's SignalingService provides it; tests hand in a scripted one. Messages are
// {"type", "payload"} objects as they travel on the WebSocket.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "async_task.h"
#include "messages/value.h"

namespace app {

// A listener on the received-message broadcast; cancel() stops delivery at once.
class SignalingSubscription {
 public:
  virtual ~SignalingSubscription() = default;
  virtual void cancel() = 0;
};

class SessionSignaling {
 public:
  using MessageHandler = std::function<void(const messages::Value&)>;
  using ErrorHandler = std::function<void(const QString&)>;

  virtual ~SessionSignaling() = default;

  virtual bool isConnected() const = 0;
  virtual bool isTlsProtected() const = 0;
  // The client id of the last accepted Registered message.
  virtual std::optional<QString> clientId() const = 0;
  // Ends when the socket is open (at once when it is).
  virtual Future<base::Status> connect() = 0;

  virtual std::shared_ptr<SignalingSubscription> subscribe(MessageHandler onMessage, ErrorHandler onError) = 0;

  // Senders fail "Not connected to signaling server" while not connected, except
  // sendDisconnect, which then does nothing.
  virtual base::Status send(const messages::Value& message) = 0;
  virtual base::Status registerViewer(const QString& deviceName) = 0;
  virtual base::Status sendSdpAnswer(const QString& targetId, const QString& sdp,
                                     const std::optional<QString>& connectionId) = 0;
  virtual base::Status sendIceCandidate(const QString& targetId, const QString& candidate,
                                        const std::optional<QString>& sdpMid, std::optional<int> sdpMLineIndex,
                                        const std::optional<QString>& connectionId) = 0;
  virtual base::Status sendDisconnect() = 0;
  virtual base::Status startFileTransport(const QString& targetId) = 0;
  virtual base::Status startDataTransport(const QString& targetId) = 0;

  // Offers and candidates that arrived before any session listened.
  virtual std::vector<messages::Value> consumePendingSdpOffers() = 0;
  virtual std::vector<messages::Value> consumePendingIceCandidates() = 0;
  virtual void recacheSdpOffer(const messages::Value& offer) = 0;
  virtual void clearPendingMessages() = 0;
};

class SignalingService;
// The app's one signaling connection seen through this interface.
std::shared_ptr<SessionSignaling> makeSignalingServiceSession(SignalingService& service);

}  // namespace app
