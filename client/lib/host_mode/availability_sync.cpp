#include "availability_sync.h"

#include "always_on_service.h"
#include "app_context.h"
#include "app_settings.h"
#include "auth_service.h"
#include "clock.h"
#include "crash_service.h"

namespace app {

AvailabilityDeps AvailabilityDeps::fromApp() {
  AvailabilityDeps d;
  d.signedIn = [] { return AppContext::instance().get<AuthNotifier>().isAuthenticated(); };
  d.alwaysOnEnabled = [] { return AppContext::instance().get<SettingsNotifier>().alwaysOnEnabled(); };
  d.initialize = [] { return AppContext::instance().get<AlwaysOnService>().initialize(); };
  d.shutdown = [] { return AppContext::instance().get<AlwaysOnService>().shutdown(); };
  d.report = [](const QString& error) { reportCrashGlobal(error, std::nullopt, QStringLiteral("Availability sync")); };
  return d;
}

AvailabilitySync::AvailabilitySync(QObject* parent) : AvailabilitySync(AvailabilityDeps::fromApp(), parent) {
  auto& auth = AppContext::instance().get<AuthNotifier>();
  auto& settings = AppContext::instance().get<SettingsNotifier>();
  connect(&auth, &AuthNotifier::stateChanged, this, &AvailabilitySync::syncAvailability);
  // The settings holder tells of any field's change; only this one's counts.
  connect(&settings, &SettingsNotifier::settingsChanged, this, [this, &settings] {
    if (settings.alwaysOnEnabled() == lastEnabled_) return;
    lastEnabled_ = settings.alwaysOnEnabled();
    syncAvailability();
  });
}

AvailabilitySync::AvailabilitySync(AvailabilityDeps deps, QObject* parent) : QObject(parent), deps_(std::move(deps)) {
  lastEnabled_ = deps_.alwaysOnEnabled();
}

AvailabilitySync::~AvailabilitySync() {
  *alive_ = false;
  if (startTimer_ != 0) Clock::instance().cancel(startTimer_);
}

void AvailabilitySync::initializeAvailability() {
  if (startTimer_ != 0) return;
  startTimer_ = Clock::instance().callLater(kStartDelayMs, this, [this] { syncAvailability(); });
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
  auto alive = alive_;
  step.then([this, alive, step] {
    if (!*alive) return;
    syncing_ = false;
    postMicrotask([this, alive] {
      if (*alive) syncAvailability();
    });
    if (step.failed()) deps_.report(QString::fromStdString(errorText(step.error())));
  });
}

}  // namespace app
