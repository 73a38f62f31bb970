// Text typed into the remote view's hidden field, turned into remote Backspace taps and text.
#pragma once

#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <array>
#include <functional>

#include "remote_screen_controller.h"

namespace app {

// The field's anchor: a zero-width space, so a Backspace on a field that looks empty changes it.
inline const QString kImeAnchor = QStringLiteral("\u200b");

struct RemoteTextDelta {
  int backspaceCount = 0;
  QString insertText;
  friend bool operator==(const RemoteTextDelta&, const RemoteTextDelta&) = default;
};

// Counted in user-perceived characters (extended grapheme clusters).
RemoteTextDelta computeRemoteTextDelta(const QString& previous, const QString& current);

// The field's text without its leading anchor.
QString remoteTextFromImeValue(const QString& text);

enum class RemoteEditingKey { backspace, enter };

struct RemoteKeyRecord {
  bool pressed;
  int scanCode;
  int vkCode;
  friend bool operator==(const RemoteKeyRecord&, const RemoteKeyRecord&) = default;
};

// The key pressed, then released.
std::array<RemoteKeyRecord, 2> remoteKeyTap(RemoteEditingKey key);

// The hidden field's rules. Every change of the field becomes Backspace taps plus one run of
// text, so a composition is mirrored on the host while it is composed and corrected when it is
// committed.
class RemoteTextInputState {
 public:
  struct Sink {
    std::function<void(RemoteEditingKey)> tap;
    std::function<void(const QString&)> text;
  };
  explicit RemoteTextInputState(Sink sink) : sink_(std::move(sink)) {}

  // The field's whole text (composition included) after a change. True when the field must go
  // back to the anchor (then call reseeded()).
  bool changed(const QString& fieldText, bool composing);
  // The field's done action: an Enter tap; the field goes back to the anchor.
  void submitted();
  void reseeded() { lastRemoteText_.clear(); }
  const QString& lastRemoteText() const { return lastRemoteText_; }

 private:
  Sink sink_;
  QString lastRemoteText_;  // what the host was made to show for the text still in the field
};

// Binds a QML TextInput (with Qt's preedit) to the remote screen: its text and composition go to
// the host, Backspace on the anchor and the done action as key taps. The hardware keys reach the
// host through the runner's hook, which holds the keyboard, so this field only sees what an input
// method or the window gets while the hook does not.
class RemoteTextField : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QQuickItem* field READ field WRITE setField NOTIFY fieldChanged)
  Q_PROPERTY(app::RemoteScreenController* screen READ screen WRITE setScreen NOTIFY screenChanged)

 public:
  explicit RemoteTextField(QObject* parent = nullptr);
  QQuickItem* field() const { return field_; }
  void setField(QQuickItem* field);
  RemoteScreenController* screen() const { return screen_; }
  void setScreen(RemoteScreenController* screen);

 signals:
  void fieldChanged();
  void screenChanged();

 private slots:
  void onTextChanged();
  void onTextSubmitted();
  void takeFocus();

 private:
  void readField();
  void reseedImeAnchor();

  QPointer<QQuickItem> field_;
  QPointer<RemoteScreenController> screen_;
  RemoteTextInputState state_;
  bool suppressTextChange_ = false;
  bool changePending_ = false;
};

}  // namespace app
