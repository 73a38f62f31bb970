#include "gamestream_client_route.h"

#include "gamestream_audio_adapter.h"
#include "native_bridge.h"

namespace app {

GameStreamClientRoute::GameStreamClientRoute(GameStreamVideoAdapterFactory videoAdapters, NativeBridge& bridge,
                                             Clock& clock, GameStreamSetupRelay relay)
    : videoAdapters_(std::move(videoAdapters)), bridge_(bridge), clock_(clock), relay_(std::move(relay)) {}

GameStreamClientRoute::~GameStreamClientRoute() {
  for (auto& [host, s] : sessions_) s->dispose();
}

std::shared_ptr<GameStreamSession> GameStreamClientRoute::session(const QString& hostAddress) {
  auto& slot = sessions_[hostAddress];
  if (!slot) slot = std::make_shared<GameStreamSessionNotifier>(hostAddress, bridge_, clock_, relay_);
  return slot;
}

void GameStreamClientRoute::disposeSession(const QString& hostAddress) {
  auto it = sessions_.find(hostAddress);
  if (it == sessions_.end()) return;
  it->second->dispose();
  sessions_.erase(it);
}

std::shared_ptr<GameStreamVideoAdapter> GameStreamClientRoute::makeVideoAdapter(GameStreamVideoCallbacks callbacks) {
  if (!videoAdapters_) return makeUnavailableGameStreamVideoAdapter(std::move(callbacks));
  return videoAdapters_(std::move(callbacks));
}

std::shared_ptr<GameStreamAudioAdapter> GameStreamClientRoute::makeAudioAdapter(GameStreamAudioCallbacks callbacks) {
  return std::make_shared<GameStreamSessionAudioAdapter>(
      clock_, std::make_shared<NativeGameStreamAudioBackend>(bridge_), std::move(callbacks));
}

namespace {
class UnavailableVideoAdapter final : public GameStreamVideoAdapter {
 public:
  Future<bool> initialize(int, int, int,
                          std::function<base::Status(GameStreamVideoSink, std::vector<QString>)>) override {
    return completedFuture(false);
  }
  bool ready() const override { return false; }
  std::optional<GameStreamVideoSurface> surface() const override { return std::nullopt; }
  void updateFrameRate(int) override {}
  Future<void> dispose() override { return completedFuture(); }
};
}  // namespace

std::shared_ptr<GameStreamVideoAdapter> makeUnavailableGameStreamVideoAdapter(GameStreamVideoCallbacks) {
  return std::make_shared<UnavailableVideoAdapter>();
}

}  // namespace app
