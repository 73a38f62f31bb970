#include "screen_awake_service.h"

#include "app_scope.h"
#include "viewer_services.h"
#include "app_log.h"
#include "method_channel.h"

namespace app {

ScreenAwakeService* ScreenAwakeServiceQml::create(QQmlEngine* engine, QJSEngine*) {
  return qmlSingleton(AppScope::part(engine, &AppScope::viewer).screenAwake());
}

void ScreenAwakeService::setEnabled(bool enabled) {
  if (requested_ == enabled) return;
  requested_ = enabled;
  channel_.invoke(MethodChannel::End::app, QStringLiteral("setEnabled"), enabled, [](const MethodReply& reply) {
    switch (reply.kind) {
      case MethodReply::Kind::success: return;
      case MethodReply::Kind::missingHandler:
      case MethodReply::Kind::notImplemented:
        logs::trace(QStringLiteral("ScreenAwake"), QStringLiteral("Native implementation is unavailable"));
        return;
      case MethodReply::Kind::error:
        logs::trace(QStringLiteral("ScreenAwake"), QStringLiteral("Failed to set display policy: ") + reply.code +
                                                       QStringLiteral(": ") + reply.message);
        return;
    }
  });
}

}  // namespace app
