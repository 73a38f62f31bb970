#include "core_services.h"

#include "app_settings.h"
#include "clock.h"
#include "color_scheme.h"
#include "crash_service.h"
#include "log_service.h"
#include "method_channel.h"
#include "native_bridge.h"
#include "preferences.h"
#include "router.h"
#include "texture_registrar.h"

namespace app {

CoreServices::CoreServices(RunnerContext runner, std::unique_ptr<Preferences> preferences,
                           std::function<SignInStatus&()> signIn)
    : runner_(runner),
      preferences_(preferences ? std::move(preferences) : std::make_unique<Preferences>()),
      signIn_(std::move(signIn)) {}

CoreServices::~CoreServices() = default;

SettingsNotifier& CoreServices::settings() {
  return made_.once(settings_, [this] { return std::make_unique<SettingsNotifier>(*preferences_); });
}

Router& CoreServices::router() {
  return made_.once(router_, [this] { return std::make_unique<Router>(signIn_); });
}

NativeBridge& CoreServices::nativeBridge() {
  return made_.once(nativeBridge_, [] { return std::make_unique<NativeBridge>(); });
}

CrashService& CoreServices::crashes() {
  return made_.once(crashes_, [this] { return std::make_unique<CrashService>(settings(), *preferences_, logs()); });
}

ColorScheme& CoreServices::colorScheme() {
  return made_.once(colorScheme_, [] { return std::make_unique<ColorScheme>(); });
}

}  // namespace app
