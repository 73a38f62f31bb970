// Local hosting over the app's own services without screens, for the road tests against a real
// host service: the app's signaling service signed in at the relay with the given token, the
// control-port client on this network's port, and InAppHost started in local mode by
// HostService. Lines out on stdout: "state <status> mode=<mode> code=<yes|no> error=<text>" on
// every change. Ends when stdin closes or says "quit" (hosting stopped first).
//
//   velmora_in_app_host_driver --server URL --token T --name NAME   (SSL_CERT_FILE: a CA to trust too)
#include "logging/setup.h"  // before Qt

#include <QApplication>
#include <QCommandLineParser>
#include <QSocketNotifier>
#include <QSslConfiguration>

#include <unistd.h>

#include <iostream>
#include <string>

#include "capture_service_client.h"
#include "clock.h"
#include "host_service.h"
#include "in_app_host.h"
#include "signaling_service.h"
#include "app_test_relay.h"

namespace {

using namespace app;

// No input or display power here: the road drives neither.
class NoInput final : public HostInputInjector {
 public:
  void injectMouseMove(int, int, bool) override {}
  void injectMouseButton(int, bool) override {}
  void injectKey(int, int, bool) override {}
  void injectMouseScroll(int) override {}
  bool injectText(const QString&) override { return true; }
  std::pair<int, int> screenSize() override { return {0, 0}; }
};

class NoPower final : public HostPowerController {
 public:
  bool activateRemoteDisplay() override { return true; }
  bool clearRemoteDisplay() override { return true; }
};

void out(const std::string& line) { std::cout << line << std::endl; }

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  QCommandLineParser args;
  args.addOptions({{"server", "relay URL", "url"}, {"token", "access token", "token"}, {"name", "host name", "name"}});
  args.process(application);
  // The relay's test CA, as OpenSSL's other users here take it from SSL_CERT_FILE.
  if (const QString ca = qEnvironmentVariable("SSL_CERT_FILE"); !ca.isEmpty()) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(ca);
    QSslConfiguration::setDefaultConfiguration(tls);
  }

  testing::TestPorts ports(args.value("server"), args.value("token"));
  ports.preferences->setValue("device_id", "in-app-host-driver");
  Clock clock;
  SignalingService signaling(ports.ports, clock);
  CaptureServiceClient client(clock);
  auto clientRef = [&client]() -> CaptureServiceClient& { return client; };

  base::Result<InAppHostDeps> deps = localHostingDeps(makeHostSignaling(signaling), clientRef, clock);
  if (!deps.ok()) {
    out("error " + deps.error());
    return 1;
  }
  InAppHostDeps d = std::move(deps).value();
  d.input = std::make_shared<NoInput>();
  d.power = std::make_shared<NoPower>();
  const QString name = args.value("name");
  d.hostName = [name] { return name; };
  d.stunUrls = [] { return std::vector<std::string>{}; };
  auto host = std::make_shared<InAppHost>(std::move(d));

  HostDeps hd;
  hd.client = clientRef;
  hd.probe = [&clock] { return CaptureServiceClient::isServiceRunning(clock); };
  hd.local = [&host]() -> LocalHosting* { return host.get(); };
  HostService service(std::move(hd), clock);
  QObject::connect(&service, &HostService::stateChanged, [&service] {
    out("state " + service.statusName().toStdString() + " mode=" + service.modeName().toStdString() + " code=" +
        (service.connectionCode().isEmpty() ? "no" : "yes") + " error=" + service.errorMessage().toStdString());
  });
  (void)service.startHosting(HostMode::local);

  bool quitting = false;
  auto quit = [&] {
    if (quitting) return;
    quitting = true;
    Future<void> stopped = service.stopHosting();
    stopped.then([] { QCoreApplication::quit(); });
  };
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string buffer;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char chunk[256];
    ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n <= 0) {
      input.setEnabled(false);
      return quit();
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (buffer.find("quit") != std::string::npos) quit();
  });
  int rc = application.exec();
  out("stopped");
  return rc;
}
