#include "auth_service.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QSysInfo>

#include "base/base64.h"
#include "base/uuid.h"
#include "messages/json.h"
#include "app_settings.h"
#include "clock.h"
#include "http_request.h"
#include "app_log.h"
#include "preferences.h"

namespace app {

namespace {
constexpr const char* kAuthServiceTag = "AuthService";
constexpr std::int64_t kRetryAfterMs = 1000;
constexpr std::int64_t kExpiryMarginSeconds = 60;

const std::string* stringField(const messages::Value& v, std::string_view key) {
  const messages::Value* f = v.find(key);
  return f && f->is_string() ? &f->as_string() : nullptr;
}

std::optional<AuthUser> userFrom(const messages::Value& v) {
  const std::string* id = stringField(v, "id");
  const std::string* email = stringField(v, "email");
  const std::string* name = stringField(v, "display_name");
  if (!v.is_object() || !id || !email || !name) return std::nullopt;
  AuthUser u{text(*id), text(*email), text(*name), std::nullopt};
  if (const std::string* avatar = stringField(v, "avatar_url")) u.avatarUrl = text(*avatar);
  return u;
}

// The sign-in and refresh replies: {"user", "access_token", "refresh_token"}.
struct Tokens {
  AuthUser user;
  QString access, refresh;
};
std::optional<Tokens> tokensFrom(const QByteArray& body, QString* why) {
  auto parsed = messages::parse_json_value(std::string_view(body.constData(), static_cast<std::size_t>(body.size())));
  if (!parsed) {
    *why = QStringLiteral("reply is not JSON: ") + text(parsed.error().text);
    return std::nullopt;
  }
  const messages::Value* user = parsed->find("user");
  const std::string* access = stringField(*parsed, "access_token");
  const std::string* refresh = stringField(*parsed, "refresh_token");
  std::optional<AuthUser> u = user ? userFrom(*user) : std::nullopt;
  if (!u || !access || !refresh) {
    *why = QStringLiteral("reply lacks user, access_token or refresh_token");
    return std::nullopt;
  }
  return Tokens{*u, text(*access), text(*refresh)};
}

void callJs(const QJSValue& fn, bool value) {
  if (fn.isCallable()) QJSValue(fn).call({QJSValue(value)});
}
}  // namespace

// ---- AuthUser --------------------------------------------------------------------------

std::optional<AuthUser> AuthUser::fromJson(std::string_view json) {
  auto parsed = messages::parse_json_value(json);
  if (!parsed) return std::nullopt;
  return userFrom(*parsed);
}

std::string AuthUser::toJson() const {
  std::string out;
  messages::Writer w(out);
  w.begin_object();
  w.key("id");
  w.string(id.toStdString());
  w.key("email");
  w.string(email.toStdString());
  w.key("display_name");
  w.string(displayName.toStdString());
  w.key("avatar_url");
  if (avatarUrl)
    w.string(avatarUrl->toStdString());
  else
    w.null();
  w.end_object();
  return out;
}

// ---- AuthNotifier ----------------------------------------------------------------------

AuthNotifier::AuthNotifier(Preferences& preferences, Clock& clock, std::function<AuthService&()> service)
    : preferences_(preferences), clock_(clock), service_(std::move(service)) {
  QMetaObject::invokeMethod(
      this, [this] { loadStoredAuth(); }, Qt::QueuedConnection);
}

void AuthNotifier::publish(AuthState next) {
  state_ = std::move(next);
  emit stateChanged();
}

void AuthNotifier::setAuth(const QString& accessToken, const QString& refreshToken, const AuthUser& user) {
  preferences_.writeSecret(QLatin1String(kAccessTokenKey), accessToken);
  preferences_.writeSecret(QLatin1String(kRefreshTokenKey), refreshToken);
  preferences_.setValue(QLatin1String(kUserKey), text(user.toJson()));
  AuthState s;
  s.user = user;
  s.accessToken = accessToken;
  s.refreshToken = refreshToken;
  s.isLoading = false;
  publish(std::move(s));
  logs::info(QLatin1String(kAuthServiceTag), QStringLiteral("Auth set for: ") + user.email);
}

void AuthNotifier::setError(const QString& error) {
  AuthState s = state_;
  s.isLoading = false;
  s.error = error;
  publish(std::move(s));
}

void AuthNotifier::setLoading() {
  AuthState s = state_;
  s.isLoading = true;
  s.error.reset();
  publish(std::move(s));
}

void AuthNotifier::removeStored() {
  preferences_.removeSecret(QLatin1String(kAccessTokenKey));
  preferences_.removeSecret(QLatin1String(kRefreshTokenKey));
  preferences_.remove(QLatin1String(kUserKey));
}

void AuthNotifier::signOut() {
  removeStored();
  publish(AuthState::signedOut());
  logs::info(QLatin1String(kAuthServiceTag), QStringLiteral("Signed out"));
}

SignInStatus::Summary AuthNotifier::summary() const {
  return {state_.isAuthenticated(), state_.isLoading, state_.user ? std::optional(state_.user->id) : std::nullopt,
          state_.error};
}

QMetaObject::Connection AuthNotifier::onChanged(QObject* context, std::function<void()> changed) {
  return connect(this, &AuthNotifier::stateChanged, context, std::move(changed));
}

void AuthNotifier::loadStoredAuth() {
  preferences_.readSecret(QLatin1String(kAccessTokenKey), [this](std::optional<QString> access) {
    preferences_.readSecret(QLatin1String(kRefreshTokenKey),
                            [this, access](std::optional<QString> refresh) { finishLoad(access, refresh); });
  });
}

void AuthNotifier::finishLoad(std::optional<QString> access, std::optional<QString> refresh) {
  std::optional<QString> userText = preferences_.string(QLatin1String(kUserKey));
  if (!access || access->isEmpty() || !userText) {
    logs::info(QLatin1String(kAuthServiceTag), QStringLiteral("No stored auth found; creating installation identity"));
    QMetaObject::invokeMethod(
        this, [this] { service_().signInWithDeviceIdentity(std::function<void(bool)>()); }, Qt::QueuedConnection);
    return;
  }
  std::optional<AuthUser> user = AuthUser::fromJson(userText->toStdString());
  auto stored = [&](bool loading) {
    AuthState s;
    s.user = user;
    s.accessToken = access;
    s.refreshToken = refresh;
    s.isLoading = loading;
    return s;
  };
  if (!user) {
    logs::warning(QLatin1String(kAuthServiceTag),
                  QStringLiteral("Failed to load stored auth: the stored user is not a user record"));
    publish(AuthState::signedOut());
    return;
  }
  if (AuthService::tokenExpired(clock_, *access, 0)) {
    logs::info(QLatin1String(kAuthServiceTag), QStringLiteral("Stored access token is expired, attempting refresh"));
    if (!refresh || refresh->isEmpty()) {
      logs::info(QLatin1String(kAuthServiceTag), QStringLiteral("No refresh token available, clearing auth"));
      removeStored();
      publish(AuthState::signedOut());
      return;
    }
    AuthState s = stored(true);
    publish(s);
    QMetaObject::invokeMethod(
        this,
        [this, s] {
          service_().refreshAccessTokenDetailed([this, s](TokenRefreshResult r) {
            if (r == TokenRefreshResult::invalidCredentials) {
              logs::warning(QLatin1String(kAuthServiceTag),
                            QStringLiteral("Stored refresh token was rejected, forcing logout"));
              removeStored();
              preferences_.remove(QLatin1String(kMyAccessIdKey));
              publish(AuthState::signedOut());
              service_().signInAgain({});
            } else if (r == TokenRefreshResult::transientFailure) {
              AuthState kept = s;
              kept.isLoading = false;
              kept.error = QStringLiteral("Server is temporarily unavailable");
              publish(kept);
            }
          });
        },
        Qt::QueuedConnection);
    return;
  }
  publish(stored(false));
  logs::info(QLatin1String(kAuthServiceTag), QStringLiteral("Loaded stored auth for: ") + user->email);
}

// ---- AuthService -----------------------------------------------------------------------

AuthService::AuthService(std::function<AuthNotifier&()> notifier, std::function<SettingsNotifier&()> settings,
                         Preferences& preferences, Clock& clock)
    : notifier_(std::move(notifier)),
      settings_(std::move(settings)),
      preferences_(preferences),
      clock_(clock),
      http_(std::make_unique<QNetworkAccessManager>()) {}

AuthService::~AuthService() = default;

bool AuthService::tokenExpired(const Clock& clock, const QString& token, std::int64_t marginSeconds, QString* failure) {
  auto fail = [failure](QString why) {
    if (failure) *failure = std::move(why);
    return true;
  };
  QStringList parts = token.split(QLatin1Char('.'));
  if (parts.size() != 3) return fail(QStringLiteral("token does not have three parts"));
  std::string middle = parts[1].toStdString();
  while (!middle.empty() && middle.back() == '=') middle.pop_back();
  auto claims = base::base64url_decode_text(middle);
  if (!claims) return fail(text(std::string(claims.error())));
  auto parsed = messages::parse_json_value(*claims);
  if (!parsed) return fail(text(parsed.error().text));
  if (!parsed->is_object()) return fail(QStringLiteral("claims are not a JSON object"));
  const messages::Value* exp = parsed->find("exp");
  std::int64_t seconds = 0;
  if (exp && exp->is_u64() && exp->as_u64() <= static_cast<std::uint64_t>(INT64_MAX))
    seconds = static_cast<std::int64_t>(exp->as_u64());
  else if (exp && exp->is_i64())
    seconds = exp->as_i64();
  else
    return fail(QStringLiteral("no integer exp claim"));
  std::int64_t nowMs = clock.currentDateTime().toMSecsSinceEpoch();
  return nowMs > (seconds - marginSeconds) * 1000;
}

bool AuthService::isTokenExpired() {
  const AuthState& s = notifier_().state();
  if (!s.accessToken) return true;
  QString failure;
  bool expired = tokenExpired(clock_, *s.accessToken, kExpiryMarginSeconds, &failure);
  if (!failure.isEmpty())
    logs::warning(QLatin1String(kAuthServiceTag), QStringLiteral("Failed to check token expiration: ") + failure);
  return expired;
}

QString AuthService::deviceName() const {
  QString name = QSysInfo::machineHostName();
  return name.isEmpty() ? QStringLiteral("linux") : name;
}

void AuthService::signInWithDeviceIdentity(std::function<void(bool)> done) {
  if (signingIn_) {
    signInWaiters_.push_back(std::move(done));
    return;
  }
  if (retryAfterMs_ && *retryAfterMs_ > clock_.nowMs()) {
    if (done) done(false);
    return;
  }
  signingIn_ = true;
  signInWaiters_.push_back(std::move(done));
  performSignIn();
}

void AuthService::signInWithDeviceIdentity(const QJSValue& done) {
  signInWithDeviceIdentity(std::function<void(bool)>([done](bool ok) { callJs(done, ok); }));
}

void AuthService::performSignIn() {
  auto finish = [this](bool ok) {
    signingIn_ = false;
    auto waiters = std::move(signInWaiters_);
    signInWaiters_.clear();
    for (auto& w : waiters)
      if (w) w(ok);
  };
  auto failure = [this, finish](const QString& error) {
    logs::warning(QLatin1String(kAuthServiceTag), QStringLiteral("Installation authentication failed: ") + error);
    retryAfterMs_ = clock_.nowMs() + kRetryAfterMs;
    notifier_().setError(QCoreApplication::translate("AuthService", "서버에 연결할 수 없습니다: %1").arg(error));
    finish(false);
  };

  notifier_().setLoading();
  preferences_.readSecret(QLatin1String(kInstallationIdKey), [this, finish, failure](std::optional<QString> stored) {
    QString id = stored.value_or(QString());
    if (id.isEmpty()) {
      auto uuid = base::Uuid::new_v4();
      if (!uuid) return failure(text(std::string(uuid.error())));
      id = text(uuid->hyphenated());
      preferences_.writeSecret(QLatin1String(kInstallationIdKey), id);
    }
    const QString server = settings_().serverUrl();
    const QString url = server + QStringLiteral("/api/auth/device");
    if (auto insecure = insecureTransport(url)) return failure(*insecure);

    HttpPost post;
    post.url = url;
    messages::Writer w(post.body);
    w.begin_object();
    w.key("installation_id");
    w.string(id.toStdString());
    w.key("device_name");
    w.string(deviceName().toStdString());
    w.end_object();
    post.headers = {{"Content-Type", "application/json"}};
    if (const auto& access = notifier_().state().accessToken)
      post.headers.append({"Authorization", QByteArray("Bearer ") + access->toUtf8()});
    postJson(clock_, *http_, post, this, [this, finish, failure](HttpResult r) {
      if (r.error) return failure(*r.error);
      if (r.status >= 500) return failure(QStringLiteral("server answered ") + QString::number(r.status));
      if (r.status != 200) {
        notifier_().setError(QCoreApplication::translate("AuthService", "장치 인증에 실패했습니다 (%1)").arg(r.status));
        return finish(false);
      }
      QString why;
      std::optional<Tokens> t = tokensFrom(r.body, &why);
      if (!t) return failure(why);
      notifier_().setAuth(t->access, t->refresh, t->user);
      retryAfterMs_.reset();
      finish(true);
    });
  });
}

void AuthService::refreshAccessTokenDetailed(std::function<void(TokenRefreshResult)> done) {
  refreshWaiters_.push_back(std::move(done));
  if (refreshing_) return;
  refreshing_ = true;
  performRefresh();
}

void AuthService::performRefresh() {
  auto finish = [this](TokenRefreshResult result) {
    refreshing_ = false;
    auto waiters = std::move(refreshWaiters_);
    refreshWaiters_.clear();
    for (auto& w : waiters)
      if (w) w(result);
  };
  const AuthState& s = notifier_().state();
  if (!s.refreshToken) {
    // Answered on the event loop, like a request would be.
    QMetaObject::invokeMethod(
        this, [finish] { finish(TokenRefreshResult::invalidCredentials); }, Qt::QueuedConnection);
    return;
  }
  auto failed = [finish](const QString& error) {
    logs::warning(QLatin1String(kAuthServiceTag), QStringLiteral("Token refresh failed: ") + error);
    finish(TokenRefreshResult::transientFailure);
  };
  const QString url = settings_().serverUrl() + QStringLiteral("/api/auth/refresh");
  if (auto insecure = insecureTransport(url)) {
    QMetaObject::invokeMethod(
        this, [failed, why = *insecure] { failed(why); }, Qt::QueuedConnection);
    return;
  }
  HttpPost post;
  post.url = url;
  messages::Writer w(post.body);
  w.begin_object();
  w.key("refresh_token");
  w.string(s.refreshToken->toStdString());
  w.end_object();
  post.headers = {{"Content-Type", "application/json"}};
  if (s.accessToken) post.headers.append({"Authorization", QByteArray("Bearer ") + s.accessToken->toUtf8()});
  postJson(clock_, *http_, post, this, [this, finish, failed](HttpResult r) {
    if (r.error) return failed(*r.error);
    if (r.status == 200) {
      QString why;
      std::optional<Tokens> t = tokensFrom(r.body, &why);
      if (!t) return failed(why);
      notifier_().setAuth(t->access, t->refresh, t->user);
      return finish(TokenRefreshResult::success);
    }
    if (r.status >= 400 && r.status <= 499) {
      logs::warning(QLatin1String(kAuthServiceTag), QStringLiteral("Refresh token rejected by server (status=") +
                                                        QString::number(r.status) + QLatin1Char(')'));
      return finish(TokenRefreshResult::invalidCredentials);
    }
    logs::warning(QLatin1String(kAuthServiceTag),
                  QStringLiteral("Token refresh deferred because server is unavailable (status=") +
                      QString::number(r.status) + QLatin1Char(')'));
    finish(TokenRefreshResult::transientFailure);
  });
}

void AuthService::refreshAccessToken(std::function<void(bool)> done) {
  refreshAccessTokenDetailed([this, done = std::move(done)](TokenRefreshResult r) {
    if (r == TokenRefreshResult::invalidCredentials) handleTokenExpired();
    if (done) done(r == TokenRefreshResult::success);
  });
}

void AuthService::refreshAccessToken(const QJSValue& done) {
  refreshAccessToken(std::function<void(bool)>([done](bool ok) { callJs(done, ok); }));
}

void AuthService::recoverRefusedToken(std::function<void(bool)> done) {
  refreshAccessTokenDetailed([this, done = std::move(done)](TokenRefreshResult r) {
    if (r == TokenRefreshResult::invalidCredentials) return handleTokenExpired(done);
    if (done) done(r == TokenRefreshResult::success);
  });
}

void AuthService::handleTokenExpired(std::function<void(bool)> done) {
  logs::info(QLatin1String(kAuthServiceTag), QStringLiteral("Token expired, forcing logout"));
  signOut();
  // The device the server forgot with the sign-in is no longer this machine's ID.
  preferences_.remove(QLatin1String(kMyAccessIdKey));
  notifier_().setError(QStringLiteral("Session expired. Please sign in again."));
  signInAgain(std::move(done));
}

void AuthService::signInAgain(std::function<void(bool)> done) {
  // The installation identity is kept, so the server gives this installation a sign-in again;
  // a server that keeps refusing it gets no loop of sign-ins: the sign-in screen waits.
  const std::int64_t now = clock_.nowMs();
  if (signedInAgainAtMs_ && now - *signedInAgainAtMs_ < kSignInAgainGapMs) {
    if (done) done(false);
    return;
  }
  signedInAgainAtMs_ = now;
  logs::info(QLatin1String(kAuthServiceTag), QStringLiteral("Signing in again with the installation identity"));
  signInWithDeviceIdentity(std::move(done));
}

void AuthService::forceLogoutDueToExpiredToken() { recoverRefusedToken({}); }

void AuthService::signOut() { notifier_().signOut(); }

}  // namespace app
