// The host's cursor image over the remote view: the latest shape the session reported, drawn
// stretched over the item; the page sizes it by the cursor scale and puts its hot spot on the
// pointer. A report without a new shape keeps the image.
#pragma once

#include <QImage>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

namespace app {

class RemoteSessionNotifier;
class RemoteSessions;
struct CursorData;

class RemoteCursorView : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString sessionId READ sessionId WRITE setSessionId NOTIFY sessionIdChanged)
  Q_PROPERTY(bool hasImage READ hasImage NOTIFY cursorChanged)
  // The host says its cursor is shown.
  Q_PROPERTY(bool cursorVisible READ cursorVisible NOTIFY cursorChanged)
  Q_PROPERTY(int imageWidth READ imageWidth NOTIFY cursorChanged)
  Q_PROPERTY(int imageHeight READ imageHeight NOTIFY cursorChanged)
  Q_PROPERTY(int hotspotX READ hotspotX NOTIFY cursorChanged)
  Q_PROPERTY(int hotspotY READ hotspotY NOTIFY cursorChanged)

 public:
  // Made by QML: the sessions of the engine's app scope, taken as QML begins it.
  explicit RemoteCursorView(QQuickItem* parent = nullptr);
  explicit RemoteCursorView(RemoteSessions& sessions, QQuickItem* parent = nullptr);
  ~RemoteCursorView() override;
  void classBegin() override;

  QString sessionId() const { return sessionId_; }
  void setSessionId(const QString& id);
  bool hasImage() const { return !image_.isNull(); }
  bool cursorVisible() const { return visible_; }
  int imageWidth() const { return image_.width(); }
  int imageHeight() const { return image_.height(); }
  int hotspotX() const { return hotspotX_; }
  int hotspotY() const { return hotspotY_; }
  // The session's factor for the image (1.0 without a session).
  Q_INVOKABLE double cursorScale() const;

  void paint(QPainter* painter) override;
  // The session's cursor callback; public for tests.
  void onCursorUpdate(const CursorData& cursor);

 signals:
  void sessionIdChanged();
  void cursorChanged();

 private:
  RemoteSessions* sessions_ = nullptr;
  QString sessionId_;
  std::shared_ptr<RemoteSessionNotifier> session_;
  QImage image_;
  bool visible_ = true;
  int hotspotX_ = 0, hotspotY_ = 0;
};

}  // namespace app
