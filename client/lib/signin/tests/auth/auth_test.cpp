// Sign-in with the installation's identity against the development relay (its test hooks fail
// requests on demand), with gnome-keyring as the Secret Service and the client clock paused.
#include <QSettings>

#include <algorithm>

#include <gtest/gtest.h>

#include "app_test_parts.h"
#include "app_test_support.h"
#include "base/uuid.h"
#include "app_settings.h"
#include "auth_service.h"
#include "client_ports.h"
#include "clock.h"
#include "core_services.h"
#include "log_service.h"
#include "login_screen_state.h"
#include "preferences.h"
#include "router.h"
#include "sign_in_services.h"
#include "signin_ports.h"
#include "test_relay.h"
#include "test_support/command.h"
#include "test_support/temp_dir.h"

namespace app {
namespace {

using testing::pump;

bool haveSecretService() { return qEnvironmentVariable("VELMORA_TEST_KEYRING") == QLatin1String("1"); }

// The log's lines written since the mark, also across midnight, when the log moves to the next
// day's file.
class LogMark {
 public:
  explicit LogMark(LogService& file) : file_(file) {
    file_.flush();
    path_ = file_.currentFilePath();
    offset_ = testing::readText(path_).size();
  }
  QString text() const {
    file_.flush();
    QString since = testing::readText(path_).mid(offset_);
    const QString now = file_.currentFilePath();
    if (now != path_) since += testing::readText(now);
    return since;
  }
  bool has(const QString& line) const { return text().contains(line); }

 private:
  LogService& file_;
  QString path_;
  qsizetype offset_ = 0;
};

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The app's lines reach this file as they reach the runner's.
    logFile.initialize();
    logFile.receiveQtMessages();
    clock.pause();
  }
  void TearDown() override {
    corePorts.reset();
    signInServices.reset();
    core.reset();
    stop();
  }

  // One run of the client: the store, the settings, the sign-in state and its service.
  void start(const QString& serverUrl) {
    prefs = std::make_unique<Preferences>(folder());
    prefs->setValue(QStringLiteral("serverUrl"), serverUrl);
    settings = std::make_unique<SettingsNotifier>(*prefs);
    ASSERT_TRUE(pump([&] { return settings->loaded(); }));
    notifier = std::make_unique<AuthNotifier>(*prefs, clock, [this]() -> AuthService& { return *service; });
    service = std::make_unique<AuthService>([this]() -> AuthNotifier& { return *notifier; },
                                            [this]() -> SettingsNotifier& { return *settings; }, *prefs, clock);
  }
  void start(const testing::TestRelay& relay) { start(relay.url()); }
  // The sign-in services at the relay over a core, put together as the app does; their client
  // ports.
  ClientPorts& startCore(const testing::TestRelay& relay) {
    corePorts.reset();
    signInServices.reset();
    core.reset();
    auto store = std::make_unique<Preferences>(folder());
    store->setValue(QStringLiteral("serverUrl"), relay.url());
    core = std::make_unique<CoreServices>(runner.context(), std::move(store),
                                          [this]() -> SignInStatus& { return signInServices->authNotifier(); });
    signInServices = std::make_unique<SignInServices>(*core);
    corePorts = std::make_unique<ClientPorts>(signInPorts(*signInServices));
    return *corePorts;
  }
  // A refresh through the ports' sign-in: whether it gave new tokens.
  bool refreshThrough(ClientPorts& ports) {
    std::optional<bool> refreshed;
    Future<bool> refresh = ports.auth().refreshAccessToken();
    refresh.then([&](bool got) { refreshed = got; });
    EXPECT_TRUE(pump([&] { return refreshed.has_value(); }));
    return refreshed.value_or(false);
  }
  void stop() {
    // Secrets written or removed reach the store before the next run reads it.
    if (prefs) {
      bool idle = false;
      prefs->readSecret(QStringLiteral("flush"), [&](std::optional<QString>) { idle = true; });
      EXPECT_TRUE(pump([&] { return idle; }));
    }
    service.reset();
    notifier.reset();
    settings.reset();
    prefs.reset();
  }
  bool settled() {
    return pump([&] { return !notifier->state().isLoading; });
  }
  bool signIn() {
    std::optional<bool> r;
    service->signInWithDeviceIdentity([&](bool ok) { r = ok; });
    EXPECT_TRUE(pump([&] { return r.has_value(); }));
    return r.value_or(false);
  }
  // A secret as the store keeps it: in the Secret Service, or in the file that stands in for it.
  std::string lookup(const std::string& key) const {
    if (haveSecretService())
      return test_support::command_output("secret-tool lookup server VelmoraRemote user " + key + " 2>/dev/null");
    QSettings file(folder() + QStringLiteral("/secrets.ini"), QSettings::IniFormat);
    return file.value(QString::fromStdString(key)).toString().toStdString();
  }
  QString folder() const {
    return QString::fromStdString(dir.path.string()) + QStringLiteral("/config") + QString::number(run);
  }
  int run = 0;  // a fresh store for each run of a table

