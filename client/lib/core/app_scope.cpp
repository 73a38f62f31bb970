#include "app_scope.h"

#include <QVariant>

namespace app {

namespace {
constexpr const char* kScopeProperty = "velmoraAppScope";
}  // namespace

void AppScope::attachTo(QQmlEngine& engine) {
  engine.setProperty(kScopeProperty, QVariant::fromValue(static_cast<void*>(this)));
}

AppScope& AppScope::of(QQmlEngine* engine) {
  auto* scope = engine ? static_cast<AppScope*>(engine->property(kScopeProperty).value<void*>()) : nullptr;
  if (scope == nullptr) qFatal("QML engine without the app's services");
  return *scope;
}

CoreServices& AppScope::coreOf(QQmlEngine* engine) { return part(engine, &AppScope::core); }

AppRoot& AppScope::rootOf(QQmlEngine* engine) { return part(engine, &AppScope::root); }

void AppScope::missingServices() { qFatal("QML engine without those of the app's services"); }

}  // namespace app
