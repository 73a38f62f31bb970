#include "app_test_relay.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QSslCertificate>

#include <mutex>


namespace app::testing {
namespace {

std::mutex logMutex;
QStringList* logLines = nullptr;
QtMessageHandler previousHandler = nullptr;

void captureHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  {
    std::lock_guard lock(logMutex);
    if (logLines) logLines->append(QString::fromUtf8(context.category ? context.category : "") + ": " + message);
  }
  if (previousHandler && type != QtDebugMsg) previousHandler(type, context, message);
}

}  // namespace

LogCapture::LogCapture() {
  std::lock_guard lock(logMutex);
  delete logLines;
  logLines = new QStringList;
  previousHandler = qInstallMessageHandler(captureHandler);
  QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true\nqt.*.debug=false"));
}

LogCapture::~LogCapture() {
  qInstallMessageHandler(previousHandler);
  std::lock_guard lock(logMutex);
  delete logLines;
  logLines = nullptr;
}

int LogCapture::count(const QString& part) const {
  std::lock_guard lock(logMutex);
  int n = 0;
  for (const QString& l : *logLines)
    if (l.contains(part)) ++n;
  return n;
}

QStringList LogCapture::lines() const {
  std::lock_guard lock(logMutex);
  return *logLines;
}

void LogCapture::clear() {
  std::lock_guard lock(logMutex);
  logLines->clear();
}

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

TestPorts::TestPorts(const QString& serverUrl, const QString& token) {
  auto a = std::make_unique<FakeAuth>();
  a->token = token;
  auth = a.get();
  ports.setAuth(std::move(a));
  ports.setSettings(std::make_unique<FixedServer>(serverUrl));
  auto p = std::make_unique<MemoryPreferences>();
  preferences = p.get();
  ports.setPreferences(std::move(p));
  auto u = std::make_unique<RecordingUploads>();
  uploads = u.get();
  ports.setDiagnostics(std::move(u));
}

RelayHost::RelayHost(const TestRelay& relay, const QString& name, const GameStreamHostDetails& gameStream)
    : ports(relay.url(), relay.token()) {
  ports.preferences->setValue("device_id", "key-" + name);
  service = std::make_unique<SignalingService>(ports.ports);
  QObject::connect(service.get(), &SignalingService::messageReceived, service.get(), [this](const messages::Value& m) {
    const messages::Value* p = m.find("payload");
    const messages::Value* id = p ? p->find("device_id") : nullptr;
    const messages::Value* code = p ? p->find("connection_code") : nullptr;
    if (id && id->is_string()) deviceId = QString::fromStdString(id->as_string());
    if (code && code->is_string()) accessId = QString::fromStdString(code->as_string());
  });
  service->connect();
  spinUntil([&] { return service->isConnected(); });
  service->registerHost(name, gameStream);
  spinUntil([&] { return !deviceId.isEmpty() && accessId.size() == 9; });
}

RelayHost::~RelayHost() = default;

void RelayHost::leave() { service.reset(); }

}  // namespace app::testing