  LogService logFile;
  test_support::TempDir dir;
  Clock clock;
  std::unique_ptr<Preferences> prefs;
  std::unique_ptr<SettingsNotifier> settings;
  std::unique_ptr<AuthNotifier> notifier;
  std::unique_ptr<AuthService> service;
  testing::TestRunnerContext runner{clock};
  std::unique_ptr<CoreServices> core;
  std::unique_ptr<SignInServices> signInServices;
  std::unique_ptr<ClientPorts> corePorts;
};

TEST_F(AuthTest, FirstStartSignsInKeepsTheTokensSecretAndARestartUsesThem) {
  testing::TestRelay relay;
  ASSERT_TRUE(relay.ok());
  LogMark log{logFile};
  start(relay);
  ASSERT_TRUE(settled());
  const AuthState first = notifier->state();
  ASSERT_TRUE(first.isAuthenticated());
  EXPECT_EQ(first.user->email, QStringLiteral("demo@velmora.invalid"));
  EXPECT_TRUE(log.has(QStringLiteral("[INFO] [AuthService] No stored auth found; creating installation identity")));
  EXPECT_TRUE(log.has(QStringLiteral("[INFO] [AuthService] Auth set for: demo@velmora.invalid")));
  stop();

  EXPECT_EQ(lookup("auth_access_token"), first.accessToken->toStdString());
  EXPECT_EQ(lookup("auth_refresh_token"), first.refreshToken->toStdString());
  EXPECT_TRUE(base::is_hyphenated_uuid(lookup("device_installation_id")));
  QString ini = testing::readText(folder() + QStringLiteral("/settings.ini"));
  EXPECT_TRUE(ini.contains(QStringLiteral("auth_user")));
  EXPECT_FALSE(ini.contains(*first.accessToken));
  EXPECT_FALSE(ini.contains(*first.refreshToken));
  // No token reaches the log.
  EXPECT_FALSE(log.has(*first.accessToken));
  EXPECT_FALSE(log.has(*first.refreshToken));

  relay.clearRequests();
  LogMark restart{logFile};
  start(relay);
  ASSERT_TRUE(settled());
  EXPECT_EQ(notifier->state().accessToken, first.accessToken);
  EXPECT_TRUE(restart.has(QStringLiteral("[INFO] [AuthService] Loaded stored auth for: demo@velmora.invalid")));
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(AuthTest, RefusedSignInShowsTheStatusAndAnUnreachableServerWaitsOneSecond) {
  testing::TestRelay relay;
  ASSERT_TRUE(relay.ok());
  relay.fail("/api/auth/device", 403);
  start(relay);
  ASSERT_TRUE(settled());
  EXPECT_EQ(notifier->state().error, QStringLiteral("장치 인증에 실패했습니다 (403)"));
  EXPECT_FALSE(notifier->state().isAuthenticated());

  // A refusal sets no retry-after time.
  relay.fail("/api/auth/device", 503);
  EXPECT_FALSE(signIn());
  EXPECT_EQ(relay.count("/api/auth/device"), 2u);
  EXPECT_TRUE(notifier->error().startsWith(QStringLiteral("서버에 연결할 수 없습니다: ")))
      << notifier->error().toStdString();

  // Within the second after a failure a retry sends nothing.
  EXPECT_FALSE(signIn());
  clock.advance(999);
  EXPECT_FALSE(signIn());
  EXPECT_EQ(relay.count("/api/auth/device"), 2u);
  clock.advance(1);
  EXPECT_TRUE(signIn());
  EXPECT_EQ(relay.count("/api/auth/device"), 3u);
  EXPECT_TRUE(notifier->state().isAuthenticated());
  EXPECT_EQ(notifier->state().error, std::nullopt);
}

TEST_F(AuthTest, OneRefreshForTwoCallersAndARefusedRefreshSignsOut) {
  testing::TestRelay relay;
  ASSERT_TRUE(relay.ok());
  start(relay);
  ASSERT_TRUE(settled());
  const QString oldAccess = *notifier->state().accessToken;

  std::vector<TokenRefreshResult> results;
  service->refreshAccessTokenDetailed([&](TokenRefreshResult r) { results.push_back(r); });
  service->refreshAccessTokenDetailed([&](TokenRefreshResult r) { results.push_back(r); });
  ASSERT_TRUE(pump([&] { return results.size() == 2; }));
  EXPECT_EQ(results, (std::vector{TokenRefreshResult::success, TokenRefreshResult::success}));
  EXPECT_EQ(relay.count("/api/auth/refresh"), 1u);
  EXPECT_NE(notifier->state().accessToken, oldAccess);
  // The refresh carries the old access token.
  for (const auto& seen : relay.requests())
    if (seen.path == "/api/auth/refresh") EXPECT_TRUE(seen.authorization);

  // The server forgot the sign-in (a restarted one): the refusal signs out with the notice, the
  // device the server forgot is no longer "My ID", and the installation signs in again by itself.
  LogMark log{logFile};
  prefs->setValue(QLatin1String(kMyAccessIdKey), QStringLiteral("123456789"));
  std::optional<QString> installation;
  prefs->readSecret(QLatin1String(kInstallationIdKey),
                    [&](std::optional<QString> v) { installation = v.value_or("none"); });
  ASSERT_TRUE(pump([&] { return installation.has_value(); }));
  std::vector<AuthState> seen;
  QObject::connect(notifier.get(), &AuthNotifier::stateChanged, [&] { seen.push_back(notifier->state()); });
  const std::size_t signIns = relay.count("/api/auth/device");
  relay.fail("/api/auth/refresh", 401);
  std::optional<bool> ok;
  service->refreshAccessToken([&](bool r) { ok = r; });
  ASSERT_TRUE(pump([&] { return ok.has_value() && notifier->state().isAuthenticated(); }));
  EXPECT_FALSE(*ok);  // this refresh gave no token; the sign-in after it did
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const AuthState& a) {
    return !a.isAuthenticated() && !a.isLoading && a.error == QStringLiteral("Session expired. Please sign in again.");
  }));
  EXPECT_EQ(relay.count("/api/auth/device"), signIns + 1);
  EXPECT_FALSE(prefs->value(QLatin1String(kMyAccessIdKey)).isValid());
  std::optional<QString> after;
  prefs->readSecret(QLatin1String(kInstallationIdKey), [&](std::optional<QString> v) { after = v.value_or("none"); });
  ASSERT_TRUE(pump([&] { return after.has_value(); }));
  EXPECT_EQ(after, installation);  // the same installation
  EXPECT_TRUE(log.has(QStringLiteral("[WARN] [AuthService] Refresh token rejected by server (status=401)")));
  EXPECT_TRUE(log.has(QStringLiteral("[INFO] [AuthService] Token expired, forcing logout")));
  EXPECT_TRUE(log.has(QStringLiteral("[INFO] [AuthService] Signing in again with the installation identity")));

  // Refused again within 30 s: no loop of sign-ins, the sign-in screen waits with the notice.
  relay.fail("/api/auth/refresh", 401);
  ok.reset();
  service->refreshAccessToken([&](bool r) { ok = r; });
  ASSERT_TRUE(pump([&] { return ok.has_value(); }));
  drainMicrotasks();
  EXPECT_FALSE(notifier->state().isAuthenticated());
  EXPECT_FALSE(notifier->state().isLoading);
  EXPECT_EQ(notifier->state().error, QStringLiteral("Session expired. Please sign in again."));
  EXPECT_EQ(relay.count("/api/auth/device"), signIns + 1);
  stop();
  EXPECT_EQ(lookup("auth_access_token"), "");
  EXPECT_FALSE(testing::readText(folder() + QStringLiteral("/settings.ini")).contains(QStringLiteral("auth_user")));
}

