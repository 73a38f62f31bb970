// What the signaling and device services take from sign-in, the settings, the preferences store
// and the log service: each a small interface, so that those services can be swapped for fakes in
// tests. ClientPorts, one of the core services, holds the ones in use.
#pragma once

#include <QHash>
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

// Preferences held in memory (tests, and a process without a store).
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

class ClientPorts : public QObject {
  Q_OBJECT

 public:
  ClientPorts();
  ~ClientPorts() override;

  AuthAccess& auth() const { return *auth_; }
  SettingsAccess& settings() const { return *settings_; }
  PreferencesAccess& preferences() const { return *preferences_; }
  DiagnosticsAccess& diagnostics() const { return *diagnostics_; }

  void setAuth(std::unique_ptr<AuthAccess> a) { auth_ = std::move(a); }
  void setSettings(std::unique_ptr<SettingsAccess> s) { settings_ = std::move(s); }
  void setPreferences(std::unique_ptr<PreferencesAccess> p) { preferences_ = std::move(p); }
  void setDiagnostics(std::unique_ptr<DiagnosticsAccess> d) { diagnostics_ = std::move(d); }

 private:
  std::unique_ptr<AuthAccess> auth_;
  std::unique_ptr<SettingsAccess> settings_;
  std::unique_ptr<PreferencesAccess> preferences_;
  std::unique_ptr<DiagnosticsAccess> diagnostics_;
};

}  // namespace app
