// What an app test builds its services over: the runner's parts and client ports that stand in
// for sign-in, the settings, the preferences store and the log uploader.
#pragma once

#include <QHash>
#include <QString>
#include <QVariant>

#include <optional>
#include <vector>

#include "client_ports.h"
#include "clock.h"
#include "core_services.h"
#include "log_service.h"
#include "method_channel.h"
#include "texture_registrar.h"

namespace app::testing {

class FakeAuth final : public AuthAccess {
 public:
  QString token;
  bool expired = false;
  bool refreshSucceeds = false;
  int refreshes = 0;
  int forcedLogouts = 0;
  // What a recovery after a 401 gives: a new token, or none.
  std::optional<QString> recoveredToken;
  int recoveries = 0;
  QString accessToken() const override { return token; }
  Future<bool> recoverRefusedToken() override {
    ++recoveries;
    if (recoveredToken) token = *recoveredToken;
    return completedFuture(recoveredToken.has_value());
  }
  bool isTokenExpired() const override { return expired; }
  Future<bool> refreshAccessToken() override {
    ++refreshes;
    if (refreshSucceeds) expired = false;
    return completedFuture(refreshSucceeds);
  }
  void forceLogoutDueToExpiredToken() override { ++forcedLogouts; }
};

class FixedServer final : public SettingsAccess {
 public:
  explicit FixedServer(QString url) : url_(std::move(url)) {}
  QString serverUrl() const override { return url_; }

 private:
  QString url_;
};

class RecordingUploads final : public DiagnosticsAccess {
 public:
  struct Call {
    QString url, token, requestId;
  };
  std::vector<Call> calls;
  void uploadDiagnostics(const QString& url, const QString& token, const QString& requestId) override {
    calls.push_back({url, token, requestId});
  }
};

// Preferences held in memory.
class MemoryPreferences final : public PreferencesAccess {
 public:
  QVariant value(const QString& key) const override { return values_.value(key); }
  void setValue(const QString& key, const QVariant& value) override { values_.insert(key, value); }
  void remove(const QString& key) override { values_.remove(key); }
  Future<std::optional<QString>> readSecret(const QString& key) override {
    auto it = secrets_.constFind(key);
    return completedFuture(it == secrets_.constEnd() ? std::nullopt : std::optional<QString>(*it));
  }
  Future<void> writeSecret(const QString& key, const QString& value) override {
    secrets_.insert(key, value);
    return completedFuture();
  }
  Future<void> removeSecret(const QString& key) override {
    secrets_.remove(key);
    return completedFuture();
  }
  bool hasSecret(const QString& key) const { return secrets_.contains(key); }

 private:
  QHash<QString, QVariant> values_;
  QHash<QString, QString> secrets_;
};

// Client ports of no sign-in (no token), the server at `serverUrl` (the loopback development
// server unless given), preferences in memory and an uploader that only records its calls.
inline ClientPorts::Adapters standInPorts(const QString& serverUrl = QStringLiteral("http://127.0.0.1:8080")) {
  return {std::make_unique<FakeAuth>(), std::make_unique<FixedServer>(serverUrl), std::make_unique<MemoryPreferences>(),
          std::make_unique<RecordingUploads>()};
}

// The stand-in ports for an app root (AppRoot's `ports`).
inline ClientPorts::Adapters standInPortsOf(CoreServices&) { return standInPorts(); }

// The runner's parts for one test: its clock (which the test may pause), a log file in the
// default folder that is not opened until asked, textures and channels of its own.
struct TestRunnerContext {
  explicit TestRunnerContext(Clock& clock) : clock(clock), logs(QString(), &clock) {}
  TestRunnerContext(const TestRunnerContext&) = delete;
  TestRunnerContext& operator=(const TestRunnerContext&) = delete;
  RunnerContext context() { return {clock, logs, textures, channels}; }

  Clock& clock;
  LogService logs;
  TextureRegistrar textures;
  RunnerChannels channels;
};

}  // namespace app::testing