// A token the server refused (a device request's 401): a refresh mends it when the server still
// knows the sign-in; when it forgot it (restarted), the installation signs in again; within 30 s
// of that sign-in a refused refresh is a session that expired.
TEST_F(AuthTest, ARefusedAccessTokenIsRenewedByARefreshElseByASignIn) {
  testing::TestRelay relay;
  ASSERT_TRUE(relay.ok());
  ClientPorts& ports = startCore(relay);
  ASSERT_TRUE(pump([&] { return !ports.auth().accessToken().isEmpty(); }));
  auto recovered = [&] {
    std::optional<bool> renewed;
    Future<bool> recovery = ports.auth().recoverRefusedToken();
    recovery.then([&](bool got) { renewed = got; });
    EXPECT_TRUE(pump([&] { return renewed.has_value(); }));
    return renewed.value_or(false);
  };
  relay.clearRequests();

  EXPECT_TRUE(recovered());
  EXPECT_EQ(relay.count("/api/auth/refresh"), 1u);
  EXPECT_EQ(relay.count("/api/auth/device"), 0u);

  relay.clearRequests();
  relay.fail("/api/auth/refresh", 401);
  const QString before = ports.auth().accessToken();
  EXPECT_TRUE(recovered());
  EXPECT_EQ(relay.count("/api/auth/device"), 1u);
  EXPECT_NE(ports.auth().accessToken(), before);

  relay.clearRequests();
  relay.fail("/api/auth/refresh", 401);
  EXPECT_FALSE(recovered());
  EXPECT_EQ(relay.count("/api/auth/device"), 0u);
  corePorts.reset();
  signInServices.reset();
  core.reset();
}

