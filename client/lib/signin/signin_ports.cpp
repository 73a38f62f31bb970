#include "signin_ports.h"

#include "app_settings.h"
#include "auth_service.h"
#include "client_ports.h"
#include "core_services.h"
#include "log_service.h"
#include "preferences.h"
#include "sign_in_services.h"

namespace app {

namespace {

class AuthPort final : public AuthAccess {
 public:
  AuthPort(AuthNotifier& notifier, AuthService& service) : notifier_(notifier), service_(service) {}
  QString accessToken() const override { return notifier_.state().accessToken.value_or(QString()); }
  bool isTokenExpired() const override { return service_.isTokenExpired(); }
  Future<bool> refreshAccessToken() override {
    Promise<bool> result;
    service_.refreshAccessToken(std::function<void(bool)>([result](bool ok) mutable { result.resolve(ok); }));
    return result.future();
  }
  Future<bool> recoverRefusedToken() override {
    Promise<bool> result;
    service_.recoverRefusedToken(std::function<void(bool)>([result](bool ok) mutable { result.resolve(ok); }));
    return result.future();
  }
  void forceLogoutDueToExpiredToken() override { service_.forceLogoutDueToExpiredToken(); }

 private:
  AuthNotifier& notifier_;
  AuthService& service_;
};

class SettingsPort final : public SettingsAccess {
 public:
  explicit SettingsPort(SettingsNotifier& settings) : settings_(settings) {}
  QString serverUrl() const override { return settings_.serverUrl(); }

 private:
  SettingsNotifier& settings_;
};

class PreferencesPort final : public PreferencesAccess {
 public:
  explicit PreferencesPort(Preferences& prefs) : prefs_(prefs) {}
  QVariant value(const QString& key) const override { return prefs().value(key); }
  void setValue(const QString& key, const QVariant& value) override { prefs().setValue(key, value); }
  void remove(const QString& key) override { prefs().remove(key); }
  Future<std::optional<QString>> readSecret(const QString& key) override {
    Promise<std::optional<QString>> result;
    prefs().readSecret(key, [result](std::optional<QString> v) mutable { result.resolve(std::move(v)); });
    return result.future();
  }
  Future<void> writeSecret(const QString& key, const QString& value) override {
    Promise<void> result;
    prefs().writeSecret(key, value, [result](bool) mutable { result.resolve(); });
    return result.future();
  }
  Future<void> removeSecret(const QString& key) override {
    Promise<void> result;
    prefs().removeSecret(key, [result]() mutable { result.resolve(); });
    return result.future();
  }

 private:
  Preferences& prefs() const { return prefs_; }
  Preferences& prefs_;
};

class DiagnosticsPort final : public DiagnosticsAccess {
 public:
  DiagnosticsPort(SettingsNotifier& settings, LogService& logs) : settings_(settings), logs_(logs) {}
  void uploadDiagnostics(const QString& uploadUrl, const QString& uploadToken, const QString& requestId) override {
    logs_.uploadDiagnosticsFor(settings_.serverUrl(), uploadUrl, uploadToken, requestId);
  }

 private:
  SettingsNotifier& settings_;
  LogService& logs_;
};

}  // namespace

ClientPorts::Adapters signInPorts(SignInServices& signIn) {
  CoreServices& core = signIn.core();
  return {std::make_unique<AuthPort>(signIn.authNotifier(), signIn.authService()),
          std::make_unique<SettingsPort>(core.settings()), std::make_unique<PreferencesPort>(core.preferences()),
          std::make_unique<DiagnosticsPort>(core.settings(), core.logs())};
}

}  // namespace app
