// Keeps this machine's always-on availability in step with the pair (signed in, the
// alwaysOnEnabled setting): on while both hold, off otherwise. One sync runs at a time; a change
// that arrives meanwhile is picked up by the check that follows the running one. The root screen
// holds one; it starts 500 ms after the root is built.
#pragma once

#include <QObject>
#include <QQmlParserStatus>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

#include "async_task.h"
#include "session_lifecycle.h"

namespace app {

class AlwaysOnService;
class AuthNotifier;
class Clock;
class SettingsNotifier;

struct AvailabilityDeps {
  std::function<bool()> signedIn;
  std::function<bool()> alwaysOnEnabled;
  std::function<Future<void>()> initialize, shutdown;
  // The app's sign-in state and setting and its always-on host (made when first started), which
  // reports its own failures.
  static AvailabilityDeps forApp(AuthNotifier& auth, SettingsNotifier& settings,
                                 std::function<AlwaysOnService&()> alwaysOn);
};

class AvailabilitySync : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT

 public:
  static constexpr std::int64_t kStartDelayMs = 500;

  // Made by QML: host mode's services of the engine's app scope, taken as QML begins it; follows
  // the sign-in state and the setting from then on.
  explicit AvailabilitySync(QObject* parent = nullptr);
  AvailabilitySync(AvailabilityDeps deps, Clock& clock, QObject* parent = nullptr);
  ~AvailabilitySync() override;

  // The sync after start-up: kStartDelayMs on the client clock, then one sync.
  void initializeAvailability();
  void syncAvailability();

  bool applied() const { return applied_; }
  bool syncing() const { return syncing_; }

  void classBegin() override;
  void componentComplete() override { initializeAvailability(); }

 private:
  Future<void> run(bool wanted);
  void follow(AuthNotifier& auth, SettingsNotifier& settings);

  AvailabilityDeps deps_;
  Clock* clock_ = nullptr;
  SessionLifecycleGate gate_;  // closed first in the destructor
  bool applied_ = false;
  bool syncing_ = false;
  bool lastEnabled_ = false;
  std::uint64_t startTimer_ = 0;
};

}  // namespace app
