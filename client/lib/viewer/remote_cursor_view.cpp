#include "remote_cursor_view.h"

#include <QPainter>

#include <QQmlEngine>

#include "app_scope.h"
#include "remote_cursor.h"
#include "remote_session_service.h"
#include "viewer_services.h"

namespace app {

RemoteCursorView::RemoteCursorView(QQuickItem* parent) : QQuickPaintedItem(parent) {}

RemoteCursorView::RemoteCursorView(RemoteSessions& sessions, QQuickItem* parent)
    : QQuickPaintedItem(parent), sessions_(&sessions) {}

void RemoteCursorView::classBegin() {
  QQuickPaintedItem::classBegin();
  if (sessions_ == nullptr) sessions_ = &AppScope::part(qmlEngine(this), &AppScope::viewer).sessions();
}

RemoteCursorView::~RemoteCursorView() = default;

void RemoteCursorView::setSessionId(const QString& id) {
  if (id == sessionId_) return;
  if (session_) session_->releaseCursorSink(this);
  sessionId_ = id;
  session_ = sessions_->find(id);
  if (session_) {
    session_->setCursorSink(this, [this](const CursorData& c) { onCursorUpdate(c); });
    if (session_->input().cursor()) onCursorUpdate(*session_->input().cursor());
  }
  emit sessionIdChanged();
}

double RemoteCursorView::cursorScale() const { return session_ ? session_->input().cursorScale() : 1.0; }

void RemoteCursorView::onCursorUpdate(const CursorData& cursor) {
  visible_ = cursor.visible;
  if (auto image = createCursorImage(cursor)) {
    image_ = std::move(*image);
    hotspotX_ = cursor.hotspotX;
    hotspotY_ = cursor.hotspotY;
    update();
  }
  emit cursorChanged();
}

void RemoteCursorView::paint(QPainter* painter) {
  if (image_.isNull()) return;
  painter->drawImage(boundingRect(), image_);
}

}  // namespace app
