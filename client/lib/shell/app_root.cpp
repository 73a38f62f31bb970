#include "app_root.h"

#include "app_settings.h"
#include "auth_service.h"
#include "desktop_window.h"
#include "files_ports.h"
#include "remote_session_service.h"
#include "router.h"
#include "signin_ports.h"
#include "startup.h"
#include "update_service.h"

namespace app {

namespace {
// A chosen device: the viewer's connect flow (a test's when it put one in), its sessions, the route.
DeviceConnector::Steps connectSteps(CoreServices& core, ViewerServices& viewer) {
  DeviceConnector::Steps steps;
  steps.codec = [&core] { return core.settings().preferredCodec(); };
  steps.connect = [&viewer](const QString& deviceId, const QString& pin, const QString& codec) {
    return viewer.context().directConnect(deviceId, pin, codec, {});
  };
  steps.keepReconnectInfo = [&viewer](const QString& sessionId, const QString& deviceId, const QString& pin) {
    viewer.sessions().session(sessionId)->setReconnectInfo(deviceId, pin);
  };
  steps.go = [&core](const QString& path) { core.router().go(path); };
  return steps;
}
}  // namespace

// The ports are whole before any service can read them. The sign-in state and service and the
// settings they reach are made here, in that order, before every service that takes the ports:
// their destruction follows this construction (the reverse of it), not the order of first use,
// and they go after everything that reads the ports.
AppRoot::AppRoot(RunnerContext runner, std::unique_ptr<Preferences> preferences,
                 std::unique_ptr<ViewerContext> viewerContext, const MakePorts& ports)
    : core_(runner, std::move(preferences), [this]() -> SignInStatus& { return signIn_.authNotifier(); }),
      signIn_(core_),
      ports_(ports ? ports(core_) : signInPorts(signIn_)),
      viewer_(core_, ports_, std::move(viewerContext)),
      files_(core_.clock()),
      devices_(ports_, core_.clock(), connectSteps(core_, viewer_)),
      hostMode_(core_, signIn_, devices_, [this]() -> SignalingService& { return viewer_.signaling(); }) {
  scope_.core = &core_;
  scope_.signIn = &signIn_;
  scope_.viewer = &viewer_;
  scope_.files = &files_;
  scope_.devices = &devices_;
  scope_.hostMode = &hostMode_;
  scope_.root = this;
  // The remote screen's file actions reach the file transfers through the viewer's port.
  useFileTransfers(viewer_.screenFiles(), files_);
}

// The members go in the reverse order of their making: the shell's first, then host mode's, the
// devices', the files', the viewer's, the client ports and the core's; the viewer's port lets go
// of the files' first.
AppRoot::~AppRoot() { viewer_.screenFiles().set(nullptr); }

SingleInstance& AppRoot::singleInstance() {
  return made_.once(singleInstance_, [] { return std::make_unique<SingleInstance>(); });
}

DesktopWindow& AppRoot::desktopWindow() {
  return made_.once(desktopWindow_, [this] {
    return std::make_unique<DesktopWindow>(core_.router(), viewer_.sessionExits(), core_.clock());
  });
}

UpdateService& AppRoot::updates() {
  return made_.once(updates_, [this] { return std::make_unique<UpdateService>(core_.clock()); });
}

}  // namespace app
