#include "viewer_context.h"

#include <chrono>

#include "logging/log.h"
#include "playback/remote_media.h"
#include "media/video_decoder.h"
#include "rtc/peer_connection.h"
#include "app_settings.h"
#include "gamestream_client_route.h"
#include "gamestream_video_adapter.h"
#include "native_bridge.h"
#include "session_peer.h"
#include "session_signaling.h"
#include "signaling_service.h"
#include "async_task.h"

namespace app {

ViewerContext::ViewerContext(Clock& clock) : clock(clock) { warm_.resolve(); }
ViewerContext::~ViewerContext() {
  if (warmUp_.joinable()) warmUp_.join();
}

void ViewerContext::warmUpPeers() {
  if (warmUp_.joinable()) return;
  Promise<void> warm;
  try {
    warmUp_ = std::thread([this, warm] {
      const auto start = std::chrono::steady_clock::now();
      rtc::warm_up();
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      logging::log(logging::Level::Info, "RemoteSession", "WebRTC peer start-up prepared off the event loop in {} ms",
                   ms.count());
      QMetaObject::invokeMethod(
          this, [warm]() mutable { warm.resolve(); }, Qt::QueuedConnection);
    });
    warm_ = warm;
  } catch (const std::system_error& e) {
    // std::thread reports a thread it cannot start only by throwing. Without it the first peer
    // pays for its start-up, as before.
    logging::log(logging::Level::Warn, "RemoteSession", "WebRTC peer start-up stays on the first peer: {}", e.what());
  }
}

SessionSignaling& ViewerContext::signalingService() {
  if (!signaling) {
    // A bug check: the app's wiring gives every viewer context its signaling.
    if (!appSignaling) throw StateError("No signaling service for the viewer");
    signaling = makeSignalingServiceSession(appSignaling());
  }
  return *signaling;
}

namespace {
// The viewer offers to receive only the video codecs whose decoder opens here, so the codec
// check of the connect flow asks what this machine can really show.
std::shared_ptr<rtc::Api> viewerApi() {
  rtc::MediaEngine defaults;
  ignoreFailure(defaults.register_default_codecs(), "the codecs that registered are offered");
  rtc::MediaEngine engine;
  for (const auto& c : defaults.codecs(rtc::MediaKind::Audio))
    ignoreFailure(engine.register_codec(c, rtc::MediaKind::Audio), "a codec that does not register is not offered");
  for (const auto& c : defaults.codecs(rtc::MediaKind::Video)) {
    auto codec = playback::codec_for_mime(c.capability.mime_type);
    if (!codec) continue;
    media::DecoderOptions options;
    options.codec = *codec;
    options.acceleration = media::Acceleration::Auto;
    if (media::VideoDecoder::open(options).ok())
      ignoreFailure(engine.register_codec(c, rtc::MediaKind::Video), "a codec that does not register is not offered");
  }
  return std::make_shared<rtc::Api>(std::move(engine));
}
}  // namespace

void useAppSettings(ViewerContext& context, SettingsNotifier& app, NativeBridge& bridge, TextureRegistrar& textures,
                    MethodChannel& gameStreamVideo, std::function<SignalingService&()> signaling) {
  context.settings = [&app] {
    const AppSettings& a = app.state();
    ViewerSettings v;
    v.preferredCodec = a.preferredCodec;
    v.streamResolution = a.streamResolution;
    v.streamFps = a.streamFps;
    v.bitrate = a.bitrate;
    v.clipboardSync = a.clipboardSync;
    v.gameStreamEnabled = a.gameStreamEnabled;
    v.connectionMode = a.connectionMode;
    v.stunHosts = a.stunHosts;
    return v;
  };
  QObject::connect(&app, &SettingsNotifier::settingsChanged, &context, &ViewerContext::settingsChanged);
  context.warmUpPeers();
  if (!context.gameStream) {
    // The video adapter reaches the runner's decoder plug-in; without the plug-in its
    // initialise fails and the connection keeps WebRTC.
    context.gameStream = std::make_shared<GameStreamClientRoute>(
        [&textures, &gameStreamVideo, &clock = context.clock](GameStreamVideoCallbacks callbacks) {
          return makeGameStreamVideoAdapter(std::move(callbacks), textures, gameStreamVideo, clock);
        },
        bridge, context.clock,
        [signaling](const QString& target, const QString& path, const GameStreamQuery& query,
                    std::chrono::microseconds timeout) {
          return signaling().gameStreamControlRequest(target, path, query, timeout);
        });
  }
}

SessionPeerFactory& ViewerContext::peerFactory() {
  if (!peers) peers = makeRtcSessionPeerFactory(viewerApi());
  return *peers;
}

}  // namespace app
