#include "services/viewer_context.h"

#include "rtc/peer_connection.h"
#include "services/app_context.h"
#include "services/session_peer.h"
#include "services/session_signaling.h"
#include "services/signaling_service.h"

namespace app {

ViewerContext::ViewerContext() = default;
ViewerContext::~ViewerContext() = default;

SessionSignaling& ViewerContext::signalingService() {
  if (!signaling) {
    // The app's one signaling service; tests put their own in first.
    signaling = makeSignalingServiceSession(AppContext::instance().get<SignalingService>());
  }
  return *signaling;
}

SessionPeerFactory& ViewerContext::peerFactory() {
  if (!peers) peers = makeRtcSessionPeerFactory(std::make_shared<rtc::Api>(rtc::Api::with_defaults()));
  return *peers;
}

}  // namespace app
