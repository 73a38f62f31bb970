// The viewer's view of a WebRTC peer connection (answerer) and its data channels and tracks.
// The real one wraps client/common/rtc with its events posted to the Qt loop; tests use fakes
// whose steps they complete by hand.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "rtc/data_channel.h"
#include "rtc/stats.h"
#include "rtc/types.h"
#include "async_task.h"

namespace rtc {
class TrackRemote;
class TrackLocalStaticSample;
class RtpSender;
class Api;
}  // namespace rtc

namespace app {

class SessionDataChannel {
 public:
  virtual ~SessionDataChannel() = default;
  virtual QString label() const = 0;
  virtual rtc::DataChannelState state() const = 0;
  bool isOpen() const { return state() == rtc::DataChannelState::Open; }
  virtual base::Status sendText(const QString& text) = 0;
  // A channel without binary sends (a test's) refuses them.
  virtual base::Status sendBinary(std::span<const std::uint8_t> data) {
    (void)data;
    return base::Err(base::ErrorKind::unsupported, "binary send not supported");
  }
  virtual std::uint64_t bufferedAmount() const = 0;
  // The remote address of the selected ICE pair of the connection the channel runs on, when its
  // remote candidate is the peer's host or server-reflexive one; none when not known, and none
  // through a relay (the TURN server is not the peer).
  virtual Future<std::optional<QString>> remoteAddress() { return completedFuture(std::optional<QString>()); }
  // Ends when the channel reports it closed.
  virtual Future<void> close() = 0;

  std::function<void(rtc::DataChannelState)> onStateChange;
  std::function<void(const QString&)> onTextMessage;
  std::function<void(const std::vector<std::uint8_t>&)> onBinaryMessage;
  void clearHandlers() {
    onStateChange = nullptr;
    onTextMessage = nullptr;
    onBinaryMessage = nullptr;
  }
};

class SessionTrack {
 public:
  virtual ~SessionTrack() = default;
  virtual QString id() const = 0;
  virtual rtc::MediaKind kind() const = 0;
  virtual QString streamId() const = 0;
  virtual void setEnabled(bool enabled) = 0;
  virtual bool enabled() const = 0;
  virtual void stop() = 0;
  // The stack's track, for the remote media path; none for fakes.
  virtual std::shared_ptr<rtc::TrackRemote> rtcTrack() const { return nullptr; }
};

// Tracks grouped by msid ("remote-" + host id when the host names none).
struct RemoteMediaStream {
  QString id;
  std::vector<std::shared_ptr<SessionTrack>> tracks;
  bool hasVideo() const;
  std::vector<std::shared_ptr<SessionTrack>> audioTracks() const;
  bool hasTrack(const QString& trackId) const;
};

struct SessionIceCandidate {
  QString candidate;
  std::optional<QString> sdpMid;
  std::optional<int> sdpMLineIndex;
};

class SessionPeer {
 public:
  virtual ~SessionPeer() = default;
  virtual Future<base::Status> setRemoteDescription(rtc::SdpType type, const QString& sdp) = 0;
  virtual Future<base::Result<QString>> createAnswer() = 0;
  virtual Future<base::Status> setLocalDescription(rtc::SdpType type, const QString& sdp) = 0;
  virtual Future<base::Status> addIceCandidate(const SessionIceCandidate& candidate) = 0;
  // Ends once the stack let the connection go; never fails.
  virtual Future<void> close() = 0;
  // The connection's statistics in the W3C shape.
  virtual Future<rtc::StatsReport> getStats() { return completedFuture(rtc::StatsReport{}); }

  // The offering side (the in-app host); each fails where the peer cannot.
  virtual Future<base::Result<QString>> createOffer() {
    return failedStep<QString>(base::Err(base::ErrorKind::unsupported, "offers not supported"));
  }
  virtual base::Result<std::shared_ptr<SessionDataChannel>> createDataChannel(const QString& label,
                                                                              const rtc::DataChannelInit& init) {
    (void)label;
    (void)init;
    return base::Err(base::ErrorKind::unsupported, "data channels not supported");
  }
  virtual base::Result<std::shared_ptr<rtc::RtpSender>> addLocalTrack(
      std::shared_ptr<rtc::TrackLocalStaticSample> track) {
    (void)track;
    return base::Err(base::ErrorKind::unsupported, "local tracks not supported");
  }

  std::function<void(std::optional<SessionIceCandidate>)> onIceCandidate;
  std::function<void(rtc::PeerConnectionState)> onConnectionState;
  std::function<void(rtc::IceConnectionState)> onIceConnectionState;
  std::function<void(rtc::IceGatheringState)> onIceGatheringState;
  std::function<void(std::shared_ptr<SessionDataChannel>)> onDataChannel;
  std::function<void(std::shared_ptr<SessionTrack>)> onTrack;
  void clearHandlers() {
    onIceCandidate = nullptr;
    onConnectionState = nullptr;
    onIceConnectionState = nullptr;
    onIceGatheringState = nullptr;
    onDataChannel = nullptr;
    onTrack = nullptr;
  }
};

struct SessionPeerConfig {
  std::vector<std::string> stunUrls;  // "stun:" + host + ":19302"
};

class SessionPeerFactory {
 public:
  virtual ~SessionPeerFactory() = default;
  virtual base::Result<std::shared_ptr<SessionPeer>> create(const SessionPeerConfig& config) = 0;
  // Lower-cased MIME types of the video codecs a peer can receive.
  virtual std::vector<QString> videoReceiverMimeTypes() = 0;
};

// Peers of client/common/rtc whose events run on the Qt main loop.
std::shared_ptr<SessionPeerFactory> makeRtcSessionPeerFactory(std::shared_ptr<const rtc::Api> api);

}  // namespace app
