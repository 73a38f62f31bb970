// Where the host's video sits in the remote view and how a view point maps onto it.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>

namespace app {

class RemoteViewTransform {
 public:
  constexpr RemoteViewTransform() = default;
  constexpr RemoteViewTransform(double scale, QPointF offset) : scale_(scale), offset_(offset) {}

  static constexpr RemoteViewTransform identity() { return {}; }

  double scale() const { return scale_; }
  QPointF offset() const { return offset_; }
  bool isIdentity() const { return scale_ == 1.0 && offset_ == QPointF(0, 0); }

  // The rectangle of the view the video is drawn in: contained and centred. Nothing when a
  // dimension is zero or negative (NaN does not count as either).
  static std::optional<QRectF> fittedVideoRect(QSizeF viewSize, QSizeF videoSize);

  // The point as a fraction (0..1 each way) of the video; points in the bars go to the edge.
  std::optional<QPointF> toRemoteNormalized(QPointF point, QSizeF videoSize, QSizeF viewSize) const;

  QString toString() const;

  friend bool operator==(const RemoteViewTransform& a, const RemoteViewTransform& b) {
    return a.scale_ == b.scale_ && a.offset_ == b.offset_;
  }

 private:
  double scale_ = 1.0;
  QPointF offset_{0, 0};
};

}  // namespace app
