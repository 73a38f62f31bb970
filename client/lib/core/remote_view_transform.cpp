#include "remote_view_transform.h"

#include <algorithm>

namespace app {

std::optional<QRectF> RemoteViewTransform::fittedVideoRect(QSizeF viewSize, QSizeF videoSize) {
  double vw = viewSize.width(), vh = viewSize.height(), w = videoSize.width(), h = videoSize.height();
  if (vw <= 0 || vh <= 0 || w <= 0 || h <= 0) return std::nullopt;
  double aspect = w / h;
  double width, height;
  if (vw / vh > aspect) {
    height = vh;
    width = aspect * vh;
  } else {
    width = vw;
    height = vw / aspect;
  }
  double left = (vw - width) / 2, top = (vh - height) / 2;
  return QRectF(QPointF(left, top), QPointF(left + width, top + height));
}

std::optional<QPointF> RemoteViewTransform::toRemoteNormalized(QPointF point, QSizeF videoSize,
                                                               QSizeF viewSize) const {
  auto r = fittedVideoRect(viewSize, videoSize);
  if (!r) return std::nullopt;
  QPointF c = r->center();
  QPointF p = ((point - c) - offset_) / scale_ + c;
  double x = std::clamp((p.x() - r->left()) / (r->right() - r->left()), 0.0, 1.0);
  double y = std::clamp((p.y() - r->top()) / (r->bottom() - r->top()), 0.0, 1.0);
  return QPointF(x, y);
}

QString RemoteViewTransform::toString() const {
  return QStringLiteral("RemoteViewTransform(scale: %1, offset: Offset(%2, %3))")
      .arg(scale_, 0, 'f', 2)
      .arg(offset_.x(), 0, 'f', 1)
      .arg(offset_.y(), 0, 'f', 1);
}

}  // namespace app
