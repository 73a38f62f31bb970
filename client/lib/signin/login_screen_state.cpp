#include "login_screen_state.h"

#include <QPointer>

#include "app_context.h"
#include "router.h"
#include "auth_service.h"

namespace app {

LoginScreenState::LoginScreenState() {
  connect(&AppContext::instance().get<AuthNotifier>(), &AuthNotifier::stateChanged, this, &LoginScreenState::changed);
}

LoginScreenState* LoginScreenStateForeign::create(QQmlEngine*, QJSEngine*) { return AppContext::forQml<LoginScreenState>(); }

QString LoginScreenState::error() const { return AppContext::instance().get<AuthNotifier>().error(); }

void LoginScreenState::retry() {
  if (retrying_) return;
  retrying_ = true;
  emit changed();
  QPointer<LoginScreenState> self(this);
  AppContext::instance().get<AuthService>().signInWithDeviceIdentity([self](bool signedIn) {
    if (!self) return;
    self->retrying_ = false;
    emit self->changed();
    if (signedIn) AppContext::instance().get<Router>().go(QStringLiteral("/"));
  });
}

}  // namespace app
