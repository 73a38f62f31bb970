#include "host_mode_services.h"

#include "always_on_service.h"
#include "app_settings.h"
#include "auth_service.h"
#include "capture_service_client.h"
#include "device_service.h"
#include "device_services.h"
#include "host_service.h"
#include "in_app_host.h"
#include "sign_in_services.h"

namespace app {

HostModeServices::HostModeServices(CoreServices& core, SignInServices& signIn, DeviceServices& devices,
                                   std::function<SignalingService&()> signaling)
    : core_(core), signIn_(signIn), devices_(devices), signaling_(std::move(signaling)) {}

HostModeServices::~HostModeServices() = default;

CaptureServiceClient& HostModeServices::captureClient() {
  return made_.once(captureClient_, [this] { return std::make_unique<CaptureServiceClient>(core_.clock()); });
}

InAppHostHolder& HostModeServices::inAppHost() {
  return made_.once(inAppHost_, [this] {
    return std::make_unique<InAppHostHolder>([this] {
      return InAppHost::makeForApp(
          signaling_(), [this]() -> CaptureServiceClient& { return captureClient(); }, core_.settings(),
          core_.nativeBridge(), core_.clock());
    });
  });
}

AlwaysOnService& HostModeServices::alwaysOn() {
  return made_.once(alwaysOn_, [this] {
    return std::make_unique<AlwaysOnService>(
        AlwaysOnDeps::forApp(devices_.ports(), signIn_.authNotifier(), core_.settings(), devices_.service()),
        core_.clock());
  });
}

HostService& HostModeServices::host() {
  return made_.once(host_, [this] {
    return std::make_unique<HostService>(
        HostDeps::forApp([this]() -> CaptureServiceClient& { return captureClient(); }, devices_.ports(),
                         [this]() -> LocalHosting* { return inAppHost().host(); }, devices_.service(), core_.clock()),
        core_.clock());
  });
}

AvailabilityDeps HostModeServices::availability() {
  return AvailabilityDeps::forApp(signIn_.authNotifier(), core_.settings(),
                                  [this]() -> AlwaysOnService& { return alwaysOn(); });
}

}  // namespace app
