// Sign-in with the installation's identity: the installation id and the computer's name get a
// user record, an access token and a refresh token from the account server. The state is kept in
// the preferences store (tokens and the installation id as secrets), restored at start, and the
// access token is refreshed when it expires.
#pragma once

#include <QJSValue>
#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "sign_in_status.h"

class QNetworkAccessManager;

namespace app {

class Clock;
class Preferences;
class SettingsNotifier;

struct AuthUser {
  QString id;
  QString email;
  QString displayName;
  std::optional<QString> avatarUrl;

  // From {"id", "email", "display_name", "avatar_url"}: nothing when a required text is missing.
  static std::optional<AuthUser> fromJson(std::string_view json);
  std::string toJson() const;
  bool operator==(const AuthUser&) const = default;
};

struct AuthState {
  std::optional<AuthUser> user;
  std::optional<QString> accessToken;
  std::optional<QString> refreshToken;
  bool isLoading = true;
  std::optional<QString> error;

  bool isAuthenticated() const { return user.has_value() && accessToken.has_value(); }
  static AuthState signedOut() {
    AuthState s;
    s.isLoading = false;
    return s;
  }
};

enum class TokenRefreshResult { success, invalidCredentials, transientFailure };

// Preference keys.
inline constexpr const char* kAccessTokenKey = "auth_access_token";
inline constexpr const char* kRefreshTokenKey = "auth_refresh_token";
inline constexpr const char* kUserKey = "auth_user";
inline constexpr const char* kInstallationIdKey = "device_installation_id";
// A sign-in the server forgot is made again by itself at most this often.
inline constexpr std::int64_t kSignInAgainGapMs = 30'000;

// The sign-in state (`authStateProvider`). Made with the initial (loading) state, it loads the
// stored sign-in, then signs in or refreshes through the AuthService as the stored state needs.
// It is the sign-in the core's route table follows.
class AuthNotifier : public QObject, public SignInStatus {
  Q_OBJECT
  Q_PROPERTY(bool isLoading READ isLoading NOTIFY stateChanged)
  Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY stateChanged)
  Q_PROPERTY(QString error READ error NOTIFY stateChanged)
  Q_PROPERTY(QString userEmail READ userEmail NOTIFY stateChanged)
  Q_PROPERTY(QString userDisplayName READ userDisplayName NOTIFY stateChanged)

 public:
  // Starts loading on the event loop.
  AuthNotifier(Preferences& preferences, Clock& clock, std::function<class AuthService&()> service);

  const AuthState& state() const { return state_; }
  bool isLoading() const { return state_.isLoading; }
  bool isAuthenticated() const { return state_.isAuthenticated(); }
  QString error() const { return state_.error.value_or(QString()); }
  QString userEmail() const { return state_.user ? state_.user->email : QString(); }
  QString userDisplayName() const { return state_.user ? state_.user->displayName : QString(); }

  void setAuth(const QString& accessToken, const QString& refreshToken, const AuthUser& user);
  void setError(const QString& text);
  void setLoading();
  Q_INVOKABLE void signOut();

  Summary summary() const override;
  QMetaObject::Connection onChanged(QObject* context, std::function<void()> changed) override;

 signals:
  // Every change replaces the whole state.
  void stateChanged();

 private:
  void loadStoredAuth();
  void finishLoad(std::optional<QString> access, std::optional<QString> refresh);
  void removeStored();
  void publish(AuthState next);

  Preferences& preferences_;
  Clock& clock_;
  std::function<AuthService&()> service_;
  AuthState state_;
};

// Signs in, refreshes and checks expiry (`authServiceProvider`); every request goes to the
// settings' serverUrl, read at each request, which must be https (http only to loopback).
class AuthService : public QObject {
  Q_OBJECT

 public:
  AuthService(std::function<AuthNotifier&()> notifier, std::function<SettingsNotifier&()> settings,
              Preferences& preferences, Clock& clock);
  ~AuthService() override;

  // Single-flight: callers during a sign-in share its result. Refused at once (false) for 1 s
  // after a failed connection.
  void signInWithDeviceIdentity(std::function<void(bool)> done);
  Q_INVOKABLE void signInWithDeviceIdentity(const QJSValue& done = QJSValue());
  // Single-flight like the sign-in.
  void refreshAccessTokenDetailed(std::function<void(TokenRefreshResult)> done);
  // True only on success; a refused refresh token signs out with "Session expired. Please sign in again."
  // and then signs in again with the installation identity.
  void refreshAccessToken(std::function<void(bool)> done);
  Q_INVOKABLE void refreshAccessToken(const QJSValue& done = QJSValue());
  // After the server refused the access token (401): a refresh, and when the server refuses the
  // refresh token too (it forgot the sign-in, as a restarted server does), the forced sign-out and
  // a sign-in again with the installation identity. True when a new access token is held.
  void recoverRefusedToken(std::function<void(bool)> done);
  // A sign-in the server refused to refresh is made again with the installation identity, at most
  // once per kSignInAgainGapMs (else false at once).
  void signInAgain(std::function<void(bool)> done);
  // Expired, or expiring within 60 s; no token counts as expired.
  Q_INVOKABLE bool isTokenExpired();
  // The signaling service's authentication error: recoverRefusedToken.
  Q_INVOKABLE void forceLogoutDueToExpiredToken();
  Q_INVOKABLE void signOut();

  // The token test: exp of a three-part token's middle part, against now + margin seconds.
  // Undecodable tokens are expired; `failure` gets the reason when given.
  static bool tokenExpired(const Clock& clock, const QString& token, std::int64_t marginSeconds,
                           QString* failure = nullptr);

 private:
  struct Pending;
  void performSignIn();
  void performRefresh();
  // The forced sign-out, then (at most once per kSignInAgainGapMs) the sign-in again; `done`
  // gets whether it signed in.
  void handleTokenExpired(std::function<void(bool)> done = {});
  QString deviceName() const;

  std::function<AuthNotifier&()> notifier_;
  std::function<SettingsNotifier&()> settings_;
  Preferences& preferences_;
  Clock& clock_;
  std::unique_ptr<QNetworkAccessManager> http_;
  std::vector<std::function<void(bool)>> signInWaiters_;
  std::vector<std::function<void(TokenRefreshResult)>> refreshWaiters_;
  bool signingIn_ = false;
  bool refreshing_ = false;
  std::optional<std::int64_t> retryAfterMs_;
  std::optional<std::int64_t> signedInAgainAtMs_;
};

}  // namespace app
