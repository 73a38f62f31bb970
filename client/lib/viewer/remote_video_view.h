// The host's desktop in the remote screen: the session's latest decoded picture drawn as a
// scene-graph texture, contained and centred, uploaded once per new picture.
#pragma once

#include <QImage>
#include <QMap>
#include <QObject>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <atomic>
#include <cstdint>

#include "media/scaler.h"

struct AVFrame;
struct SwsContext;

namespace media {
class PictureSlot;
}

namespace app {

// Which picture slot shows a session's video: the session service publishes its stream's slot
// here, the view of that session reads it.
class RemotePictures : public QObject {
  Q_OBJECT

 public:
  void setSlot(const QString& sessionId, const media::PictureSlot* slot);
  void clear(const QString& sessionId);
  const media::PictureSlot* slot(const QString& sessionId) const { return slots_.value(sessionId, nullptr); }

 signals:
  void slotChanged(const QString& sessionId);

 private:
  QMap<QString, const media::PictureSlot*> slots_;
};

class RemoteVideoView : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString sessionId READ sessionId WRITE setSessionId NOTIFY sessionIdChanged)
  Q_PROPERTY(int videoWidth READ videoWidth NOTIFY videoSizeChanged)
  Q_PROPERTY(int videoHeight READ videoHeight NOTIFY videoSizeChanged)
  Q_PROPERTY(QRectF videoRect READ videoRect NOTIFY videoRectChanged)
  Q_PROPERTY(quint64 framesShown READ framesShown NOTIFY framesShownChanged)

 public:
  explicit RemoteVideoView(QQuickItem* parent = nullptr);
  ~RemoteVideoView() override;

  QString sessionId() const { return sessionId_; }
  void setSessionId(const QString& id);
  int videoWidth() const { return videoWidth_; }
  int videoHeight() const { return videoHeight_; }
  // Where the picture is drawn, in the item's coordinates (empty before the first picture).
  QRectF videoRect() const;
  quint64 framesShown() const { return framesShown_; }

  // Drops the slot (the renderer's source set to none); a later picture of the session shows again.
  Q_INVOKABLE void detach();

 signals:
  void sessionIdChanged();
  void videoSizeChanged();
  void videoRectChanged();
  void framesShownChanged();
  void firstFrame();

 protected:
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
  void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

 private:
  void poll();
  void listen(const media::PictureSlot* slot);
  void resolveSlot();
  // The picture into image_, at image_'s size; false when the scaler refuses it.
  bool convert(const AVFrame* frame, int width, int height);

  QString sessionId_;
  const media::PictureSlot* slot_ = nullptr;
  std::atomic<bool> wake_pending_{false};
  std::uint64_t published_ = 0;  // slot's count when last asked to draw
  std::uint64_t uploaded_ = 0;   // counter of the picture in the texture
  // Written in updatePaintNode (render thread, GUI blocked), read on the GUI thread after it.
  int videoWidth_ = 0, videoHeight_ = 0;
  quint64 framesShown_ = 0;
  QImage image_;
  // image_'s bits as the scaler's output: its slice threads share the conversion.
  SwsContext* sws_ = nullptr;
  media::ScalerShape shape_;
  AVFrame* out_ = nullptr;
};

}  // namespace app
