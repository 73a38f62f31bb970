#include "availability_sync.h"

#include <QQmlEngine>

#include "always_on_service.h"
#include "app_scope.h"
#include "app_settings.h"
#include "auth_service.h"
#include "clock.h"
#include "crash_service.h"
#include "host_mode_services.h"

namespace app {

AvailabilityDeps AvailabilityDeps::forApp(AuthNotifier& auth, SettingsNotifier& settings,
                                          std::function<AlwaysOnService&()> alwaysOn, CrashService& crashes) {
  AvailabilityDeps d;
  d.signedIn = [&auth] { return auth.isAuthenticated(); };
  d.alwaysOnEnabled = [&settings] { return settings.alwaysOnEnabled(); };
  d.initialize = [alwaysOn] { return alwaysOn().initialize(); };
  d.shutdown = [alwaysOn] { return alwaysOn().shutdown(); };
  d.report = [&crashes](const QString& error) {
    crashes.reportError(error, std::nullopt, QStringLiteral("Availability sync"));
  };
  return d;
}

AvailabilitySync::AvailabilitySync(QObject* parent) : QObject(parent) {}

void AvailabilitySync::classBegin() {
  if (deps_.signedIn) return;
  HostModeServices& hostMode = AppScope::part(qmlEngine(this), &AppScope::hostMode);
  deps_ = hostMode.availability();
  clock_ = &hostMode.core().clock();
  lastEnabled_ = deps_.alwaysOnEnabled();
  follow(hostMode.core().authNotifier(), hostMode.core().settings());
}

void AvailabilitySync::follow(AuthNotifier& auth, SettingsNotifier& settings) {
  connect(&auth, &AuthNotifier::stateChanged, this, &AvailabilitySync::syncAvailability);
  // The settings holder tells of any field's change; only this one's counts.
  connect(&settings, &SettingsNotifier::settingsChanged, this, [this, &settings] {
    if (settings.alwaysOnEnabled() == lastEnabled_) return;
    lastEnabled_ = settings.alwaysOnEnabled();
    syncAvailability();
  });
}

AvailabilitySync::AvailabilitySync(AvailabilityDeps deps, Clock& clock, QObject* parent)
    : QObject(parent), deps_(std::move(deps)), clock_(&clock) {
  lastEnabled_ = deps_.alwaysOnEnabled();
}

AvailabilitySync::~AvailabilitySync() {
  gate_.close();
  if (startTimer_ != 0) clock_->cancel(startTimer_);
}

void AvailabilitySync::initializeAvailability() {
  if (startTimer_ != 0) return;
  startTimer_ = clock_->callLater(kStartDelayMs, this, [this] { syncAvailability(); });
}

void AvailabilitySync::syncAvailability() {
  if (syncing_) return;  // the running sync checks again when it ends
  const bool wanted = deps_.signedIn() && deps_.alwaysOnEnabled();
  if (wanted == applied_) return;
  syncing_ = true;
  // Applied before the call: a failure keeps the wanted value, so it is not retried until the
  // wanted value changes again.
  applied_ = wanted;
  Future<void> step = startGuarded<void>(wanted ? deps_.initialize : deps_.shutdown);
  step.then(gate_.bind([this, step] {
    syncing_ = false;
    postMicrotask(gate_.bind([this] { syncAvailability(); }));
    if (step.failed()) deps_.report(QString::fromStdString(errorText(step.error())));
  }));
}

}  // namespace app
