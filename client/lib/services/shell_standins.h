// Stand-ins for the sign-in helper's services until they land: the smallest forms of LogService,
// AppSettings' preference reads, AuthService's state and device sign-in, and NativeBridge's
// binding, under the names and with the behaviour the start-up and the screens call on.
#pragma once

#include <QObject>
#include <QNetworkAccessManager>
#include <QString>
#include <QVariant>

#include <functional>
#include <optional>

namespace app {

class LogService {
 public:
  static LogService& instance();
  void initialize();
  void debug(const QString& tag, const QString& message) { log(QStringLiteral("DEBUG"), tag, message); }
  void info(const QString& tag, const QString& message) { log(QStringLiteral("INFO"), tag, message); }
  void warning(const QString& tag, const QString& message) { log(QStringLiteral("WARN"), tag, message); }
  void error(const QString& tag, const QString& message) { log(QStringLiteral("ERROR"), tag, message); }
  void log(const QString& level, const QString& tag, const QString& message);
  void flush();
};

// One preference of the user's store (absent: nullopt).
std::optional<QVariant> readPreference(const QString& key);
// The account server's base address.
QString serverUrl();

struct AuthState {
  bool hasUser = false;
  QString accessToken;
  bool isLoading = true;
  QString error;
  bool isAuthenticated() const { return hasUser && !accessToken.isEmpty(); }
};

class AuthService : public QObject {
  Q_OBJECT
 public:
  AuthService();
  const AuthState& state() const { return state_; }
  // Posts the installation's identity to /api/auth/device; done(true) when signed in.
  void signInWithDeviceIdentity(std::function<void(bool)> done = {});

 signals:
  void authStateChanged();

 private:
  void setState(AuthState s);
  AuthState state_;
  QNetworkAccessManager http_;
  bool pending_ = false;
  std::vector<std::function<void(bool)>> waiting_;
};

class NativeBridge {
 public:
  static NativeBridge& instance();
  // Opens libvelmora_native.so beside the program and calls velmora_init; the error text else.
  std::optional<QString> initialize();
  bool initialized() const { return initialized_; }

 private:
  bool initialized_ = false;
};

}  // namespace app
