// Textures the runner's plug-ins hand to the UI: a registered frame source named by a texture id,
// pulled by the item that shows it on the scene graph's render thread. The runner owns the one
// its plug-in and the app share; safe to use from any thread.
#pragma once

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace app {

// One picture a source hands out: BGRA rows, kept alive by `owner` for as long as the puller
// holds the frame.
struct TextureFrame {
  const std::uint8_t* bgra = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;            // bytes per row
  std::uint64_t handle = 0;  // names the surface; a new one after a size change
  std::shared_ptr<const void> owner;
};

class TextureSource {
 public:
  virtual ~TextureSource() = default;
  // Render thread: the current picture, or none.
  virtual std::optional<TextureFrame> obtain() = 0;
};

class TextureRegistrar : public QObject {
  Q_OBJECT

 public:
  // -1 when the source is empty.
  std::int64_t registerTexture(std::shared_ptr<TextureSource> source);
  // Tells the items showing the texture that a new frame is there; false for an unknown id.
  bool markFrameAvailable(std::int64_t id);
  // Drops the texture; `done` runs on the GUI thread afterwards, once no pull is running.
  void unregisterTexture(std::int64_t id, std::function<void()> done = {});
  std::shared_ptr<TextureSource> source(std::int64_t id) const;

  // The texture of the GameStream connection now showing (-1 for none): the video adapter sets
  // it when its surface is ready and clears it when it goes; the remote screen follows it.
  std::int64_t activeGameStreamTexture() const;
  void setActiveGameStreamTexture(std::int64_t id);
  // Clears it only while it is still `id`.
  void clearActiveGameStreamTexture(std::int64_t id);

 signals:
  // From any thread; receivers connect queued.
  void frameAvailable(qint64 id);
  void textureChanged(qint64 id);
  void activeGameStreamTextureChanged();

 private:
  mutable std::mutex lock_;
  std::map<std::int64_t, std::shared_ptr<TextureSource>> sources_;
  std::int64_t next_ = 1;
  std::int64_t activeGameStream_ = -1;
};

}  // namespace app
