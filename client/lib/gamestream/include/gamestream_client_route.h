// The app's GameStream route: one session per host address (made on first use), the audio
// adapter over native playback, and the video adapter from the factory the app passes in.
#pragma once

#include <QString>

#include <functional>
#include <map>
#include <memory>

#include "gamestream_client_session.h"
#include "gamestream_session.h"

namespace app {

class Clock;

class NativeBridge;

using GameStreamVideoAdapterFactory = std::function<std::shared_ptr<GameStreamVideoAdapter>(GameStreamVideoCallbacks)>;

class GameStreamClientRoute final : public GameStreamRoute {
 public:
  GameStreamClientRoute(GameStreamVideoAdapterFactory videoAdapters, NativeBridge& bridge, Clock& clock,
                        GameStreamSetupRelay relay = {});
  ~GameStreamClientRoute() override;

  std::shared_ptr<GameStreamSession> session(const QString& hostAddress) override;
  std::shared_ptr<GameStreamVideoAdapter> makeVideoAdapter(GameStreamVideoCallbacks callbacks) override;
  std::shared_ptr<GameStreamAudioAdapter> makeAudioAdapter(GameStreamAudioCallbacks callbacks) override;
  // Ends and forgets the session of that host (the provider entry's disposal).
  void disposeSession(const QString& hostAddress);

 private:
  GameStreamVideoAdapterFactory videoAdapters_;
  NativeBridge& bridge_;
  Clock& clock_;
  GameStreamSetupRelay relay_;
  std::map<QString, std::shared_ptr<GameStreamSessionNotifier>> sessions_;
};

// Until the real video adapter lands: an adapter whose initialise fails, so the connection
// keeps WebRTC.
std::shared_ptr<GameStreamVideoAdapter> makeUnavailableGameStreamVideoAdapter(GameStreamVideoCallbacks callbacks);

}  // namespace app
