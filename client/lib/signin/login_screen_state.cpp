#include "login_screen_state.h"

#include "app_scope.h"
#include "auth_service.h"
#include "router.h"
#include "sign_in_services.h"

namespace app {

LoginScreenState::LoginScreenState(AuthNotifier& auth, AuthService& signIn, Router& router)
    : auth_(auth), signIn_(signIn), router_(router) {
  connect(&auth_, &AuthNotifier::stateChanged, this, &LoginScreenState::changed);
}

LoginScreenState* LoginScreenStateForeign::create(QQmlEngine* engine, QJSEngine*) {
  SignInServices& signIn = AppScope::part(engine, &AppScope::signIn);
  return new LoginScreenState(signIn.authNotifier(), signIn.authService(), signIn.core().router());
}

QString LoginScreenState::error() const { return auth_.error(); }

void LoginScreenState::retry() {
  if (retrying_) return;
  retrying_ = true;
  emit changed();
  signIn_.signInWithDeviceIdentity(gate_.bind([this](bool signedIn) {
    retrying_ = false;
    emit changed();
    if (signedIn) router_.go(QStringLiteral("/"));
  }));
}

}  // namespace app
