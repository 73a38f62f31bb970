#include "router.h"

#include <optional>
#include <utility>

#include "app_scope.h"
#include "core_services.h"
#include "app_log.h"

namespace app {
namespace {

struct Match {
  QString name;
  QString sessionId;
};

// The table's path -> name; a session route takes the rest of the path as its id.
std::optional<Match> match(const QString& path) {
  static const std::pair<const char*, const char*> fixed[] = {{"/splash", "splash"},   {"/login", "login"},
                                                              {"/", "home"},           {"/host", "host"},
                                                              {"/devices", "devices"}, {"/settings", "settings"}};
  for (const auto& [p, name] : fixed) {
    if (path == QLatin1String(p)) return Match{QString::fromLatin1(name), {}};
  }
  for (const auto& [prefix, name] : {std::pair{"/remote/", "remote"}, std::pair{"/files/", "files"}}) {
    QLatin1String pre(prefix);
    if (path.startsWith(pre)) {
      QString id = path.mid(pre.size());
      if (!id.isEmpty() && !id.contains(QLatin1Char('/'))) return Match{QString::fromLatin1(name), id};
    }
  }
  return std::nullopt;
}

}  // namespace

Router::Router(std::function<SignInStatus&()> signIn) : signIn_(std::move(signIn)) {}

Router* RouterForeign::create(QQmlEngine* engine, QJSEngine*) {
  return qmlSingleton(AppScope::coreOf(engine).router());
}

QString Router::redirect(const QString& location, bool isAuthenticated, bool isLoading) {
  logs::trace(QStringLiteral("ROUTER"),
              QStringLiteral("redirect called: location=%1, isAuthenticated=%2, isLoading=%3")
                  .arg(location, isAuthenticated ? QStringLiteral("true") : QStringLiteral("false"),
                       isLoading ? QStringLiteral("true") : QStringLiteral("false")));
  if (isLoading) {
    if (location == QLatin1String("/splash")) return {};
    logs::trace(QStringLiteral("ROUTER"), QStringLiteral("-> /splash (loading)"));
    return QStringLiteral("/splash");
  }
  if (location == QLatin1String("/splash")) {
    QString target = isAuthenticated ? QStringLiteral("/") : QStringLiteral("/login");
    logs::trace(QStringLiteral("ROUTER"), QStringLiteral("-> ") + target + QStringLiteral(" (from splash)"));
    return target;
  }
  if (!isAuthenticated && location != QLatin1String("/login")) {
    logs::trace(QStringLiteral("ROUTER"), QStringLiteral("-> /login (not authenticated)"));
    return QStringLiteral("/login");
  }
  if (isAuthenticated && location == QLatin1String("/login")) {
    logs::trace(QStringLiteral("ROUTER"), QStringLiteral("-> / (authenticated on login)"));
    return QStringLiteral("/");
  }
  logs::trace(QStringLiteral("ROUTER"), QStringLiteral("-> null (no redirect)"));
  return {};
}

SignInStatus::Summary Router::signInNow() const { return signIn_ ? signIn_().summary() : SignInStatus::Summary{}; }

void Router::authChanged() {
  // A refreshed token (a relay reconnecting, a device fetch) changes nothing the table decides on;
  // rebuilding for it would close whatever screen is open, a remote session among them.
  if (builtFor_ == signInNow()) return;
  rebuild();
}

void Router::rebuild() {
  builtFor_ = signInNow();
  pop();
  ++generation_;
  location_.clear();
  open(QStringLiteral("/splash"));
}

void Router::go(const QString& path) {
  pop();
  open(path);
}

bool Router::push(const QString& path) {
  auto m = match(path);
  if (!m || m->sessionId.isEmpty()) return false;
  pop();
  pushedLocation_ = path;
  pushedRouteName_ = m->name;
  pushedSessionId_ = m->sessionId;
  logs::trace(QStringLiteral("ROUTER"), QStringLiteral("push ") + path);
  emit pushedChanged();
  return true;
}

void Router::pop() {
  if (pushedLocation_.isEmpty()) return;
  QString closed = std::exchange(pushedLocation_, QString());
  pushedRouteName_.clear();
  pushedSessionId_.clear();
  emit pushedChanged();
  emit popped(closed);
}

void Router::open(QString path) {
  if (!watching_) {
    watching_ = true;
    builtFor_ = signInNow();
    if (signIn_) signIn_().onChanged(this, [this] { authChanged(); });
  }
  // Each redirect target is redirected again, as a navigation of its own; the chain is short
  // (splash -> login or home) and ends where a location stays.
  for (int hops = 0; hops < 8; ++hops) {
    const SignInStatus::Summary now = signInNow();
    QString target = redirect(path, now.authenticated, now.loading);
    if (target.isEmpty()) break;
    path = target;
  }
  auto m = match(path);
  if (!m) {
    path = QStringLiteral("/");
    m = Match{QStringLiteral("home"), {}};
  }
  bool changed = path != location_ || m->name != routeName_;
  location_ = path;
  routeName_ = m->name;
  sessionId_ = m->sessionId;
  if (changed) emit locationChanged();
}

}  // namespace app
