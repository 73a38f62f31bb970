#include "gamestream_video_view.h"

#include <QImage>
#include <QQuickWindow>
#include <QSGSimpleTextureNode>
#include <QSGTexture>

#include "app_scope.h"
#include "core_services.h"
#include "remote_view_transform.h"
#include "texture_registrar.h"

namespace app {

GameStreamVideoView::GameStreamVideoView(QQuickItem* parent) : QQuickItem(parent) { setFlag(ItemHasContents, true); }

GameStreamVideoView::GameStreamVideoView(TextureRegistrar& textures, QQuickItem* parent) : GameStreamVideoView(parent) {
  use(textures);
}

void GameStreamVideoView::classBegin() {
  QQuickItem::classBegin();
  if (textures_ == nullptr) use(AppScope::coreOf(qmlEngine(this)).textures());
}

void GameStreamVideoView::use(TextureRegistrar& textures) {
  textures_ = &textures;
  auto& registrar = textures;
  connect(
      &registrar, &TextureRegistrar::frameAvailable, this,
      [this](qint64 id) {
        if (id == shownTextureId()) update();
      },
      Qt::QueuedConnection);
  connect(
      &registrar, &TextureRegistrar::activeGameStreamTextureChanged, this,
      [this] {
        if (textureId_ >= 0) return;
        sourceChanged_ = true;
        update();
      },
      Qt::QueuedConnection);
  connect(
      &registrar, &TextureRegistrar::textureChanged, this,
      [this](qint64 id) {
        if (id != shownTextureId()) return;
        sourceChanged_ = true;
        update();
      },
      Qt::QueuedConnection);
}

qint64 GameStreamVideoView::shownTextureId() const {
  if (textureId_ >= 0) return textureId_;
  return textures_ ? textures_->activeGameStreamTexture() : -1;
}

void GameStreamVideoView::setTextureId(qint64 id) {
  if (id == textureId_) return;
  textureId_ = id;
  sourceChanged_ = true;
  emit textureIdChanged();
  update();
}

QSGNode* GameStreamVideoView::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
  auto* node = static_cast<QSGSimpleTextureNode*>(old);
  auto source = textures_ ? textures_->source(shownTextureId()) : nullptr;
  if (!source) {
    delete node;
    shown_.reset();
    return nullptr;
  }
  bool newPicture = false, sizeChanged = false;
  if (auto frame = source->obtain(); frame && frame->bgra != nullptr && frame->width > 0 && frame->height > 0) {
    if (frame->owner != shown_ || sourceChanged_) {
      // The texture is uploaded from the source's own bytes, no copy in between.
      QImage image(frame->bgra, frame->width, frame->height, frame->stride, QImage::Format_ARGB32);
      if (node == nullptr) {
        node = new QSGSimpleTextureNode();
        node->setOwnsTexture(true);
        node->setFiltering(QSGTexture::Linear);
      }
      node->setTexture(window()->createTextureFromImage(image));
      shown_ = frame->owner;
      sizeChanged = frame->width != videoWidth_ || frame->height != videoHeight_;
      videoWidth_ = frame->width;
      videoHeight_ = frame->height;
      newPicture = true;
    }
  }
  sourceChanged_ = false;
  if (node == nullptr) return nullptr;
  auto rect = RemoteViewTransform::fittedVideoRect(size(), QSizeF(videoWidth_, videoHeight_));
  node->setRect(rect ? *rect : QRectF());
  if (newPicture) {
    QMetaObject::invokeMethod(
        this,
        [this, sizeChanged] {
          ++framesShown_;
          emit framesShownChanged();
          if (sizeChanged) emit videoSizeChanged();
        },
        Qt::QueuedConnection);
  }
  return node;
}

}  // namespace app
