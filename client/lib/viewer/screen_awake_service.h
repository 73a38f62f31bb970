// Asks the runner to keep the display awake during a remote session (the remote screen follows
// the keepScreenAwakeWhileConnected setting). Only a change of the wanted value is sent.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace app {

class MethodChannel;

class ScreenAwakeService : public QObject {
  Q_OBJECT

 public:
  // Calls from the app's end of `channel`, the runner's screen-awake channel.
  explicit ScreenAwakeService(MethodChannel& channel) : channel_(channel) {}
  // The value is recorded before the call: a refused request is not repeated until it changes.
  Q_INVOKABLE void setEnabled(bool enabled);
  std::optional<bool> requested() const { return requested_; }

 private:
  MethodChannel& channel_;
  std::optional<bool> requested_;
};

struct ScreenAwakeServiceQml {
  Q_GADGET
  QML_FOREIGN(app::ScreenAwakeService)
  QML_SINGLETON
  QML_NAMED_ELEMENT(ScreenAwakeService)

 public:
  static ScreenAwakeService* create(QQmlEngine*, QJSEngine*);
};

}  // namespace app
