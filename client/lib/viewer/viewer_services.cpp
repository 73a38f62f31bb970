#include "viewer_services.h"

#include "app_settings.h"
#include "connection_service.h"
#include "core_services.h"
#include "log_service.h"
#include "method_channel.h"
#include "desktop_session_exit_dispatcher.h"
#include "remote_session_service.h"
#include "remote_video_view.h"
#include "screen_awake_service.h"
#include "signaling_service.h"
#include "viewer_context.h"

namespace app {

ViewerServices::ViewerServices(CoreServices& core, ClientPorts& ports, std::unique_ptr<ViewerContext> context)
    : core_(core),
      ports_(ports),
      context_(context ? std::move(context) : std::make_unique<ViewerContext>(core.clock())) {
  context_->appSignaling = [this]() -> SignalingService& { return signaling(); };
  context_->pictures = &pictures();
  context_->clipboard = &clipboard_;
  if (!context_->uploadDiagnosticLogs) {
    context_->uploadDiagnosticLogs = [this](const QString& url, const QString& token, const QString& requestId,
                                            std::function<void(const std::optional<QString>&)> done) {
      core_.logs().postDiagnosticLogs(core_.settings().serverUrl(), url, token, requestId, std::move(done));
    };
  }
  if (!context_->directConnect) {
    context_->directConnect = [this](const QString& deviceId, const QString& pin, const QString& codec,
                                     DirectConnectOptions options) {
      return connections().directConnectToDevice(deviceId, pin, codec, std::move(options));
    };
  }
}

// The sessions go before the context they use (a member made before them).
ViewerServices::~ViewerServices() = default;

SignalingService& ViewerServices::signaling() {
  return made_.once(signaling_, [this] { return std::make_unique<SignalingService>(ports_, core_.clock()); });
}

RemotePictures& ViewerServices::pictures() {
  return made_.once(pictures_, [] { return std::make_unique<RemotePictures>(); });
}

RemoteSessions& ViewerServices::sessions() {
  return made_.once(sessions_, [this] { return std::make_unique<RemoteSessions>(*context_); });
}

ConnectionService& ViewerServices::connections() {
  return made_.once(connections_, [this] {
    return std::make_unique<ConnectionService>(*context_, [this] { return sessions().connectionManager(); });
  });
}

DesktopSessionExitDispatcher& ViewerServices::sessionExits() {
  return made_.once(sessionExits_, [this] { return std::make_unique<DesktopSessionExitDispatcher>(core_.clock()); });
}

ScreenAwakeService& ViewerServices::screenAwake() {
  return made_.once(screenAwake_,
                    [this] { return std::make_unique<ScreenAwakeService>(core_.channels().screenAwake); });
}

void ViewerServices::useAppSettings() {
  app::useAppSettings(*context_, core_.settings(), core_.nativeBridge(), core_.textures(),
                      core_.channels().gameStreamVideo, [this]() -> SignalingService& { return signaling(); });
}

}  // namespace app
