#include "signin_ports.h"

#include "app_context.h"
#include "app_settings.h"
#include "auth_service.h"
#include "client_ports.h"
#include "log_service.h"
#include "preferences.h"

namespace app {

namespace {

class AuthPort final : public AuthAccess {
 public:
  QString accessToken() const override {
    return AppContext::instance().get<AuthNotifier>().state().accessToken.value_or(QString());
  }
  bool isTokenExpired() const override { return AppContext::instance().get<AuthService>().isTokenExpired(); }
  Future<bool> refreshAccessToken() override {
    Promise<bool> result;
    AppContext::instance().get<AuthService>().refreshAccessToken(std::function<void(bool)>([result](bool ok) mutable {
      result.resolve(ok);
    }));
    return result.future();
  }
  Future<bool> recoverRefusedToken() override {
    Promise<bool> result;
    AppContext::instance().get<AuthService>().recoverRefusedToken(std::function<void(bool)>([result](bool ok) mutable {
      result.resolve(ok);
    }));
    return result.future();
  }
  void forceLogoutDueToExpiredToken() override { AppContext::instance().get<AuthService>().forceLogoutDueToExpiredToken(); }
};

class SettingsPort final : public SettingsAccess {
 public:
  QString serverUrl() const override { return AppContext::instance().get<SettingsNotifier>().serverUrl(); }
};

class PreferencesPort final : public PreferencesAccess {
 public:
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
  static Preferences& prefs() { return AppContext::instance().get<Preferences>(); }
};

class DiagnosticsPort final : public DiagnosticsAccess {
 public:
  void uploadDiagnostics(const QString& uploadUrl, const QString& uploadToken, const QString& requestId) override {
    LogService::instance().uploadDiagnostics(uploadUrl, uploadToken, requestId);
  }
};

}  // namespace

void useSignInServices(ClientPorts& ports) {
  ports.setAuth(std::make_unique<AuthPort>());
  ports.setSettings(std::make_unique<SettingsPort>());
  ports.setPreferences(std::make_unique<PreferencesPort>());
  ports.setDiagnostics(std::make_unique<DiagnosticsPort>());
}

}  // namespace app
