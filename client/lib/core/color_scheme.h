// Light or dark, as the desktop's settings portal says (org.freedesktop.appearance
// color-scheme: 1 prefers dark); light when there is no portal or no answer.
#pragma once

#include <QDBusVariant>
#include <QObject>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

namespace app {

class ColorScheme : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ dark NOTIFY darkChanged)

 public:
  ColorScheme();
  bool dark() const { return dark_; }
  // The portal's value: 0 no preference, 1 dark, 2 light.
  void apply(quint32 value);

 signals:
  void darkChanged();

 private slots:
  void onSettingChanged(const QString& group, const QString& key, const QDBusVariant& value);

 private:
  bool dark_ = false;
};

// QML's ColorScheme is the engine's app scope's, registered through this wrapper's create().
struct ColorSchemeForeign {
  Q_GADGET
  QML_FOREIGN(app::ColorScheme)
  QML_NAMED_ELEMENT(ColorScheme)
  QML_SINGLETON

 public:
  static ColorScheme* create(QQmlEngine*, QJSEngine*);
};

}  // namespace app
