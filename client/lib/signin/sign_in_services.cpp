#include "sign_in_services.h"

#include "app_settings.h"
#include "auth_service.h"

namespace app {

SignInServices::SignInServices(CoreServices& core) : core_(core) {}

SignInServices::~SignInServices() = default;

AuthNotifier& SignInServices::authNotifier() {
  return made_.once(authNotifier_, [this] {
    return std::make_unique<AuthNotifier>(core_.preferences(), core_.clock(),
                                          [this]() -> AuthService& { return authService(); });
  });
}

AuthService& SignInServices::authService() {
  return made_.once(authService_, [this] {
    return std::make_unique<AuthService>([this]() -> AuthNotifier& { return authNotifier(); },
                                         [this]() -> SettingsNotifier& { return core_.settings(); },
                                         core_.preferences(), core_.clock());
  });
}

}  // namespace app
