// What the signaling and device services take from sign-in, the settings, the preferences store
// and the log service: each a small interface, so that those services can be swapped for fakes in
// tests. ClientPorts holds the ones in use, given once when it is made: the app root's are the
// sign-in feature's adapters over the core's services, a test's its stand-ins (client/lib/testing).
#pragma once

#include <QObject>
#include <QString>
#include <QVariant>

#include <memory>
#include <optional>

#include "async_task.h"

namespace app {

class AuthAccess {
 public:
  virtual ~AuthAccess() = default;
  // The signed-in state's access token; empty when there is none.
  virtual QString accessToken() const = 0;
  // Expired, or expiring within the next minute.
  virtual bool isTokenExpired() const = 0;
  // True only when a new token was stored.
  virtual Future<bool> refreshAccessToken() = 0;
  // After the server refused the access token (401): a refresh, else a sign-in again with the
  // installation identity. True when a new access token is held.
  virtual Future<bool> recoverRefusedToken() = 0;
  // The signaling connection's authentication error: the same, not awaited.
  virtual void forceLogoutDueToExpiredToken() = 0;
};

class SettingsAccess {
 public:
  virtual ~SettingsAccess() = default;
  virtual QString serverUrl() const = 0;
};

// The user's preferences store: plain values, and secrets (saved PINs) in the keychain, never
// among the plain values.
class PreferencesAccess {
 public:
  virtual ~PreferencesAccess() = default;
  virtual QVariant value(const QString& key) const = 0;
  virtual void setValue(const QString& key, const QVariant& value) = 0;
  virtual void remove(const QString& key) = 0;
  virtual Future<std::optional<QString>> readSecret(const QString& key) = 0;
  virtual Future<void> writeSecret(const QString& key, const QString& value) = 0;
  virtual Future<void> removeSecret(const QString& key) = 0;
};

class DiagnosticsAccess {
 public:
  virtual ~DiagnosticsAccess() = default;
  // Collects and uploads the log files; never fails to the caller.
  virtual void uploadDiagnostics(const QString& uploadUrl, const QString& uploadToken, const QString& requestId) = 0;
};

class ClientPorts : public QObject {
  Q_OBJECT

 public:
  struct Adapters {
    std::unique_ptr<AuthAccess> auth;
    std::unique_ptr<SettingsAccess> settings;
    std::unique_ptr<PreferencesAccess> preferences;
    std::unique_ptr<DiagnosticsAccess> diagnostics;
  };
  // Every part set.
  explicit ClientPorts(Adapters adapters);
  ~ClientPorts() override;

  AuthAccess& auth() const { return *auth_; }
  SettingsAccess& settings() const { return *settings_; }
  PreferencesAccess& preferences() const { return *preferences_; }
  DiagnosticsAccess& diagnostics() const { return *diagnostics_; }

 private:
  const std::unique_ptr<AuthAccess> auth_;
  const std::unique_ptr<SettingsAccess> settings_;
  const std::unique_ptr<PreferencesAccess> preferences_;
  const std::unique_ptr<DiagnosticsAccess> diagnostics_;
};

}  // namespace app