// A stored token that has expired is refreshed at start; a server that answers 302 or 500
// leaves the user signed in with the old tokens.
TEST_F(AuthTest, AnExpiredStoredTokenKeepsItsTokensWhileTheServerIsUnavailable) {
  for (int status : {302, 500, 200, 401}) {
    SCOPED_TRACE(status);
    // Tokens live 90 s of the relay's time, which the paused client clock has left behind.
    const std::int64_t ahead = QDateTime::currentDateTime().secsTo(clock.currentDateTime());
    testing::TestRelay relay({"--access-ttl", std::to_string(90 + ahead)});
    ASSERT_TRUE(relay.ok());
    ++run;
    start(relay);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(notifier->state().isAuthenticated());
    const AuthState before = notifier->state();
    EXPECT_FALSE(service->isTokenExpired());
    clock.advance(91'000);
    EXPECT_TRUE(service->isTokenExpired());
    stop();

    // A redirect is not followed: it counts as the server being unavailable.
    if (status != 200) relay.fail("/api/auth/refresh", status, 1, relay.url().toStdString() + "/api/auth/moved");
    LogMark log{logFile};
    const std::size_t signIns = relay.count("/api/auth/device");
    start(relay);
    // A refused refresh token (the server forgot the sign-in) signs in again by itself.
    ASSERT_TRUE(pump(
        [&] { return !notifier->state().isLoading && (status != 401 || relay.count("/api/auth/device") > signIns); }));
    ASSERT_TRUE(settled());
    EXPECT_TRUE(log.has(QStringLiteral("[INFO] [AuthService] Stored access token is expired, attempting refresh")));
    const AuthState& after = notifier->state();
    EXPECT_TRUE(after.isAuthenticated());
    if (status == 200 || status == 401) {
      EXPECT_NE(after.accessToken, before.accessToken);
      EXPECT_EQ(after.error, std::nullopt);
      EXPECT_EQ(relay.count("/api/auth/device"), signIns + (status == 401 ? 1 : 0));
      if (status == 401)
        EXPECT_TRUE(log.has(QStringLiteral("[WARN] [AuthService] Stored refresh token was rejected, forcing logout")));
    } else {
      EXPECT_EQ(after.accessToken, before.accessToken);
      EXPECT_EQ(after.refreshToken, before.refreshToken);
      EXPECT_EQ(after.error, QStringLiteral("Server is temporarily unavailable"));
      EXPECT_TRUE(
          log.has(QStringLiteral("[WARN] [AuthService] Token refresh deferred because server is unavailable (status=") +
                  QString::number(status) + QLatin1Char(')')));
      EXPECT_EQ(relay.count("/api/auth/moved"), 0u);
    }
    stop();
  }
}

TEST_F(AuthTest, AnInsecureServerAddressSendsNothing) {
  start(QStringLiteral("http://192.0.2.7:8080"));
  ASSERT_TRUE(settled());
  EXPECT_TRUE(notifier->error().startsWith(QStringLiteral("서버에 연결할 수 없습니다: refusing insecure transport")))
      << notifier->error().toStdString();
  // A refresh with a held refresh token fails the same way, as a transient failure.
  notifier->setAuth(QStringLiteral("a.b.c"), QStringLiteral("r-1"),
                    AuthUser{QStringLiteral("u"), QStringLiteral("e"), QStringLiteral("n"), std::nullopt});
  std::optional<TokenRefreshResult> r;
  service->refreshAccessTokenDetailed([&](TokenRefreshResult x) { r = x; });
  ASSERT_TRUE(pump([&] { return r.has_value(); }));
  EXPECT_EQ(*r, TokenRefreshResult::transientFailure);
}

// The core's services behind the signaling service's ports.
TEST_F(AuthTest, TheClientPortsReachTheCoresServices) {
  testing::TestRelay relay;
  ASSERT_TRUE(relay.ok());
  ClientPorts& ports = startCore(relay);
  EXPECT_EQ(ports.settings().serverUrl(), relay.url());
  ASSERT_TRUE(pump([&] { return !ports.auth().accessToken().isEmpty(); }));  // the first start signs in
  EXPECT_FALSE(ports.auth().isTokenExpired());
  const QString before = ports.auth().accessToken();
  EXPECT_TRUE(refreshThrough(ports));
  EXPECT_NE(ports.auth().accessToken(), before);

  ports.preferences().setValue(QStringLiteral("device_id_is_server_canonical"), true);
  EXPECT_TRUE(ports.preferences().value(QStringLiteral("device_id_is_server_canonical")).toBool());
  // The signaling connection's authentication error renews the sign-in, by a refresh first.
  relay.clearRequests();
  const QString held = ports.auth().accessToken();
  ports.auth().forceLogoutDueToExpiredToken();
  ASSERT_TRUE(pump([&] { return ports.auth().accessToken() != held; }));
  EXPECT_EQ(relay.count("/api/auth/refresh"), 1u);
  EXPECT_EQ(relay.count("/api/auth/device"), 0u);
  EXPECT_TRUE(signInServices->authNotifier().isAuthenticated());
  corePorts.reset();
  signInServices.reset();
  core.reset();
}

// A refreshed token keeps the screen the window shows (a remote session's); signing out does not.
TEST_F(AuthTest, ARefreshedTokenLeavesTheRouteWhereItIsASignOutRebuildsIt) {
  testing::TestRelay relay;
  ASSERT_TRUE(relay.ok());
  ClientPorts& ports = startCore(relay);
  Router router([this]() -> SignInStatus& { return signInServices->authNotifier(); });
  router.rebuild();
  ASSERT_TRUE(pump([&] { return router.location() == QStringLiteral("/"); }));  // signed in, home
  router.go(QStringLiteral("/remote/s1"));
  ASSERT_EQ(router.location(), QStringLiteral("/remote/s1"));
  const int generation = router.generation();
  const QString before = ports.auth().accessToken();
  ASSERT_TRUE(refreshThrough(ports));
  ASSERT_NE(ports.auth().accessToken(), before);
  EXPECT_EQ(router.location(), QStringLiteral("/remote/s1"));
  EXPECT_EQ(router.sessionId(), QStringLiteral("s1"));
  EXPECT_EQ(router.generation(), generation);

  // The same user under another name keeps the screen; another user is a new table.
  AuthNotifier& notifier = signInServices->authNotifier();
  AuthUser renamed = *notifier.state().user;
  renamed.displayName = QStringLiteral("Renamed");
  notifier.setAuth(ports.auth().accessToken(), *notifier.state().refreshToken, renamed);
  EXPECT_EQ(router.location(), QStringLiteral("/remote/s1"));
  EXPECT_EQ(router.generation(), generation);
  AuthUser other = renamed;
  other.id = QStringLiteral("another-user");
  notifier.setAuth(ports.auth().accessToken(), *notifier.state().refreshToken, other);
  EXPECT_EQ(router.location(), QStringLiteral("/"));
  EXPECT_EQ(router.generation(), generation + 1);

  notifier.signOut();
  EXPECT_EQ(router.location(), QStringLiteral("/login"));
  EXPECT_EQ(router.generation(), generation + 2);
  corePorts.reset();
  signInServices.reset();
  core.reset();
}

// The sign-in screen goes while its retry is out: the sign-in ends for whoever still waits on
// it, and the screen that went is neither told nor moves the route.
TEST_F(AuthTest, ASignInScreenGoneWhileItsRetryIsOutIsLeftAlone) {
  testing::TestRelay relay;
  ASSERT_TRUE(relay.ok());
  relay.fail("/api/auth/device", 503);
  start(relay);
  ASSERT_TRUE(settled());
  ASSERT_FALSE(notifier->state().isAuthenticated());
  clock.advance(1000);  // past the second a failed sign-in waits
  Router router([this]() -> SignInStatus& { return *notifier; });
  const QString before = router.location();
  auto* screen = new LoginScreenState(*notifier, *service, router);
  screen->retry();
  ASSERT_TRUE(screen->retrying());
  delete screen;
  EXPECT_TRUE(signIn());  // joins the retry in flight
  EXPECT_EQ(relay.count("/api/auth/device"), 2u);
  EXPECT_EQ(router.location(), before);
}

QString token(const std::string& claims) {
  QByteArray middle =
      QByteArray::fromStdString(claims).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
  return QStringLiteral("h.") + QString::fromLatin1(middle) + QStringLiteral(".s");
}

TEST(TokenExpiry, ExpAgainstTheClientClockWithAndWithoutTheMargin) {
  Clock clock;
  clock.pause();
  const std::int64_t now = clock.currentDateTime().toSecsSinceEpoch();
  struct Case {
    QString token;
    bool atStart, withMargin;
    const char* what;
  } cases[] = {
      {token("{\"exp\":" + std::to_string(now + 120) + "}"), false, false, "valid"},
      {token("{\"exp\":" + std::to_string(now + 30) + "}"), false, true, "expires within 60 s"},
      {token("{\"exp\":" + std::to_string(now - 1) + "}"), true, true, "expired"},
      {token("{\"sub\":\"u\"}"), true, true, "no exp"},
      {token("{\"exp\":1.5e12}"), true, true, "exp not an integer"},
      {token("[1]"), true, true, "claims not an object"},
      {QStringLiteral("h.%%%.s"), true, true, "middle not base64url"},
      {QStringLiteral("only.two"), true, true, "two parts"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AuthService::tokenExpired(clock, c.token, 0), c.atStart) << c.what;
    EXPECT_EQ(AuthService::tokenExpired(clock, c.token, 60), c.withMargin) << c.what;
  }
  // Padding on the middle part is accepted.
  QString padded = token("{\"exp\":" + std::to_string(now + 120) + "}");
  padded.insert(padded.lastIndexOf(QLatin1Char('.')), QStringLiteral("=="));
  EXPECT_FALSE(AuthService::tokenExpired(clock, padded, 0));
}

}  // namespace
}  // namespace app
