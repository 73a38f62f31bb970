#include "services/remote_video_view.h"

#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QSGTexture>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "media/picture_slot.h"
#include "services/app_context.h"
#include "services/remote_view_transform.h"

namespace app {

void RemotePictures::setSlot(const QString& sessionId, const media::PictureSlot* slot) {
  slots_.insert(sessionId, slot);
  emit slotChanged(sessionId);
}

void RemotePictures::clear(const QString& sessionId) {
  if (slots_.remove(sessionId) > 0) emit slotChanged(sessionId);
}

RemoteVideoView::RemoteVideoView(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents, true);
  // A new picture is noticed within a few milliseconds; asking the slot is one locked read.
  poll_.setInterval(4);
  poll_.setTimerType(Qt::PreciseTimer);
  connect(&poll_, &QTimer::timeout, this, &RemoteVideoView::poll);
  connect(&AppContext::instance().get<RemotePictures>(), &RemotePictures::slotChanged, this,
          [this](const QString& id) {
            if (id == sessionId_) resolveSlot();
          });
}

RemoteVideoView::~RemoteVideoView() {
  sws_freeContext(sws_);
}

void RemoteVideoView::setSessionId(const QString& id) {
  if (id == sessionId_) return;
  sessionId_ = id;
  emit sessionIdChanged();
  resolveSlot();
}

void RemoteVideoView::resolveSlot() {
  slot_ = AppContext::instance().get<RemotePictures>().slot(sessionId_);
  detached_ = false;
  uploaded_ = 0;
  published_ = 0;
  if (slot_ != nullptr) poll_.start();
  else poll_.stop();
  update();
}

void RemoteVideoView::detach() {
  detached_ = true;
  poll_.stop();
  update();
}

void RemoteVideoView::poll() {
  if (slot_ == nullptr || detached_) return;
  std::uint64_t published = slot_->published();
  if (published == published_) return;
  published_ = published;
  update();
}

QRectF RemoteVideoView::videoRect() const {
  auto r = RemoteViewTransform::fittedVideoRect(size(), QSizeF(videoWidth_, videoHeight_));
  return r ? *r : QRectF();
}

void RemoteVideoView::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.size() != oldGeometry.size()) {
    emit videoRectChanged();
    update();
  }
}

QSGNode* RemoteVideoView::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<QSGSimpleTextureNode*>(old);
  if (slot_ == nullptr || detached_) {
    delete node;
    return nullptr;
  }
  bool sizeChanged = false, newPicture = false;
  if (auto lease = slot_->latest(); lease && lease.counter() != uploaded_) {
    const AVFrame* frame = lease->av_frame();
    int w = lease->width(), h = lease->height();
    if (frame != nullptr && w > 0 && h > 0) {
      if (image_.width() != w || image_.height() != h) image_ = QImage(w, h, QImage::Format_RGB32);
      sws_ = sws_getCachedContext(sws_, w, h, static_cast<AVPixelFormat>(frame->format), w, h, AV_PIX_FMT_BGRA,
                                  SWS_POINT, nullptr, nullptr, nullptr);
      if (sws_ != nullptr) {
        std::uint8_t* dst[4] = {image_.bits(), nullptr, nullptr, nullptr};
        int dstStride[4] = {static_cast<int>(image_.bytesPerLine()), 0, 0, 0};
        sws_scale(sws_, frame->data, frame->linesize, 0, h, dst, dstStride);
        uploaded_ = lease.counter();
        sizeChanged = w != videoWidth_ || h != videoHeight_;
        videoWidth_ = w;
        videoHeight_ = h;
        newPicture = true;
      }
    }
  }
  if (image_.isNull()) {
    delete node;
    return nullptr;
  }
  if (node == nullptr) {
    node = new QSGSimpleTextureNode();
    node->setOwnsTexture(true);
    node->setFiltering(QSGTexture::Linear);
    newPicture = true;
  }
  if (newPicture) node->setTexture(window()->createTextureFromImage(image_));
  node->setRect(videoRect());
  if (newPicture) {
    // Signals go out from the GUI thread once this sync is over.
    QMetaObject::invokeMethod(
        this,
        [this, sizeChanged] {
          if (framesShown_++ == 0) emit firstFrame();
          emit framesShownChanged();
          if (sizeChanged) {
            emit videoSizeChanged();
            emit videoRectChanged();
          }
        },
        Qt::QueuedConnection);
  }
  return node;
}

}  // namespace app
