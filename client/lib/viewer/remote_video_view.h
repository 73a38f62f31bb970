// The host's desktop in the remote screen: the session's latest decoded picture drawn as a
// scene-graph texture, contained and centred, uploaded once per new picture. The picture is
// converted to the drawn size on the view's own converter thread, so that neither the GUI thread
// nor the scene graph's sync waits for the scaler.
#pragma once

#include <QImage>
#include <QMap>
#include <QObject>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "media/scaler.h"

struct AVFrame;
struct SwsContext;

namespace media {
class PictureSlot;
}

namespace app {

// Which picture slot shows a session's video: the session service publishes its stream's slot
// here, the view of that session reads it. A slot is shared: a view converting its picture keeps
// it until the conversion ends, so neither side waits for the other.
class RemotePictures : public QObject {
  Q_OBJECT

 public:
  void setSlot(const QString& sessionId, std::shared_ptr<const media::PictureSlot> slot);
  void clear(const QString& sessionId);
  const media::PictureSlot* slot(const QString& sessionId) const { return shared(sessionId).get(); }
  std::shared_ptr<const media::PictureSlot> shared(const QString& sessionId) const { return slots_.value(sessionId); }

 signals:
  void slotChanged(const QString& sessionId);

 private:
  QMap<QString, std::shared_ptr<const media::PictureSlot>> slots_;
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
  // Made by QML: the pictures of the engine's app scope, taken as QML begins it.
  explicit RemoteVideoView(QQuickItem* parent = nullptr);
  explicit RemoteVideoView(RemotePictures& pictures, QQuickItem* parent = nullptr);
  ~RemoteVideoView() override;
  void classBegin() override;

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
  void use(RemotePictures& pictures);
  RemotePictures* pictures_ = nullptr;
  // Switches the converter to `slot` (none: nothing), without waiting for a conversion under way:
  // what it makes of the old slot is dropped.
  void listen(std::shared_ptr<const media::PictureSlot> slot);
  void resolveSlot();
  // The item's box in device pixels, for the converter to fit the next picture into.
  void publishBox();
  void wakeConverter();
  void runConverter();
  // The picture into `into`, fitted into `box`; false when the scaler refuses it.
  bool convert(const AVFrame* frame, int width, int height, QSizeF box, qreal dpr, QImage& into);

  QString sessionId_;
  std::shared_ptr<const media::PictureSlot> slot_;  // GUI thread's copy of what the converter reads
  // Written in updatePaintNode (render thread, GUI blocked), read on the GUI thread after it.
  int videoWidth_ = 0, videoHeight_ = 0;
  quint64 framesShown_ = 0;
  std::uint64_t shown_ = 0;  // counter of the picture in the texture
  QImage image_;             // the picture in the texture

  // Shared with the converter thread, under mu_.
  std::mutex mu_;
  std::condition_variable wake_;
  std::shared_ptr<const media::PictureSlot> convertFrom_;
  bool pending_ = false;
  bool stop_ = false;
  QSizeF box_;
  qreal dpr_ = 1;
  struct Converted {
    QImage image;
    std::uint64_t counter = 0;
    int width = 0, height = 0;  // the picture's own size
  } ready_;
  bool fresh_ = false;  // ready_ not yet taken by updatePaintNode
  std::atomic<bool> updatePending_{false};

  // Converter thread only: image_'s bits as the scaler's output, its slice threads sharing the
  // conversion.
  SwsContext* sws_ = nullptr;
  media::ScalerShape shape_;
  AVFrame* out_ = nullptr;
  std::uint64_t converted_ = 0;
  QSize convertedSize_;
  std::thread converter_;
};

}  // namespace app
