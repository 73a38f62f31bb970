#include "remote_video_view.h"

#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QSGTexture>

#include <pthread.h>

#include <algorithm>
#include <utility>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "media/picture_slot.h"
#include "media/scaler.h"
#include "app_scope.h"
#include "remote_view_transform.h"
#include "viewer_services.h"

namespace app {

void RemotePictures::setSlot(const QString& sessionId, std::shared_ptr<const media::PictureSlot> slot) {
  slots_.insert(sessionId, std::move(slot));
  emit slotChanged(sessionId);
}

void RemotePictures::clear(const QString& sessionId) {
  if (slots_.remove(sessionId) > 0) emit slotChanged(sessionId);
}

RemoteVideoView::RemoteVideoView(RemotePictures& pictures, QQuickItem* parent) : RemoteVideoView(parent) {
  use(pictures);
}

void RemoteVideoView::classBegin() {
  QQuickItem::classBegin();
  if (pictures_ == nullptr) use(AppScope::part(qmlEngine(this), &AppScope::viewer).pictures());
}

void RemoteVideoView::use(RemotePictures& pictures) {
  pictures_ = &pictures;
  connect(pictures_, &RemotePictures::slotChanged, this, [this](const QString& id) {
    if (id == sessionId_) resolveSlot();
  });
}

RemoteVideoView::RemoteVideoView(QQuickItem* parent) : QQuickItem(parent) {
  setFlag(ItemHasContents, true);
  converter_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "video-convert");
    runConverter();
  });
}

RemoteVideoView::~RemoteVideoView() {
  listen(nullptr);
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  converter_.join();
  sws_freeContext(sws_);
  av_frame_free(&out_);
}

namespace {

// The size a picture is made at: the size it is drawn in device pixels, never above its own.
QSize fittedTarget(QSizeF box, qreal dpr, int w, int h) {
  QSize target(w, h);
  if (auto fitted = RemoteViewTransform::fittedVideoRect(box, QSizeF(w, h))) {
    target = QSize(std::clamp(qRound(fitted->width() * dpr), 1, std::max(w, 1)),
                   std::clamp(qRound(fitted->height() * dpr), 1, std::max(h, 1)));
  }
  return target;
}

}  // namespace

bool RemoteVideoView::convert(const AVFrame* frame, int width, int height, QSizeF box, qreal dpr, QImage& into) {
  // The picture is converted once at the size it is drawn (in device pixels, never above its
  // own), so the GPU side uploads and samples no more than it shows: on a software GL the
  // full-size texture's upload and filtering were most of each frame's time.
  const QSize size = fittedTarget(box, dpr, width, height);
  if (into.size() != size) into = QImage(size, QImage::Format_RGB32);
  const media::ScalerShape shape{width,
                                 height,
                                 frame->format,
                                 size.width(),
                                 size.height(),
                                 AV_PIX_FMT_BGRA,
                                 size == QSize(width, height) ? SWS_POINT : SWS_FAST_BILINEAR};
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
  out_->data[0] = into.bits();
  out_->linesize[0] = static_cast<int>(into.bytesPerLine());
  return sws_scale_frame(sws_, out_, frame) >= 0;
}

// Converts the slot's latest picture when a new one is published or the drawn size changes. The
// slot is read outside mu_ (its listener takes mu_ under the slot's own lock), through a share of
// it that outlives the lease: a slot that goes meanwhile is freed here, once let go of.
void RemoteVideoView::runConverter() {
  QImage back;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || pending_; });
    if (stop_) return;
    pending_ = false;
    std::shared_ptr<const media::PictureSlot> slot = convertFrom_;
    if (slot == nullptr) continue;
    const QSizeF box = box_;
    const qreal dpr = dpr_;
    const std::uint64_t converted = converted_;
    const QSize convertedSize = convertedSize_;
    lock.unlock();
    Converted done;
    bool made = false;
    if (auto lease = slot->latest(); lease) {
      const AVFrame* frame = lease->av_frame();
      const int w = lease->width(), h = lease->height();
      if (frame != nullptr && w > 0 && h > 0 &&
          (lease.counter() != converted || fittedTarget(box, dpr, w, h) != convertedSize)) {
        made = convert(frame, w, h, box, dpr, back);
        done = {QImage(), lease.counter(), w, h};
      }
    }
    lock.lock();
    // A slot changed meanwhile drops what was made of the old one.
    if (made && slot == convertFrom_) {
      converted_ = done.counter;
      convertedSize_ = back.size();
      ready_.counter = done.counter;
      ready_.width = done.width;
      ready_.height = done.height;
      std::swap(back, ready_.image);
      fresh_ = true;
      if (!updatePending_.exchange(true)) {
        QMetaObject::invokeMethod(
            this,
            [this] {
              updatePending_.store(false);
              update();
            },
            Qt::QueuedConnection);
      }
    }
    if (slot != convertFrom_) {
      // Let go of outside mu_: the last share frees the slot's pictures.
      lock.unlock();
      slot.reset();
      lock.lock();
    }
  }
}

void RemoteVideoView::wakeConverter() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
  }
  wake_.notify_all();
}

void RemoteVideoView::setSessionId(const QString& id) {
  if (id == sessionId_) return;
  sessionId_ = id;
  emit sessionIdChanged();
  resolveSlot();
}

// The decoder's thread wakes the converter as it publishes a picture, so a picture waits for no
// timer before it is made and drawn.
void RemoteVideoView::listen(std::shared_ptr<const media::PictureSlot> slot) {
  if (slot_ != nullptr) slot_->set_listener({});
  slot_ = slot;
  std::shared_ptr<const media::PictureSlot> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(convertFrom_, std::move(slot));
    converted_ = 0;
    convertedSize_ = QSize();
    fresh_ = false;
    pending_ = convertFrom_ != nullptr;
  }
  wake_.notify_all();
  old.reset();  // outside mu_: the last share frees the slot's pictures
  if (slot_ == nullptr) return;
  slot_->set_listener([this] { wakeConverter(); });
}

void RemoteVideoView::resolveSlot() {
  publishBox();
  listen(pictures_ ? pictures_->shared(sessionId_) : nullptr);
  shown_ = 0;
  update();
}

void RemoteVideoView::detach() {
  listen(nullptr);
  update();
}

void RemoteVideoView::publishBox() {
  const qreal dpr = window() != nullptr ? window()->effectiveDevicePixelRatio() : 1.0;
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (box_ != size() || dpr_ != dpr) {
      box_ = size();
      dpr_ = dpr;
      changed = true;
      pending_ = pending_ || convertFrom_ != nullptr;
    }
  }
  if (changed) wake_.notify_all();
}

QRectF RemoteVideoView::videoRect() const {
  auto r = RemoteViewTransform::fittedVideoRect(size(), QSizeF(videoWidth_, videoHeight_));
  return r ? *r : QRectF();
}

void RemoteVideoView::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
  QQuickItem::geometryChange(newGeometry, oldGeometry);
  if (newGeometry.size() != oldGeometry.size()) {
    publishBox();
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
  publishBox();  // the window's pixel ratio is known here
  bool sizeChanged = false, newPicture = false, retextured = false;
  {
    std::lock_guard lock(mu_);
    if (fresh_) {
      fresh_ = false;
      std::swap(image_, ready_.image);
      newPicture = ready_.counter != shown_;
      shown_ = ready_.counter;
      sizeChanged = ready_.width != videoWidth_ || ready_.height != videoHeight_;
      videoWidth_ = ready_.width;
      videoHeight_ = ready_.height;
      retextured = true;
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
