#include "app_test_relay.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>

#include <mutex>

#include "messages/json.h"
#include "test_support/dev_relay.h"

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

TestRelay::TestRelay(std::vector<std::string> extra, std::string port) {
  const char* bin = std::getenv("VELMORA_RELAY");
  if (!bin) {
    error_ = "VELMORA_RELAY not set";
    return;
  }
  std::vector<std::string> argv{bin, "--port", port, "--test-hooks"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  proc_ = std::make_unique<test_support::ChildProcess>(argv);
  auto url = proc_->expect("velmora-relay listening on ");
  if (!url) {
    error_ = "the relay did not say where it listens";
    return;
  }
  url_ = *url;
  port_ = url_.substr(url_.rfind(':') + 1);
  const std::string reply =
      test_support::http_post(port_, "/api/auth/device", R"({"installation_id":"i-app","device_name":"viewer-box"})");
  auto auth = messages::parse_json_value(reply);
  const messages::Value* token = auth.ok() ? auth->find("access_token") : nullptr;
  if (!token || !token->is_string()) {
    error_ = "no access token: " + reply;
    return;
  }
  token_ = token->as_string();
}

std::string TestRelay::post(const std::string& path, const std::string& body) const {
  return test_support::http_post(port_, path, body);
}

void TestRelay::stop() {
  if (proc_) proc_->stop();
  proc_.reset();
}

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

}  // namespace app::testing
