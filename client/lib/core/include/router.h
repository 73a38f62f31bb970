// The app's route table (routerProvider): which screen the window shows, decided from the
// sign-in state alone. Every change of the sign-in state rebuilds the table, which starts again
// at "/splash" and is redirected from there to "/" or "/login"; a change of the tokens alone
// (a refresh for the same user) does not, so a remote session stays on its screen.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <optional>

#include "sign_in_status.h"

namespace app {

class Router : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString location READ location NOTIFY locationChanged)
  Q_PROPERTY(QString routeName READ routeName NOTIFY locationChanged)
  Q_PROPERTY(QString sessionId READ sessionId NOTIFY locationChanged)
  Q_PROPERTY(int generation READ generation NOTIFY locationChanged)
  // A route pushed over the current one (the file browser over its remote screen): the screen
  // below stays as it is until the pushed one is popped.
  Q_PROPERTY(QString pushedLocation READ pushedLocation NOTIFY pushedChanged)
  Q_PROPERTY(QString pushedRouteName READ pushedRouteName NOTIFY pushedChanged)
  Q_PROPERTY(QString pushedSessionId READ pushedSessionId NOTIFY pushedChanged)

 public:
  // The sign-in is reached when a navigation first needs it (its loading starts then); none:
  // nobody is signed in (a core without the sign-in feature: a test's, a driver's).
  explicit Router(std::function<SignInStatus&()> signIn);

  const QString& location() const { return location_; }
  const QString& routeName() const { return routeName_; }
  const QString& sessionId() const { return sessionId_; }
  // Counts rebuilds of the table: a screen of a rebuilt table is a new screen.
  int generation() const { return generation_; }
  const QString& pushedLocation() const { return pushedLocation_; }
  const QString& pushedRouteName() const { return pushedRouteName_; }
  const QString& pushedSessionId() const { return pushedSessionId_; }

  // Opens `path` through the redirect; a path outside the table shows "/".
  Q_INVOKABLE void go(const QString& path);
  // Shows the session route `path` over the current screen; false (nothing shown) for any
  // other path. A later push replaces it; go, a rebuild or pop closes it, with popped().
  Q_INVOKABLE bool push(const QString& path);
  Q_INVOKABLE void pop();
  // A new table from the current sign-in state, starting at "/splash".
  void rebuild();

  // The redirect of one navigation with the given sign-in state: the target, or an empty text
  // to stay. Prints the "[ROUTER] " lines on the console.
  static QString redirect(const QString& location, bool isAuthenticated, bool isLoading);

 signals:
  void locationChanged();
  void pushedChanged();
  // The pushed route `path` has closed.
  void popped(const QString& path);

 private:
  void open(QString path);
  void authChanged();
  SignInStatus::Summary signInNow() const;
  // The sign-in the table was built for.
  std::optional<SignInStatus::Summary> builtFor_;
  QString location_;
  QString routeName_;
  QString sessionId_;
  int generation_ = 0;
  QString pushedLocation_;
  QString pushedRouteName_;
  QString pushedSessionId_;
  std::function<SignInStatus&()> signIn_;
  bool watching_ = false;
};

// QML's Router is the engine's app scope's, registered through this wrapper's create().
struct RouterForeign {
  Q_GADGET
  QML_FOREIGN(app::Router)
  QML_NAMED_ELEMENT(Router)
  QML_SINGLETON

 public:
  static Router* create(QQmlEngine*, QJSEngine*);
};

}  // namespace app
