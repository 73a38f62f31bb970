#include "remote_video_view.h"

#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QSGTexture>

#include <algorithm>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "media/picture_slot.h"
#include "media/scaler.h"
#include "app_context.h"
#include "remote_view_transform.h"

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
  connect(&AppContext::instance().get<RemotePictures>(), &RemotePictures::slotChanged, this,
          [this](const QString& id) {
            if (id == sessionId_) resolveSlot();
          });
}

RemoteVideoView::~RemoteVideoView() {
  listen(nullptr);
  sws_freeContext(sws_);
  av_frame_free(&out_);
}

bool RemoteVideoView::convert(const AVFrame* frame, int width, int height) {
  const QSize size = image_.size();
  const media::ScalerShape shape{width,        height,        frame->format, size.width(), size.height(),
                                 AV_PIX_FMT_BGRA, size == QSize(width, height) ? SWS_POINT : SWS_FAST_BILINEAR};
  if (sws_ == nullptr || !(shape == shape_)) {
    sws_freeContext(sws_);
    auto made = media::make_scaler(shape, media::scaler_threads());
    sws_ = made.ok() ? *made : nullptr;
    shape_ = shape;
    if (sws_ == nullptr) return false;
  }
  if (out_ == nullptr) {
    out_ = av_frame_alloc();
    if (out_ == nullptr) return false;
    out_->buf[0] = media::borrowed_buffer();
    if (out_->buf[0] == nullptr) {
      av_frame_free(&out_);
      return false;
    }
  }
  out_->format = AV_PIX_FMT_BGRA;
  out_->width = size.width();
  out_->height = size.height();
  out_->data[0] = image_.bits();
  out_->linesize[0] = static_cast<int>(image_.bytesPerLine());
  return sws_scale_frame(sws_, out_, frame) >= 0;
}

void RemoteVideoView::setSessionId(const QString& id) {
  if (id == sessionId_) return;
  sessionId_ = id;
  emit sessionIdChanged();
  resolveSlot();
}

// The decoder's thread wakes the view as it publishes a picture, so a picture waits for no timer
// before it is drawn. One wake is in flight at a time.
void RemoteVideoView::listen(const media::PictureSlot* slot) {
  if (slot_ != nullptr) slot_->set_listener({});
  slot_ = slot;
  wake_pending_.store(false);
  if (slot_ == nullptr) return;
  slot_->set_listener([this] {
    if (!wake_pending_.exchange(true)) QMetaObject::invokeMethod(this, &RemoteVideoView::poll, Qt::QueuedConnection);
  });
}

void RemoteVideoView::resolveSlot() {
  listen(AppContext::instance().get<RemotePictures>().slot(sessionId_));
  uploaded_ = 0;
  published_ = 0;
  poll();
  update();
}

void RemoteVideoView::detach() {
  listen(nullptr);
  update();
}

void RemoteVideoView::poll() {
  wake_pending_.store(false);
  if (slot_ == nullptr) return;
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
  if (slot_ == nullptr) {
    delete node;
    return nullptr;
  }
  bool sizeChanged = false, newPicture = false, retextured = false;
  if (auto lease = slot_->latest(); lease) {
    const AVFrame* frame = lease->av_frame();
    int w = lease->width(), h = lease->height();
    // The picture is converted once at the size it is drawn (in device pixels, never above its
    // own), so the GPU side uploads and samples no more than it shows: on a software GL the
    // full-size texture's upload and filtering were most of each frame's time.
    QSize target(w, h);
    if (auto fitted = RemoteViewTransform::fittedVideoRect(size(), QSizeF(w, h))) {
      const qreal dpr = window()->effectiveDevicePixelRatio();
      target = QSize(std::clamp(qRound(fitted->width() * dpr), 1, std::max(w, 1)),
                     std::clamp(qRound(fitted->height() * dpr), 1, std::max(h, 1)));
    }
    if (frame != nullptr && w > 0 && h > 0 && (lease.counter() != uploaded_ || image_.size() != target)) {
      if (image_.size() != target) image_ = QImage(target, QImage::Format_RGB32);
      if (convert(frame, w, h)) {
        newPicture = lease.counter() != uploaded_;
        uploaded_ = lease.counter();
        sizeChanged = w != videoWidth_ || h != videoHeight_;
        videoWidth_ = w;
        videoHeight_ = h;
        retextured = true;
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
    retextured = true;
  }
  if (retextured) node->setTexture(window()->createTextureFromImage(image_));
  const QRectF rect = videoRect();
  const qreal dpr = window()->effectiveDevicePixelRatio();
  // Drawn pixel for pixel when the picture was made at its drawn size.
  node->setFiltering(qRound(rect.width() * dpr) == image_.width() && qRound(rect.height() * dpr) == image_.height()
                         ? QSGTexture::Nearest
                         : QSGTexture::Linear);
  node->setRect(rect);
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
