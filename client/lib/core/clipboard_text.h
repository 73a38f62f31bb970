// The system clipboard's text for the screens (QClipboard: the X11 CLIPBOARD selection here).
#pragma once

#include <QClipboard>
#include <QGuiApplication>
#include <QObject>
#include <QQmlEngine>
#include <QtQml/qqmlregistration.h>

namespace app {

class ClipboardText : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  // It holds nothing: each engine has its own.
  static ClipboardText* create(QQmlEngine*, QJSEngine*) { return new ClipboardText; }
  Q_INVOKABLE void setText(const QString& text) { QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard); }
  Q_INVOKABLE QString text() const { return QGuiApplication::clipboard()->text(QClipboard::Clipboard); }
};

}  // namespace app
