#include "texture_registrar.h"

#include <QCoreApplication>

namespace app {

std::int64_t TextureRegistrar::registerTexture(std::shared_ptr<TextureSource> source) {
  if (!source) return -1;
  std::int64_t id;
  {
    std::lock_guard guard(lock_);
    id = next_++;
    sources_[id] = std::move(source);
  }
  emit textureChanged(id);
  return id;
}

bool TextureRegistrar::markFrameAvailable(std::int64_t id) {
  {
    std::lock_guard guard(lock_);
    if (sources_.find(id) == sources_.end()) return false;
  }
  emit frameAvailable(id);
  return true;
}

void TextureRegistrar::unregisterTexture(std::int64_t id, std::function<void()> done) {
  {
    std::lock_guard guard(lock_);
    sources_.erase(id);
  }
  emit textureChanged(id);
  // An item that pulled the source keeps its own reference; the completion follows the change
  // through the GUI thread's queue.
  if (done) QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(done), Qt::QueuedConnection);
}

std::shared_ptr<TextureSource> TextureRegistrar::source(std::int64_t id) const {
  std::lock_guard guard(lock_);
  auto it = sources_.find(id);
  return it == sources_.end() ? nullptr : it->second;
}

std::int64_t TextureRegistrar::activeGameStreamTexture() const {
  std::lock_guard guard(lock_);
  return activeGameStream_;
}

void TextureRegistrar::setActiveGameStreamTexture(std::int64_t id) {
  {
    std::lock_guard guard(lock_);
    if (activeGameStream_ == id) return;
    activeGameStream_ = id;
  }
  emit activeGameStreamTextureChanged();
}

void TextureRegistrar::clearActiveGameStreamTexture(std::int64_t id) {
  {
    std::lock_guard guard(lock_);
    if (activeGameStream_ != id || id < 0) return;
    activeGameStream_ = -1;
  }
  emit activeGameStreamTextureChanged();
}

}  // namespace app
