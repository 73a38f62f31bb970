// Before Qt: its keywords would rewrite names in the logging headers.
#include "logging/setup.h"

#include "app_test_relay.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSslCertificate>

#include "core_services.h"

namespace app::testing {

bool spinUntil(const std::function<bool()>& cond, int limitMs) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

void drainEvents() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

TrustedTestCa::TrustedTestCa() {
  files_ = test_support::make_test_ca(dir_.path.string());
  if (!files_) return;
  caFile_.emplace("SSL_CERT_FILE", files_->ca);
  QSslConfiguration config = previous_;
  config.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(files_->ca)));
  QSslConfiguration::setDefaultConfiguration(config);
}

TrustedTestCa::~TrustedTestCa() { QSslConfiguration::setDefaultConfiguration(previous_); }

std::unique_ptr<TestRelay> startTestRelay(RelayTransport transport, std::unique_ptr<TrustedTestCa>& ca) {
  if (transport == RelayTransport::ws) return std::make_unique<TestRelay>();
  ca = std::make_unique<TrustedTestCa>();
  if (!ca->ok()) return nullptr;
  return std::make_unique<TestRelay>(ca->files().cert, ca->files().key);
}

namespace {
ClientPorts::Adapters fakesWithToken(const QString& serverUrl, const QString& token) {
  ClientPorts::Adapters adapters = standInPorts(serverUrl);
  static_cast<FakeAuth&>(*adapters.auth).token = token;
  return adapters;
}
}  // namespace

TestPorts::TestPorts(const QString& serverUrl, const QString& token)
    : ports(fakesWithToken(serverUrl, token)),
      auth(&static_cast<FakeAuth&>(ports.auth())),
      preferences(&static_cast<MemoryPreferences&>(ports.preferences())),
      uploads(&static_cast<RecordingUploads&>(ports.diagnostics())) {}

RelayHost::RelayHost(const TestRelay& relay, const QString& name, Clock& clock, const GameStreamHostDetails& gameStream)
    : ports(relay.url(), relay.token()), clock(clock) {
  ports.preferences->setValue("device_id", "key-" + name);
  service = std::make_unique<SignalingService>(ports.ports, clock);
  listening = std::make_unique<SignalingService::Listening>(*service);
  QObject::connect(service.get(), &SignalingService::messageReceived, service.get(), [this](const messages::Value& m) {
    const messages::Value* p = m.find("payload");
    const messages::Value* id = p ? p->find("device_id") : nullptr;
    const messages::Value* code = p ? p->find("connection_code") : nullptr;
    if (id && id->is_string()) deviceId = QString::fromStdString(id->as_string());
    if (code && code->is_string()) accessId = QString::fromStdString(code->as_string());
  });
  service->connect();
  spinUntil([&] { return service->isConnected(); });
  // Unsent, the ids below never come and the wait ends empty-handed.
  if (!service->registerHost(name, gameStream).ok()) return;
  spinUntil([&] { return !deviceId.isEmpty() && accessId.size() == 9; });
}

RelayHost::~RelayHost() = default;

void RelayHost::leave() { service.reset(); }

std::function<ClientPorts::Adapters(CoreServices&)> signedInAt(const TestRelay& relay) {
  return [url = relay.url(), token = relay.token()](CoreServices&) { return fakesWithToken(url, token); };
}

}  // namespace app::testing
