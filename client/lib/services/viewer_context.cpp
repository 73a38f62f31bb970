#include "services/viewer_context.h"

#include "services/app_context.h"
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

}  // namespace app
