// What the app's service tests share: the development relay with its test hooks, the client's
// log lines as they were written, and ports that stand in for sign-in and the log uploader.
#pragma once

#include <QSslConfiguration>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_test_parts.h"
#include "client_ports.h"
#include "clock.h"
#include "log_capture.h"
#include "signaling_service.h"
#include "test_support/dev_relay.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace app {
class CoreServices;
}

namespace app::testing {

// velmora-relay on loopback ($VELMORA_RELAY) with --test-hooks and a signed-in installation.
class TestRelay {
 public:
  explicit TestRelay(const std::string& port = "0") : relay_({"--test-hooks"}, port) {}
  // On TLS with this certificate and key: the URL is https://.
  TestRelay(const std::string& certFile, const std::string& keyFile)
      : relay_({"--test-hooks", "--cert", certFile, "--key", keyFile}, "0") {}
  bool ok() const { return relay_.ok(); }
  const std::string& error() const { return relay_.error(); }
  QString url() const { return QString::fromStdString(relay_.url()); }
  const std::string& port() const { return relay_.port(); }
  QString token() const { return QString::fromStdString(relay_.token()); }
  // A JSON POST to the relay, over TLS when it serves TLS; the reply body.
  std::string post(const std::string& path, const std::string& body) const { return relay_.post(path, body).body; }
  void stop() { relay_.stop(); }

 private:
  test_support::DevRelay relay_;
};

// A CA of the test's own, trusted while this lives by OpenSSL's default paths (SSL_CERT_FILE)
// and by the app's Qt sockets (their default TLS configuration); files() is what a relay on
// TLS takes.
class TrustedTestCa {
 public:
  TrustedTestCa();
  ~TrustedTestCa();
  TrustedTestCa(const TrustedTestCa&) = delete;
  TrustedTestCa& operator=(const TrustedTestCa&) = delete;
  bool ok() const { return files_.has_value(); }
  const test_support::TestCa& files() const { return *files_; }

 private:
  test_support::TempDir dir_{"velmora-test-ca"};
  std::optional<test_support::TestCa> files_;
  std::optional<test_support::ScopedEnv> caFile_;
  QSslConfiguration previous_ = QSslConfiguration::defaultConfiguration();
};

enum class RelayTransport { ws, wss };
// The relay on ws, or on wss with a certificate of a CA made into `ca` (trusted while it lives).
std::unique_ptr<TestRelay> startTestRelay(RelayTransport transport, std::unique_ptr<TrustedTestCa>& ca);
// For test names: "ws" or "wss".
inline const char* transportName(RelayTransport t) { return t == RelayTransport::ws ? "ws" : "wss"; }

// Runs the Qt event loop until cond holds; false after `limitMs` of real time.
bool spinUntil(const std::function<bool()>& cond, int limitMs = 10000);
// Runs the event loop for everything already posted.
void drainEvents();

// Runs the loop until the future is done; whether it is.
template <class T>
bool settle(const Future<T>& f, int limitMs = 10000) {
  return spinUntil([&] { return f.done(); }, limitMs);
}
// The error's text of a step that ended in a result, empty when it succeeded.
template <class T>
QString failureText(const Future<base::Result<T>>& f) {
  return QString::fromStdString(f.get().ok() ? std::string() : f.get().error());
}

// Ports for one test: the fakes above, reachable for the test's checks.
struct TestPorts {
  explicit TestPorts(const QString& serverUrl, const QString& token = {});
  ClientPorts ports;
  FakeAuth* auth;
  MemoryPreferences* preferences;
  RecordingUploads* uploads;
};

// A host at the relay, registered by this app's own signaling service (advertising `gameStream`):
// its device id and its access id ("connection_code") once Registered came.
struct RelayHost {
  // `clock`: the test's, which its timers share with the app's services under test.
  RelayHost(const TestRelay& relay, const QString& name, Clock& clock, const GameStreamHostDetails& gameStream = {});
  ~RelayHost();
  // The host goes away (its socket closes).
  void leave();
  TestPorts ports;
  Clock& clock;
  std::unique_ptr<SignalingService> service;
  std::unique_ptr<SignalingService::Listening> listening;
  QString deviceId, accessId;
};

// The client ports of an app root (as the screens reach them) signed in at the relay: a fake
// sign-in with the relay's token, the relay as the server, preferences in memory.
std::function<ClientPorts::Adapters(CoreServices&)> signedInAt(const TestRelay& relay);

}  // namespace app::testing
