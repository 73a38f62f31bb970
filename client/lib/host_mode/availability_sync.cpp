#include "availability_sync.h"

#include <QQmlEngine>

#include "always_on_service.h"
#include "app_scope.h"
#include "app_settings.h"
#include "auth_service.h"
#include "clock.h"
#include "host_mode_services.h"
#include "sign_in_services.h"

namespace app {

AvailabilityDeps AvailabilityDeps::forApp(AuthNotifier& auth, SettingsNotifier& settings,
                                          std::function<AlwaysOnService&()> alwaysOn) {
  AvailabilityDeps d;
  d.signedIn = [&auth] { return auth.isAuthenticated(); };
  d.alwaysOnEnabled = [&settings] { return settings.alwaysOnEnabled(); };
  d.initialize = [alwaysOn] { return alwaysOn().initialize(); };
  d.shutdown = [alwaysOn] { return alwaysOn().shutdown(); };
  return d;
}

AvailabilitySync::AvailabilitySync(QObject* parent) : QObject(parent) {}

void AvailabilitySync::classBegin() {
  if (deps_.signedIn) return;
  HostModeServices& hostMode = AppScope::part(qmlEngine(this), &AppScope::hostMode);
  deps_ = hostMode.availability();
  clock_ = &hostMode.core().clock();
  lastEnabled_ = deps_.alwaysOnEnabled();
  follow(hostMode.signIn().authNotifier(), hostMode.core().settings());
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
  // The always-on service reports its own failures; the applied value is not retried until the
  // wanted value changes again.
  applied_ = wanted;
  Future<void> step = wanted ? deps_.initialize() : deps_.shutdown();
  step.then(gate_.bind([this] {
    syncing_ = false;
    postMicrotask(gate_.bind([this] { syncAvailability(); }));
  }));
}

}  // namespace app
