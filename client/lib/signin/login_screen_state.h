// What the sign-in screen shows and does: the sign-in error and the "Reconnect to server" retry.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

namespace app {

class LoginScreenState : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool retrying READ retrying NOTIFY changed)
  Q_PROPERTY(QString error READ error NOTIFY changed)

 public:
  LoginScreenState();
  bool retrying() const { return retrying_; }
  QString error() const;
  // Signs in again; on success the route goes to "/".
  Q_INVOKABLE void retry();

 signals:
  void changed();

 private:
  bool retrying_ = false;
};

// QML's LoginScreenState is the container's: Qt 6.4 would make a singleton of its own with the default
// constructor, so the type is registered through this wrapper's create().
struct LoginScreenStateForeign {
  Q_GADGET
  QML_FOREIGN(LoginScreenState)
  QML_NAMED_ELEMENT(LoginScreenState)
  QML_SINGLETON

 public:
  static LoginScreenState* create(QQmlEngine*, QJSEngine*);
};

}  // namespace app
