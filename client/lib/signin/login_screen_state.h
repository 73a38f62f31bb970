// What the sign-in screen shows and does: the sign-in error and the "Reconnect to server" retry.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

#include "session_lifecycle.h"

namespace app {

class AuthNotifier;
class AuthService;
class Router;

class LoginScreenState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool retrying READ retrying NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)

 public:
  LoginScreenState(AuthNotifier& auth, AuthService& signIn, Router& router);
  bool retrying() const { return retrying_; }
  QString error() const;
  // Signs in again; on success the route goes to "/".
  Q_INVOKABLE void retry();

 signals:
  void changed();

 private:
  AuthNotifier& auth_;
  AuthService& signIn_;
  Router& router_;
  bool retrying_ = false;
  SessionLifecycleGate gate_;  // its destructor closes it, first of the members
};

// QML's LoginScreenState, one per engine over the engine's app scope's sign-in services.
struct LoginScreenStateForeign {
  Q_GADGET
  QML_FOREIGN(app::LoginScreenState)
  QML_NAMED_ELEMENT(LoginScreenState)
  QML_SINGLETON

 public:
  static LoginScreenState* create(QQmlEngine*, QJSEngine*);
};

}  // namespace app
