// The remote screen's state: one open session of the route "/remote/:sessionId". It connects the
// session when the screen starts, forwards the view's pointer and the runner's keyboard hook to the
// host (through the route the connection manager hands out: a committed GameStream connection or
// the WebRTC session), keeps the host's lock keys in step with the viewer's, and runs the exit:
// home first, then the session's disconnect.
#pragma once

#include <QObject>
#include <QPointF>
#include <QQmlParserStatus>
#include <QSizeF>
#include <QString>
#include <QVariantMap>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "async_task.h"
#include "input_channel_contract.h"
#include "method_channel.h"
#include "mobile_touch_gesture.h"
#include "session_lifecycle.h"

namespace app {

class RemoteSessionNotifier;
class ConnectionManagerNotifier;
class RemoteInput;
class RemoteScreenFiles;
class GamepadService;
class ViewerServices;
enum class RemoteEditingKey;

class RemoteScreenController : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  Q_PROPERTY(QString sessionId READ sessionId WRITE setSessionId NOTIFY sessionIdChanged)
  Q_PROPERTY(Status status READ status NOTIFY stateChanged)
  Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY stateChanged)
  Q_PROPERTY(bool canRetry READ canRetry NOTIFY stateChanged)
  Q_PROPERTY(QString encoderName READ encoderName NOTIFY stateChanged)
  Q_PROPERTY(QString routeLabel READ routeLabel NOTIFY stateChanged)
  // The statistics' resolution and codec label ("" until known).
  Q_PROPERTY(QString resolution READ resolution NOTIFY stateChanged)
  Q_PROPERTY(QString codecLabel READ codecLabel NOTIFY stateChanged)
  // The running upload of dropped files (remote_screen_files.cpp).
  Q_PROPERTY(bool isUploading READ isUploading NOTIFY uploadChanged)
  Q_PROPERTY(QString uploadFileName READ uploadFileName NOTIFY uploadChanged)
  Q_PROPERTY(double uploadProgress READ uploadProgress NOTIFY uploadChanged)
  Q_PROPERTY(double uploadSpeed READ uploadSpeed NOTIFY uploadChanged)

 public:
  // Made by QML: the viewer's and the files' services of the engine's app scope, taken as QML
  // begins it.
  // The session as the screen shows it (SessionStatus's values).
  enum Status { Connecting, Connected, Reconnecting, Disconnected, Error };
  Q_ENUM(Status)

  explicit RemoteScreenController(QObject* parent = nullptr);
  explicit RemoteScreenController(ViewerServices& viewer, QObject* parent = nullptr);
  ~RemoteScreenController() override;

  QString sessionId() const { return sessionId_; }
  void setSessionId(const QString& id);
  Status status() const;
  QString errorMessage() const;
  bool canRetry() const;
  QString encoderName() const;
  QString routeLabel() const;
  QString resolution() const;
  QString codecLabel() const;
  bool isUploading() const { return uploading_; }
  QString uploadFileName() const { return uploadFileName_; }
  double uploadProgress() const { return uploadProgress_; }
  double uploadSpeed() const { return uploadSpeed_; }

  void classBegin() override;
  void componentComplete() override;

  // The video view's layout and the decoded picture's size.
  Q_INVOKABLE void setViewSize(double width, double height);
  Q_INVOKABLE void setVideoSize(double width, double height);
  // Pointer events of the video view; buttons are Qt's bits (1, 2, 4). Moves go out at most one
  // every 8 ms, the newest held back by a trailing send; a press, release or wheel step first
  // sends the held move.
  Q_INVOKABLE void pointerMoved(double x, double y);
  Q_INVOKABLE void pointerPressed(double x, double y, int buttons);
  Q_INVOKABLE void pointerReleased(double x, double y, int buttons);
  // The wheel's angle delta (eighths of a degree, 120 a notch, positive up).
  Q_INVOKABLE void wheel(double angleDx, double angleDy);
  Q_INVOKABLE void retry();
  Q_INVOKABLE void sendCtrlAltDel();
  Q_INVOKABLE void sendRestart();
  // The toolbar's disconnect.
  Q_INVOKABLE void disconnect();
  // The toolbar's file manager: the file transport, then the browser pushed over this screen
  // with the keyboard hook off until it closes.
  Q_INVOKABLE void openFileManager();
  // Files dropped on the window (URLs): each existing file to the host's Desktop in turn.
  Q_INVOKABLE void handleFileDrop(const QVariantList& urls);
  Q_INVOKABLE QString formatSpeed(double bytesPerSecond) const;

  // The runner's keyboard-hook calls: keys (by scan and virtual-key code, or by Android key code)
  // and its mouse. An error answers a call that lacks what it must carry or carries it as another
  // type, and nothing is sent for it.
  MethodReply handleKeyboardCall(const QString& method, const QVariant& argument);
  // The hidden text field's output: text and editing-key taps.
  void sendText(const QString& text);
  void sendKeyTap(RemoteEditingKey key);

 signals:
  void sessionIdChanged();
  void stateChanged();
  void uploadChanged();
  // The error message bar's text, and the green message bar's.
  void errorNotice(const QString& text);
  void notice(const QString& text);

 private:
  // The files feature's, through the viewer's port; null when the app has none.
  RemoteScreenFiles* screenFiles() const;
  ViewerServices* viewer_ = nullptr;
  void start();
  // The held move goes out now, so that nothing overtakes the last movement.
  void settleMovement();
  void scheduleTrailingMove();
  void cancelTrailingMove();
  void sendAbsoluteMousePosition(QPointF point);
  // The route the session's input takes now; needs the session.
  RemoteInput& input();
  void pointerButton(QPointF point, int button, bool pressed);
  void sendRawKey(bool pressed, int scanCode, int vkCode);
  MethodReply handleAndroidKey(const QVariantMap& arguments);
  // Pressed, then released 45 ms later.
  void handleAndroidKeyTap(const QVariantMap& arguments);
  // The runner's absolute pointer, outside the 8 ms limit of the view's own moves.
  void handleNativeAbsoluteMouse(QPointF point);
  void setNativeMouseRelative(bool relative);
  void setHookActive(bool active);
  void syncLockKeys();
  void armLockKeyTimer();
  void releaseHeldInput();
  void startGamepadForwarding();
  // While the channels are still open, so the host unplugs the pads.
  void stopGamepadForwarding();
  // The display stays awake while the screen shows and the setting asks for it.
  void syncScreenAwake();
  void releaseScreenAwake();
  // The session's file transport asked for and its file channel handed to the file service.
  base::Status startFileTransport();
  Future<void> uploadDropped(QStringList paths);
  void setUpload(bool uploading, const QString& name, double progress, double speed);

  QString sessionId_;
  bool started_ = false;
  bool disconnecting_ = false;
  std::shared_ptr<RemoteSessionNotifier> session_;
  std::shared_ptr<ConnectionManagerNotifier> manager_;
  RemotePointerButtonTracker buttons_;
  std::optional<std::int64_t> lastAbsoluteMoveAtMs_;
  std::optional<QPointF> pendingAbsolutePosition_;
  std::uint64_t trailingMoveTimer_ = 0;
  std::optional<int> lastLockKeyState_;
  int androidKeyLogCount_ = 0;
  int mouseScrollLogCount_ = 0;
  bool nativeMouseRelative_ = false;
  MobileTouchGestureController touchGestures_;
  std::optional<bool> screenAwakeEnabled_;
  std::uint64_t lockTimer_ = 0;
  std::uint64_t lockRecheck_ = 0;
  std::unique_ptr<GamepadService> gamepads_;
  bool uploading_ = false;
  QString uploadFileName_;
  double uploadProgress_ = 0;
  double uploadSpeed_ = 0;
  QMetaObject::Connection browserClosed_;
  SessionLifecycleGate gate_;  // closed first in the destructor
};

}  // namespace app
