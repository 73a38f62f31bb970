// The GameStream surface of the remote screen: the frame source a texture id names, pulled on
// the render thread each time the source says a new frame is there, contained and centred.
// Without a texture id of its own it shows the active GameStream connection's texture.
#pragma once

#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <memory>

namespace app {

class TextureRegistrar;

class GameStreamVideoView : public QQuickItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(qint64 textureId READ textureId WRITE setTextureId NOTIFY textureIdChanged)
  Q_PROPERTY(int videoWidth READ videoWidth NOTIFY videoSizeChanged)
  Q_PROPERTY(int videoHeight READ videoHeight NOTIFY videoSizeChanged)
  Q_PROPERTY(quint64 framesShown READ framesShown NOTIFY framesShownChanged)

 public:
  // Made by QML: the textures of the engine's app scope, taken as QML begins it.
  explicit GameStreamVideoView(QQuickItem* parent = nullptr);
  explicit GameStreamVideoView(TextureRegistrar& textures, QQuickItem* parent = nullptr);
  void classBegin() override;

  qint64 textureId() const { return textureId_; }
  // What it draws: its own id, else the active GameStream texture.
  qint64 shownTextureId() const;
  void setTextureId(qint64 id);
  int videoWidth() const { return videoWidth_; }
  int videoHeight() const { return videoHeight_; }
  quint64 framesShown() const { return framesShown_; }

 signals:
  void textureIdChanged();
  void videoSizeChanged();
  void framesShownChanged();

 protected:
  void use(TextureRegistrar& textures);
  TextureRegistrar* textures_ = nullptr;
  QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;

 private:
  qint64 textureId_ = -1;
  bool sourceChanged_ = false;
  // Written in updatePaintNode (render thread, GUI blocked).
  int videoWidth_ = 0, videoHeight_ = 0;
  quint64 framesShown_ = 0;
  std::shared_ptr<const void> shown_;  // keeps the uploaded frame's bytes alive
};

}  // namespace app
